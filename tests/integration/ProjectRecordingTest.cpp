// Projects of a logged-in user and the recording commands on an open session, through
// the real daemon: an account made with VLXuseradd, a client that logs in, records,
// loads and lists projects, and opens sessions.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/ProtocolClientTest.h"

using namespace zedtest;
namespace fs = std::filesystem;

namespace {

class LoggedInClient : public ProtocolClientTest {
protected:
    void SetUp() override {
        makeRoot();
        RunResult added = runProgram(*root_, {binDir() + "/VLXuseradd", "bob"}, "secret\n");
        ASSERT_EQ(added.exitStatus, 0) << added.output << added.errors;
        ASSERT_NO_FATAL_FAILURE(startDaemon());
        ASSERT_NO_FATAL_FAILURE(connectClient());
        // Logins count from protocol level 3 on; arguments are %-escaped from level 4.
        ASSERT_EQ(ask("setProtocol 4"), Lines{"OK "});
        ASSERT_EQ(ask("login bob secret"), Lines{"OK LOGIN completed"});
    }
};

TEST_F(LoggedInClient, ProjectIsRecordedWithListInterleavedAndLoadedBack) {
    root_->writeFile("export/offered.txt", "abc");
    run({
        {"saveProject compilation", {"OK "}},
        {"mkdir docs 755 0", {"OK "}},
        {"add /docs/a%20b.txt local/a", {"OK "}},
        {"list", {"HINT f 3 offered.txt", "OK list done"}},  // executed; the recording goes on
        {"TYPE data", {"OK "}},
        {"burnSession", {"ERR no open session"}},  // ends the recording and runs
        {"mkdir late 755 0", {"ERR no open session"}},  // executed, not recorded
    });
    const std::string path = root_->projectsDir + "/bob/compilation";
    EXPECT_EQ(readFile(path), "mkdir docs 755 0\nadd /docs/a%20b.txt local/a\nTYPE data\n");
    run({
        {"loadProject compilation",
         {"HINT mkdir docs 755 0", "HINT add /docs/a%20b.txt local/a", "HINT TYPE data", "OK "}},
        {"loadProject other", {"ERR Cannot open " + root_->projectsDir + "/bob/other"}},
    });

    // The list names the project with the counters of the spool session of that name.
    Lines listed = ask("listProjects");
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_TRUE(listed[0].starts_with("HINT compilation 0 0 0 ")) << listed[0];
    ASSERT_EQ(ask("newSession compilation"), Lines{"OK "});
    client_->send("putFile a.txt 3 644 0");
    client_->sendRaw("abc");
    ASSERT_EQ(client_->readUntilFinal(), Lines{"OK file stored"});
    ASSERT_EQ(ask("closeSession"), Lines{"OK "});
    listed = ask("listProjects");
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_TRUE(listed[0].starts_with("HINT compilation 1 1 ")) << listed[0];  // one file, the data track
}

TEST_F(LoggedInClient, ProjectNamesThatLeaveTheDirectoryAreRefused) {
    root_->writeFile("projects/x", "outside\n");
    run({
        {"saveProject ../x", {"ERR error in command"}},
        {"saveProject ..", {"ERR error in command"}},
        {"loadProject ../x", {"ERR error in command"}},
        {"saveProject ..%2Fx", {"ERR error in command"}},
        {"loadProject sub%2F..%2F..%2Fx", {"ERR error in command"}},
        // Not recording: the line runs as a command.
        {"rm a", {"ERR unknown command"}},
    });
    EXPECT_EQ(readFile(root_->projectsDir + "/x"), "outside\n");
    EXPECT_FALSE(fs::exists(root_->projectsDir + "/bob"));
}

TEST_F(LoggedInClient, RecordingCommandsOnAnOpenSession) {
    run({
        {"newSession disc", {"OK "}},
        // Nothing uploaded: the flows refuse and the session stays open.
        {"burnSession multi", {"ERR empty session"}},
        {"createImage", {"ERR no directory"}},
    });
    // In simulation no disc is read: the import finds no image and the session stays open.
    Lines imported = ask("readImage");
    ASSERT_FALSE(imported.empty());
    EXPECT_EQ(imported.back(), "ERR No ISO 9660 image");
    run({
        {"burnSession --reserveWriterOffline", {"OK reserving and burning offline"}},
    });
    // Offline: nothing more is sent to this client.
    client_->send("noop");
    EXPECT_FALSE(client_->readLine(500).has_value());
    EXPECT_TRUE(root_->waitForLog("exception: empty session")) << root_->readLog();
}

}  // namespace
