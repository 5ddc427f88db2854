// The program's personalities and the daemon's options.
#include <gtest/gtest.h>

#include "daemon/CommandLine.h"

TEST(CommandLine, PersonalityByTheEndOfTheProgramPath) {
    struct Case {
        const char* path;
        std::optional<AccountTool> tool;
    } cases[] = {
        {"VLXpasswd", AccountTool::Passwd},
        {"/usr/sbin/VLXpasswd", AccountTool::Passwd},
        {"./VLXuseradd", AccountTool::Useradd},
        {"/opt/VLXpasswd/ZEDozadoz", std::nullopt},
        {"/usr/sbin/VLXpasswd-old", std::nullopt},
        {"ZEDozadoz", std::nullopt},
        {nullptr, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(accountToolFor(c.path), c.tool) << (c.path ? c.path : "(null)");
}

TEST(CommandLine, DaemonOptions) {
    struct Case {
        std::vector<std::string> args;
        bool valid;
        std::string config;
        bool fg, out;
    } cases[] = {
        {{}, true, "", false, false},
        {{"--fg", "--stdout"}, true, "", true, true},
        {{"--config=/a", "--config=/b"}, true, "/b", false, false},  // the last one wins
        {{"--config="}, true, "", false, false},
        {{"--config=with blank"}, true, "with blank", false, false},
        {{"--help"}, false, "", false, false},
        {{"--fg", "-x"}, false, "", false, false},
        {{"--FG"}, false, "", false, false},
        {{"--config"}, false, "", false, false},
    };
    for (Case& c : cases) {
        std::vector<char*> argv = {const_cast<char*>("ZEDozadoz")};
        for (std::string& a : c.args) argv.push_back(a.data());
        std::optional<DaemonOptions> o = parseDaemonArguments(static_cast<int>(argv.size()), argv.data());
        std::string label = ::testing::PrintToString(c.args);
        ASSERT_EQ(o.has_value(), c.valid) << label;
        if (!o) continue;
        EXPECT_EQ(o->configArgument, c.config) << label;
        EXPECT_EQ(o->foreground, c.fg) << label;
        EXPECT_EQ(o->logToStdout, c.out) << label;
    }
}
