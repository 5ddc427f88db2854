#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "base/AtomicFile.h"
#include "base/Exception.h"
#include "base/Path.h"
#include "tests/base/TestUtil.h"
#include "tests/support/Thrown.h"

namespace {

std::string failure(const std::function<void()>& f) { return zedtest::thrownMessage(f, "(nothing thrown)"); }

}  // namespace

TEST(AtomicFile, ReplacesContentWithTheGivenMode) {
    TempDir dir;
    String path(dir / "accounts");
    writeFile(path.str(), "old content that is longer\n");
    chmod(path.cStr(), 0644);
    writeFileAtomically(path, "new\n", 0600);
    EXPECT_EQ(readFile(path.str()), "new\n");
    struct stat st;
    ASSERT_EQ(stat(path.cStr(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(dir.list(), std::vector<std::string>{"accounts"});

    // A new file, with a mode the umask would otherwise reduce.
    mode_t old = umask(077);
    writeFileAtomically(String(dir / "fresh"), "x", 0644);
    umask(old);
    ASSERT_EQ(stat((dir / "fresh").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(readFile(dir / "fresh"), "x");

    writeFileAtomically(String(dir / "empty"), "", 0600);
    EXPECT_EQ(readFile(dir / "empty"), "");
}

TEST(AtomicFile, FailureLeavesTheOldFileAndNoTemporary) {
    TempDir dir;
    // The target is a directory: the rename fails after the temporary was written.
    mkdir((dir / "target").c_str(), 0700);
    writeFile(dir / "target/inside", "keep");
    EXPECT_EQ(failure([&] { writeFileAtomically(String(dir / "target"), "data", 0600); }),
              "Cannot write " + (dir / "target"));
    EXPECT_EQ(dir.list(), std::vector<std::string>{"target"});
    EXPECT_EQ(readFile(dir / "target/inside"), "keep");

    EXPECT_EQ(failure([&] {
                  writeFileAtomically(String(dir / "missing/file"), "data", 0600,
                                      String("Cannot write the accounts file"));
              }),
              "Cannot write the accounts file");
}

TEST(AtomicFile, ReadOnlyDirectoryFailsCleanly) {
    if (geteuid() == 0) GTEST_SKIP() << "root may write into read-only directories";
    TempDir dir;
    String path(dir / "config");
    writeFile(path.str(), "old");
    chmod(dir.path().c_str(), 0500);
    EXPECT_EQ(failure([&] { writeFileAtomically(path, "new", 0600); }), "Cannot write " + path.str());
    chmod(dir.path().c_str(), 0700);
    EXPECT_EQ(readFile(path.str()), "old");
    EXPECT_EQ(dir.list(), std::vector<std::string>{"config"});
}

TEST(AtomicFile, KeepsTheOwnerOfTheReplacedFile) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
    TempDir dir;
    String path(dir / "owned");
    writeFile(path.str(), "old");
    ASSERT_EQ(chown(path.cStr(), 1234, 2345), 0);
    writeFileAtomically(path, "new", 0640);
    struct stat st;
    ASSERT_EQ(stat(path.cStr(), &st), 0);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 2345u);

    writeFileAtomically(path, "newer", 0640, 4321, static_cast<gid_t>(-1));
    ASSERT_EQ(stat(path.cStr(), &st), 0);
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 2345u);
}

TEST(Path, JoinAndStrip) {
    struct Case {
        const char *dir, *name, *want;
    } cases[] = {
        {"/var/log", "log", "/var/log/log"},
        {"/var/log/", "log", "/var/log/log"},
        {"/var/log//", "/log", "/var/log/log"},
        {"/", "log", "/log"},
        {"/spool", "", "/spool"},
        {"/spool", "a/b/", "/spool/a/b"},
        {"", "rel/", "rel"},
        {"", "/", "/"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(joinPath(c.dir, c.name).str(), c.want) << c.dir << " + " << c.name;
    EXPECT_EQ(stripTrailingSlashes("/").str(), "/");
    EXPECT_EQ(stripTrailingSlashes("///").str(), "/");
    EXPECT_EQ(stripTrailingSlashes("/a//").str(), "/a");
    EXPECT_EQ(stripTrailingSlashes("").str(), "");
    EXPECT_EQ(errnoText(ENOENT).str(), "No such file or directory");
}
