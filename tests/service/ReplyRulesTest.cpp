// Reply and message rules of the protocol object, on one end of a socket pair.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "base/Exception.h"
#include "net/Socket.h"
#include "service/Server.h"
#include "tests/support/ServerFixture.h"

namespace {

// The connection as it is made, the test playing the client.
class ReplyRules : public zedtest::ServerFixture<> {};

TEST_F(ReplyRules, OneFinalReplyPerCommand) {
    Server& s = *server_;
    s.replyOK("nothing open");
    EXPECT_EQ(received(), "");

    s.countCommand();
    s.countCommand();
    s.replyOK("first %d", 1);
    s.replyERR("second");
    s.replyOK("third");  // both commands already answered
    EXPECT_EQ(received(), "OK first 1\nERR second\n");
    EXPECT_EQ(s.openCommandCount(), 0);

    s.countCommand();
    s.replyOK("%s", "");
    EXPECT_EQ(received(), "OK \n");
}

TEST_F(ReplyRules, SilentConnectionStillCountsReplies) {
    Server& s = *server_;
    s.countCommand();
    s.silent = true;
    s.replyOK("hidden");
    s.sendMessage("INFO", "hidden too");
    s.sendStatus(300, "cancelled", 3);
    EXPECT_EQ(s.openCommandCount(), 0);
    EXPECT_EQ(received(), "");
}

TEST_F(ReplyRules, LinesEndAtTheFirstLineFeed) {
    Server& s = *server_;
    s.sendLine("no line feed");
    s.sendLine("two\nlines\n");
    s.sendMessage("INFO", String("greeting piece\n"));
    EXPECT_EQ(received(), "no line feed\ntwo\nINFO greeting piece\n");
}

TEST_F(ReplyRules, RecorderOutputOnlyWhenAsked) {
    Server& s = *server_;
    s.sendMessage("CDRECORD", "Track 01: 1 of 2 MB written");
    s.sendMessage("MKISOFS", "10.00%% done");
    EXPECT_EQ(received(), "");
    s.showCdrecord = true;
    s.showMkisofs = true;
    s.sendMessage("CDRECORD", "Track 01: 1 of 2 MB written");
    s.sendMessage("MKISOFS", "10.00%% done");
    EXPECT_EQ(received(), "CDRECORD Track 01: 1 of 2 MB written\nMKISOFS 10.00% done\n");
}

TEST_F(ReplyRules, StatusLinesFromOtherThreadsNeedProtocolSix) {
    Server& s = *server_;
    std::thread([&] { s.sendStatus(201, String("from a worker"), 10); }).join();
    EXPECT_EQ(received(), "");
    s.options.protocol = 6;
    std::thread([&] { s.sendStatus(201, String("from a worker"), 10); }).join();
    EXPECT_EQ(received(), "201 from a worker\n");
    // The connection's own thread always may; at level 5 without a recorder slot the
    // plain form is used.
    s.options.protocol = 5;
    s.sendStatus(300, "cancelled", 10);
    EXPECT_EQ(received(), "300 cancelled\n");
}

TEST_F(ReplyRules, ParallelBurnLinesNeedAWriterSlot) {
    Server& s = *server_;
    s.options.protocol = 6;
    s.parallel = 2;
    EXPECT_THROW(s.sendMessage("INFO", "x"), Exception);
}

TEST_F(ReplyRules, WaitWithoutRecorderReadsOnlyItsOwnInput) {
    Server& s = *server_;
    // No input: the wait times out.
    EXPECT_FALSE(s.wasCancelled(0));
    // Commands meant for later wait in the order received.
    ASSERT_EQ(write(peer_, "listSessions\nvm 1\n", 18), 18);
    EXPECT_FALSE(s.wasCancelled(1));
    EXPECT_FALSE(s.wasCancelled(1));
    EXPECT_EQ(s.pendingLines, (std::deque<std::string>{"listSessions", "vm 1"}));
    s.pendingLines.clear();
    // "noop" ends the wait (and still runs as a command later); "cancel" ends it with
    // its status line and is consumed.
    ASSERT_EQ(write(peer_, "noop\n", 5), 5);
    EXPECT_TRUE(s.wasCancelled(1));
    EXPECT_EQ(s.pendingLines.size(), 1u);
    s.pendingLines.clear();
    ASSERT_EQ(write(peer_, "cancel\n", 7), 7);
    EXPECT_TRUE(s.wasCancelled(1));
    EXPECT_TRUE(s.cancelled);
    EXPECT_TRUE(s.pendingLines.empty());
    EXPECT_EQ(received(), "300 cancelled\n");
    // Acceptance commands change the options and are consumed.
    s.options.rejectEmptyCD = true;
    ASSERT_EQ(write(peer_, "setAcceptEmptyCD\nsetAcceptKey2 k\n", 33), 33);
    EXPECT_FALSE(s.wasCancelled(1));
    EXPECT_FALSE(s.options.rejectEmptyCD);
    EXPECT_TRUE(s.pendingLines.empty());
    EXPECT_FALSE(s.wasCancelled(1));
    EXPECT_EQ(s.options.acceptKey, "k");
    // End of input ends the wait.
    shutdown(peer_, SHUT_WR);
    EXPECT_TRUE(s.wasCancelled(1));
}

}  // namespace
