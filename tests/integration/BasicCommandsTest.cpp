// The commands that need nothing but the connection, and the requirement checks of the
// session commands, through the real daemon: main paths, wrong argument counts and
// missing sessions, with the exact replies.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/ProtocolClientTest.h"

using namespace zedtest;

namespace {

class BasicCommandsIT : public ProtocolClientTest {
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(start()); }
};

TEST_F(BasicCommandsIT, ConnectionCommandsAndTheirArgumentCounts) {
    run({
        {"noop", {"OK "}},
        {"NOOP", {"OK "}},
        {"noop now", {"ERR error in command"}},
        {"vm", {"OK "}},
        {"vm any number of words", {"OK "}},
        {"client Quillon 2.8", {"OK "}},
        {"client locale de", {"OK "}},
        {"client other form", {"OK "}},
        {"client Quillon", {"ERR error in command"}},
        {"client a b c", {"ERR error in command"}},
        {"system", {"ERR error in command"}},
        {"system Linux 6.1 extra", {"ERR error in command"}},
        {"system Linux 6.1", {"OK "}},
        {"user", {"OK "}},
        {"user a b c", {"ERR error in command"}},
        {"setProtocol", {"ERR error in command"}},
        {"setProtocol four", {"ERR invalid"}},
        {"setProtocol 4", {"OK "}},
        {"resetOptions now", {"ERR error in command"}},
        {"resetOptions", {"OK "}},
        {"closeSession", {"OK "}},  // none open: nothing to do
        {"closeSession now", {"ERR error in command"}},
        {"listSessions all", {"ERR error in command"}},
        {"getSessionInfo a b", {"ERR in command getSessionInfo"}},
        {"quit now", {"ERR error in command"}},
    });
    // Lines meant for a wait are not answered outside one; the next command is.
    client_->send("cancel");
    client_->send("setAcceptKey2 k");
    client_->send("setAcceptMedium");
    client_->send("W2 cancel");
    EXPECT_EQ(ask("noop"), Lines{"OK "});
    EXPECT_EQ(ask("quit"), Lines{"OK "});
    EXPECT_TRUE(client_->waitClosed());
}

TEST_F(BasicCommandsIT, SessionCommandsNeedAnOpenSession) {
    run({
        {"putFileStart a", {"ERR no open session"}},
        {"putFileEnd 644 0", {"ERR no open session"}},
        {"putDummy d 100 644 0 text", {"ERR no open session"}},
        {"mkdir d 755 0", {"ERR no open session"}},
        {"remove d", {"ERR no open session"}},
        {"linkFile a b", {"ERR no open session"}},
        {"linkTrack a wav", {"ERR no open session"}},
        {"changePassword x", {"ERR Not logged in."}},
    });
    // The four bytes "abc\n" are the announced data, never a command line.
    client_->send("putTrack data 4");
    client_->send("abc");
    EXPECT_EQ(client_->readUntilFinal(), Lines{"ERR no open session"});
    EXPECT_EQ(ask("noop"), Lines{"OK "});
    // Argument counts are checked before the session.
    run({
        {"putFileStart", {"ERR error in command"}},
        {"mkdir d 755", {"ERR error in command"}},
        {"linkFile a", {"ERR error in command"}},
        {"linkTrack a", {"ERR error in command"}},
        {"putDummy d 100 644 0", {"ERR error in command"}},
    });
}

// An upload line with a wrong number of arguments is refused, but the data it announces
// is still read: "quit" sent as data must never end the connection.
TEST_F(BasicCommandsIT, UploadWithAWrongArgumentCountStillConsumesItsData) {
    for (const char* line : {"putFile x 5 644", "putFile x 5 644 0 extra", "putFileContinue 5 extra",
                             "putTrack data 5 extra"}) {
        client_->send(line);
        client_->send("quit");  // the five announced bytes
        EXPECT_EQ(client_->readUntilFinal(), Lines{"ERR error in command"}) << line;
        EXPECT_EQ(ask("noop"), Lines{"OK "}) << line;
    }
    // Without a count nothing was announced: the next line is a command.
    run({
        {"putFile x", {"ERR error in command"}},
        {"putTrack data", {"ERR error in command"}},
        {"noop", {"OK "}},
    });
}

}  // namespace
