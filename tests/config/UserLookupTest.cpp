#include <gtest/gtest.h>

#include "ConfigFixture.h"
#include "base/Exception.h"
#include "config/UserLookup.h"

namespace {

class UserLookup : public ConfigWorld {};

TEST_F(UserLookup, FindsIdsAndNamesBothWays) {
    String passwd = (root + "/passwd").c_str();
    String group = (root + "/group").c_str();
    EXPECT_EQ(userID("vlxserve", passwd), 901u);
    EXPECT_EQ(groupID("cdrom", group), 24u);
    EXPECT_EQ(userName(1005, passwd).str(), "other");
    EXPECT_EQ(groupName(902, group).str(), "vlxserve");
    // An id nobody has comes back as its own text.
    EXPECT_EQ(userName(4242, passwd).str(), "4242");
    EXPECT_EQ(groupName(4243, group).str(), "4243");
    // Field look-up: first matching line, fields from 0, empty when absent.
    EXPECT_EQ(lookupField(passwd, "other", 0, 5).str(), "/home/o");
    EXPECT_EQ(lookupField(passwd, "nobody", 0, 2).str(), "");
    EXPECT_EQ(lookupField(String((root + "/missing").c_str()), "root", 0, 2).str(), "");
}

TEST_F(UserLookup, UnknownNamesFail) {
    String passwd = (root + "/passwd").c_str();
    String group = (root + "/group").c_str();
    struct Case {
        std::function<void()> call;
        const char* message;
    } cases[] = {
        {[&] { userID("ghost", passwd); }, "Unknown user: ghost"},
        {[&] { groupID("ghosts", group); }, "Unknown group: ghosts"},
        // A prefix of a name is not the name.
        {[&] { userID("vlx", passwd); }, "Unknown user: vlx"},
    };
    for (const Case& c : cases) {
        try {
            c.call();
            ADD_FAILURE() << "no exception for " << c.message;
        } catch (const Exception& e) {
            EXPECT_EQ(e.getMessage().str(), c.message);
        }
    }
}

}  // namespace
