// The dispatcher's generic checks and project recording, driven through the command loop
// of a connection on a socket pair, with a configuration loaded from a private directory.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/socket.h>
#include <unistd.h>

#include "config/Config.h"
#include "net/Socket.h"
#include "service/Server.h"
#include "tests/support/ConfigEnvironment.h"
#include "tests/support/ServerFixture.h"
#include "tests/support/TempDir.h"

namespace fs = std::filesystem;

namespace {

class Dispatcher : public zedtest::ServerFixture<> {
protected:
    static void SetUpTestSuite() {
        dir_ = new zedtest::TempDir("zeddispatch");
        fs::create_directories(*dir_ / "log");
        zedtest::setConfigEnvironment({{"CONFIGDIR", dir_->path()}, {"LOGDIR", *dir_ / "log"}});
        theConfig.load("");
    }
    static void TearDownTestSuite() {
        delete dir_;
    }

    static zedtest::TempDir* dir_;
};

zedtest::TempDir* Dispatcher::dir_ = nullptr;

TEST_F(Dispatcher, GenericChecksBeforeAnyHandler) {
    struct Case {
        const char* line;
        const char* reply;
    } cases[] = {
        {"", "ERR empty command\n"},
        {"   ", "ERR empty command\n"},
        {"noSuchThing a b", "ERR unknown command\n"},
        {"noop", "OK \n"},
        {"NoOp", "OK \n"},
        {"noop extra", "ERR error in command\n"},
        {"client one", "ERR error in command\n"},
        {"client a b c", "ERR error in command\n"},
        {"system", "ERR error in command\n"},
        {"setProtocol", "ERR error in command\n"},
        {"setProtocol 3 4", "ERR error in command\n"},
        {"setProtocol -", "ERR invalid\n"},
        {"vm 1 2 3 4 5 6 7 8", "OK \n"},
        {"cancel", ""},               // wait commands outside a wait: no reply
        {"setAcceptKey2 k", ""},
        {"W2 cancel", ""},
        {"noop\r", "OK \n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(exchange(c.line), c.reply) << "line <" << c.line << ">";
        EXPECT_EQ(server_->openCommandCount(), 0) << "line <" << c.line << ">";
        EXPECT_FALSE(server_->terminated) << "line <" << c.line << ">";
    }
}

TEST_F(Dispatcher, ArgumentsAreDecodedByProtocolLevel) {
    Server& s = *server_;
    EXPECT_EQ(exchange("client locale a\\_b"), "OK \n");
    EXPECT_EQ(s.language, String("a b"));
    EXPECT_EQ(exchange("setProtocol 4"), "OK \n");
    EXPECT_EQ(exchange("client locale %41%42"), "OK \n");
    EXPECT_EQ(s.language, String("AB"));
    // The command word itself is never decoded.
    EXPECT_EQ(exchange("no%6Fp"), "ERR unknown command\n");
}

TEST_F(Dispatcher, ProjectRecordingKeepsUploadLinesUntilAnotherCommand) {
    Server& s = *server_;
    std::string path = *dir_ / "project";
    s.projectFile.reset(fopen(path.c_str(), "we"));
    ASSERT_TRUE(s.projectFile);
    s.projectRecording = true;
    EXPECT_EQ(exchange("mkdir a%20b 755 0"), "OK \n");
    EXPECT_EQ(exchange("ADD file 1"), "OK \n");
    // Run (this fixture has no export directory), and the recording goes on.
    EXPECT_EQ(exchange("list"), "ERR not a directory\n");
    EXPECT_TRUE(s.projectRecording);
    EXPECT_EQ(exchange("type data"), "OK \n");
    EXPECT_EQ(exchange("noop"), "OK \n");                  // ends the recording
    EXPECT_FALSE(s.projectRecording);
    EXPECT_EQ(exchange("mkdir x 755 0"), "ERR no open session\n");  // executed
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "mkdir a%20b 755 0\nADD file 1\ntype data\n");
}

TEST_F(Dispatcher, ControlCharactersEndTheConnection) {
    EXPECT_EQ(exchange("noop\x01"), "ERR command contains control-characters\n");
    EXPECT_TRUE(server_->terminated);
}

TEST_F(Dispatcher, EndOfInputEndsTheLoop) {
    shutdown(peer_, SHUT_WR);
    server_->readCommand();
    EXPECT_TRUE(server_->terminated);
}

}  // namespace
