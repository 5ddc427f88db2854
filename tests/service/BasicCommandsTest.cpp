// Handlers of the basic command group, called through the command table.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include "base/Exception.h"
#include "net/Socket.h"
#include "service/Commands.h"
#include "service/Server.h"
#include "tests/support/ServerFixture.h"

namespace {

class BasicCommands : public zedtest::ServerFixture<> {
protected:
    void run(std::vector<std::string> words) {
        const CommandSpec* row = findCommand(words[0]);
        ASSERT_NE(row, nullptr) << words[0];
        ASSERT_NE(row->handler, nullptr) << words[0];
        row->handler(*server_, Command{words});
    }
};

TEST_F(BasicCommands, TableRowsAndCounts) {
    struct Row {
        const char* name;
        int minArgs, maxArgs;
        bool anonymous;
        FinalReply reply;
    } rows[] = {
        {"NOOP", 0, 0, false, FinalReply::Ok},
        {"quit", 0, 0, false, FinalReply::Ok},
        {"vm", 0, anyArgs, true, FinalReply::Ok},
        {"client", 2, 2, true, FinalReply::Ok},
        {"system", 1, 2, true, FinalReply::Ok},
        {"user", 0, 2, true, FinalReply::Ok},
        {"setprotocol", 1, 1, true, FinalReply::Ok},
        {"resetOptions", 0, 0, false, FinalReply::Ok},
        {"cancel", 0, anyArgs, false, FinalReply::None},
        {"setAcceptMedium", 0, anyArgs, false, FinalReply::None},
    };
    for (const Row& r : rows) {
        const CommandSpec* row = findCommand(r.name);
        ASSERT_NE(row, nullptr) << r.name;
        EXPECT_EQ(row->minArgs, r.minArgs) << r.name;
        EXPECT_EQ(row->maxArgs, r.maxArgs) << r.name;
        EXPECT_EQ(row->allowedAnonymously, r.anonymous) << r.name;
        EXPECT_EQ(row->finalReply, r.reply) << r.name;
    }
    EXPECT_EQ(findCommand("noSuchCommand"), nullptr);
}

TEST_F(BasicCommands, AnonymousIdentityCannotNameAPath) {
    run({"system", "Lin/ux", "5"});
    run({"user", "../../etc", "host\x01name"});
    Server& s = *server_;
    EXPECT_EQ(s.clientSystem, "Lin_ux");
    EXPECT_EQ(s.clientSystemVersion, "5");
    EXPECT_EQ(s.clientUser, ".._.._etc");
    EXPECT_EQ(s.clientHost, "host_name");
    EXPECT_EQ(s.userId, "Lin_ux-.._.._etc-host_name");
    EXPECT_FALSE(s.isLoggedIn());
}

TEST_F(BasicCommands, UserIdentityForms) {
    Server& s = *server_;
    run({"user", "noID", "box"});
    EXPECT_EQ(s.clientUser, "unknown");
    EXPECT_EQ(s.userId, "unknown-box");
    // Once built, the ID stays.
    run({"user", "anna", "box2"});
    EXPECT_EQ(s.clientUser, "anna");
    EXPECT_EQ(s.userId, "unknown-box");
}

TEST_F(BasicCommands, ProtocolLevelAndOptionReset) {
    Server& s = *server_;
    EXPECT_TRUE(s.options.Joliet);
    run({"setProtocol", "4"});
    EXPECT_EQ(s.options.protocol, 4);
    EXPECT_TRUE(s.showCdrecord);
    EXPECT_TRUE(s.showMkisofs);
    EXPECT_THROW(run({"setProtocol", "4x"}), Exception);
    s.options.copies = 3;
    s.options.volumeID = "vol";
    s.options.hasInfoFiles = true;
    run({"resetOptions"});
    EXPECT_EQ(s.options.copies, 1);
    EXPECT_EQ(s.options.volumeID, "");
    EXPECT_FALSE(s.options.Joliet);    // only protocol 1 starts with Joliet, RockRidge, closeCD
    EXPECT_FALSE(s.options.closeCD);
    EXPECT_TRUE(s.options.hasInfoFiles);
    EXPECT_EQ(s.options.protocol, 4);
    EXPECT_EQ(s.options.projectLabel, "-");
}

TEST_F(BasicCommands, ClientFacts) {
    Server& s = *server_;
    run({"client", "Quillon", "2.8"});
    EXPECT_EQ(s.clientName, String("Quillon2.8"));
    run({"client", "locale", "de"});
    EXPECT_EQ(s.language, String("de"));
    run({"client", "Locale", "fr"});  // exact case only
    EXPECT_EQ(s.language, String("de"));
    run({"quit"});
    EXPECT_TRUE(s.terminated);
}

}  // namespace
