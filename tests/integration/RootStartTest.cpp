// What the daemon does while it still runs as root: the log files it hands to its user,
// the change to the configured user and group (these need root; skipped otherwise), and
// the environment it leaves its child programs.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <grp.h>
#include <pwd.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/Daemon.h"

using namespace zedtest;
namespace fs = std::filesystem;

namespace {

struct Owner {
    uid_t uid;
    gid_t gid;
    bool operator==(const Owner&) const = default;
};

Owner ownerOf(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return {static_cast<uid_t>(-1), static_cast<gid_t>(-1)};
    return {st.st_uid, st.st_gid};
}

// The "Uid:", "Gid:" or "Groups:" line of a process, without its name.
std::string statusLine(pid_t pid, const std::string& name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(name + ":", 0) == 0) {
            std::istringstream fields(line.substr(name.size() + 1));
            std::string out, word;
            while (fields >> word) out += (out.empty() ? "" : " ") + word;
            return out;
        }
    return "?";
}

// The daemon's user stays root here (no root file), so a handed-over file becomes 0:0.
// A link planted in the log directory must not hand its target over, nor may anything
// but a regular file change owner.
TEST(RootStart, LogFilesAreHandedOverWithoutFollowingLinks) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    PrivateRoot root;
    const Owner stranger{12345, 12345};
    const Owner daemonUser{0, 0};
    root.writeFile("log/log", "old line\n");
    root.writeFile("victim", "any file the daemon's user should not get\n");
    ASSERT_EQ(chown((root.logDir + "/log").c_str(), stranger.uid, stranger.gid), 0);
    ASSERT_EQ(chown((root.dir + "/victim").c_str(), stranger.uid, stranger.gid), 0);
    fs::create_symlink(root.dir + "/victim", root.logDir + "/connects");
    ASSERT_EQ(lchown((root.logDir + "/connects").c_str(), stranger.uid, stranger.gid), 0);

    Daemon daemon(root);
    ASSERT_TRUE(daemon.waitForPort()) << daemon.output();
    EXPECT_TRUE(ownerOf(root.logDir + "/log") == daemonUser);
    EXPECT_TRUE(ownerOf(root.dir + "/victim") == stranger) << "the link was followed";
    EXPECT_TRUE(ownerOf(root.logDir + "/connects") == stranger) << "the link itself changed owner";
    EXPECT_EQ(daemon.stop(), 0) << daemon.output();

    // A directory of that name is not a log file either.
    PrivateRoot second;
    fs::create_directories(second.logDir + "/connects");
    ASSERT_EQ(chown((second.logDir + "/connects").c_str(), stranger.uid, stranger.gid), 0);
    Daemon again(second);
    ASSERT_TRUE(again.waitForPort()) << again.output();
    EXPECT_TRUE(ownerOf(second.logDir + "/connects") == stranger);
    EXPECT_EQ(again.stop(), 0) << again.output();
}

// Started as root with user and group in the root file, the daemon runs as that user,
// with that group as its only group, and says so in its banner.
TEST(RootStart, RunsAsTheConfiguredUserAndGroupOnly) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    struct passwd* user = getpwnam("nobody");
    struct group* group = getgrnam("nogroup");
    if (user == nullptr || group == nullptr) GTEST_SKIP() << "no user nobody / group nogroup";
    const uid_t uid = user->pw_uid;
    const gid_t gid = group->gr_gid;
    PrivateRoot root;
    root.writeFile("config/config-root", "user=nobody\ngroup=nogroup\n");
    // The log file is handed over while root; the unprivileged daemon then only needs to
    // reach it.
    root.writeFile("log/log", "");
    fs::permissions(root.dir, fs::perms::owner_all | fs::perms::others_exec, fs::perm_options::replace);
    fs::permissions(root.logDir, fs::perms::owner_all | fs::perms::others_exec, fs::perm_options::replace);

    Daemon daemon(root);
    ASSERT_TRUE(daemon.waitForPort()) << daemon.output() << root.readLog();
    const std::string u = std::to_string(uid), g = std::to_string(gid);
    EXPECT_EQ(statusLine(daemon.pid(), "Uid"), u + " " + u + " " + u + " " + u);
    EXPECT_EQ(statusLine(daemon.pid(), "Gid"), g + " " + g + " " + g + " " + g);
    EXPECT_EQ(statusLine(daemon.pid(), "Groups"), g);
    EXPECT_NE(root.readLog().find(" L1 uid = " + u + ", euid = " + u + ", gid = " + g + ", egid = " + g),
              std::string::npos)
        << root.readLog();
    EXPECT_EQ(daemon.stop(), 0) << daemon.output();
}

// HOME and SUDO_COMMAND are gone from the environment, and the file mode mask is 077,
// before the first child program runs (the version checks at service start).
TEST(RootStart, ChildProgramsInheritNoHomeOrSudoCommandAndAClosedUmask) {
    const char* mkisofs = nullptr;
    for (const char* candidate : {"/usr/bin/mkisofs", "/usr/local/bin/mkisofs", "/usr/bin/genisoimage"})
        if (fs::exists(candidate)) {
            mkisofs = candidate;
            break;
        }
    if (mkisofs == nullptr) GTEST_SKIP() << "no mkisofs";
    PrivateRoot probe;
    const std::string script = probe.dir + "/mkisofs-env";
    const std::string envFile = probe.dir + "/mkisofs.env";
    probe.writeFile("mkisofs-env", "#!/bin/sh\n(env; echo \"umask=$(umask)\") > " + envFile + "\nexec " + mkisofs + " \"$@\"\n");
    fs::permissions(script, fs::perms::owner_all, fs::perm_options::replace);
    probe.writeConfig({{"mkisofsInternalPath", script}});
    probe.extraEnvironment["SUDO_COMMAND"] = "/bin/sh -c something";
    Daemon daemon(probe);
    ASSERT_TRUE(daemon.waitForPort()) << daemon.output();
    std::ifstream in(envFile);
    std::stringstream env;
    env << in.rdbuf();
    ASSERT_NE(env.str().find("CONFIGDIR="), std::string::npos) << "the probe did not run";
    EXPECT_EQ(("\n" + env.str()).find("\nHOME="), std::string::npos) << env.str();
    EXPECT_EQ(env.str().find("SUDO_COMMAND="), std::string::npos) << env.str();
    EXPECT_NE(env.str().find("\numask=0077\n"), std::string::npos) << env.str();
    EXPECT_EQ(daemon.stop(), 0) << daemon.output();
}

}  // namespace
