#include <gtest/gtest.h>

#include <sys/stat.h>

#include "ConfigFixture.h"
#include "base/Exception.h"

namespace {

TEST(ConfigLocate, ConfigDirAndFileFromEnvironmentAndArgument) {
    struct Case {
        std::map<std::string, std::string> env;
        const char* argument;
        const char* dir;
        const char* file;
        const char* accounts;
    } cases[] = {
        {{}, "", "/etc/ZEDozadoz", "/etc/ZEDozadoz/config", "/etc/ZEDozadoz/accounts"},
        {{{"ZEDozadozConfig", "/opt/x/my.conf"}}, "", "/opt/x", "/opt/x/my.conf", "/opt/x/accounts"},
        {{{"CONFIGDIR", "/etc/x/"}}, "", "/etc/x/", "/etc/x/config", "/etc/x/accounts"},
        {{{"CONFIGDIR", "/"}}, "", "/", "/config", "/accounts"},
        {{{"ZEDozadozConfig", "/my.conf"}}, "", "/", "/my.conf", "/accounts"},
        {{{"ZEDozadozConfig", "my.conf"}}, "", "/", "my.conf", "/accounts"},
        {{{"CONFIGDIR", "/etc/y"}}, "/tmp/other.conf", "/etc/y", "/tmp/other.conf", "/etc/y/accounts"},
        {{{"CONFIGDIR", "/etc/y"}, {"ZEDozadozConfig", "/opt/z/c"}}, "", "/opt/z", "/opt/z/c",
         "/opt/z/accounts"},
        {{{"ZEDozadozConfig", "/opt/z/c"}}, "/srv/arg.conf", "/opt/z", "/srv/arg.conf",
         "/opt/z/accounts"},
    };
    for (const Case& c : cases) {
        Config config;
        config.environment = [&](const char* name) -> const char* {
            auto it = c.env.find(name);
            return it == c.env.end() ? nullptr : it->second.c_str();
        };
        config.locateConfigFiles(c.argument);
        std::string label = std::string("argument \"") + c.argument + "\", env of " +
                            std::to_string(c.env.size()) + " entries -> " + c.file;
        EXPECT_EQ(config.configDir.str(), c.dir) << label;
        EXPECT_EQ(config.configFile.str(), c.file) << label;
        EXPECT_EQ(config.accountsFile.str(), c.accounts) << label;
    }
}

class ConfigLoad : public ConfigWorld {};

TEST_F(ConfigLoad, DefaultsComeFromTheEnvironmentAndTheToolRule) {
    std::filesystem::remove(root + "/bin/sox");  // missing in BINDIR: fall-back directories
    env.erase("HTTPDIR");
    loadWith("");
    EXPECT_EQ(config.errorText().str(), "");
    std::string sox = std::filesystem::exists("/usr/bin/sox")         ? "/usr/bin/sox"
                      : std::filesystem::exists("/usr/local/bin/sox") ? "/usr/local/bin/sox"
                                                                       : root + "/bin/sox";
    struct Case {
        const char* key;
        std::string value;
    } cases[] = {
        {"binDir", root + "/bin"},
        {"exportDir", root + "/export"},
        {"httpDir", "/var/ZEDozadoz/http"},
        {"logDir", root + "/log"},
        {"projectsDir", root + "/projects"},
        {"spoolDir", root + "/spool"},
        {"defaultFilesDir", etc + "/default_files"},
        {"cdrecordPath", root + "/bin/cdrecord"},
        {"cdrecordInternalPath", root + "/tools/cdrecord"},
        {"cdrecordSimulationPath", root + "/bin/cdrecord-dummy"},
        {"rootGatePath", root + "/bin/VLXrootGate"},
        {"readcdInternalPath", root + "/tools/readcd"},
        {"soxPath", sox},
        {"logoURL", "http://@SERVER@:@PORT@/penguin.png"},
        {"cdrdaoArgs", "--on-the-fly --source-driver generic-mmc-raw --driver generic-mmc"},
        {"mpg123Args", "-q -r 44100 -s --stereo -"},
        {"QuillonDir", "Quillon"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(config.itemOrThrow(c.key).stringValue(ConfigItem::Default).str(), c.value)
            << c.key;
    EXPECT_EQ(config.getActiveInt("portNo"), 12411);
    EXPECT_EQ(config.getActiveInt("feature.calculateMD5"), 2);
    EXPECT_EQ(config.getActiveInt("defaultSpeedCD-RW"), 4);
    EXPECT_FALSE(config.getActiveBoolean("ATAPIRawDeviceSupport"));
    EXPECT_TRUE(config.getActiveBoolean("writeProtection"));
    EXPECT_EQ(config.uid, 901u);
    EXPECT_EQ(config.gid, 902u);
    EXPECT_EQ(config.cdrecordVersion.str(), "cdrecord");
    EXPECT_EQ(config.mkisofsVersion.str(), "mkisofs");
    EXPECT_EQ(config.greetingFile.str(), etc + "/greeting");
    EXPECT_EQ(config.insertCDFile.str(), etc + "/insertCD.html");
}

// An installed daemon keeps its simulators and its root gate in the package's own
// directory, off the PATH: the tool rule looks there after BINDIR, before the system's.
TEST_F(ConfigLoad, ToolRuleLooksInThePackageDirectoryAfterBinDir) {
    std::filesystem::create_directories(root + "/package");
    for (const char* p : {"cdrecord-dummy", "VLXrootGate", "growisofs-dummy"}) {
        std::filesystem::remove(root + "/bin/" + p);
        writeFile(root + "/package/" + p, "#!/bin/sh\n");
    }
    writeFile(root + "/package/VLXverify-dummy", "#!/bin/sh\n");  // also in BINDIR
    std::filesystem::remove(root + "/bin/cdrdao-dummy");             // in neither
    loadWith("");
    struct Case {
        const char* key;
        std::string value;
    } cases[] = {
        {"cdrecordSimulationPath", root + "/package/cdrecord-dummy"},
        {"rootGatePath", root + "/package/VLXrootGate"},
        {"growisofsSimulationPath", root + "/package/growisofs-dummy"},
        {"verifySimulationPath", root + "/bin/VLXverify-dummy"},
        {"cdrdaoSimulationPath", root + "/bin/cdrdao-dummy"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(config.itemOrThrow(c.key).stringValue(ConfigItem::Default).str(), c.value)
            << c.key;
}

TEST_F(ConfigLoad, InternalToolsDefaultToTheirDirectoryAndLinux26SwitchesRawSupport) {
    env.erase("TOOLSDIR");
    writeFile(root + "/version", "Linux version 2.6.32-5 (gcc version 4.4)\n");
    loadWith("");
    EXPECT_EQ(config.getActiveValue("mkisofsInternalPath").str(), "/var/ZEDozadoz/bin/mkisofs");
    EXPECT_TRUE(config.getActiveBoolean("ATAPIRawDeviceSupport"));
}

TEST_F(ConfigLoad, UnknownDaemonUserAndGroupFallBackToIdZero) {
    writeFile(root + "/passwd", "root:x:0:0:root:/root:/bin/sh\n");
    writeFile(root + "/group", "wheel:x:0:\n");
    loadWith("");
    EXPECT_EQ(config.uid, 0u);
    EXPECT_EQ(config.gid, 0u);
    EXPECT_EQ(config.userName.str(), "root");
    EXPECT_EQ(config.groupName.str(), "wheel");
    EXPECT_EQ(config.errorLevel(), 0);
}

TEST_F(ConfigLoad, CachedValuesFeedTheLogSettings) {
    loadWith("logLevel=4\nsupportForm=off\ndebug=POST HTTP\nlogDir=/srv/log/\n"
             "maxMBytesInSpoolDir=123\nimageOnTheFly=off\n");
    ConfigLogSettings settings(config);
    EXPECT_EQ(settings.logLevel(), 4);
    EXPECT_FALSE(settings.supportForm());
    EXPECT_EQ(settings.debugCategories().str(), "POST HTTP");
    EXPECT_EQ(settings.logDir().str(), "/srv/log/");
    EXPECT_EQ(config.maxMBytesInSpoolDir.load(), 123);
    EXPECT_FALSE(config.imageOnTheFly.load());
}

TEST_F(ConfigLoad, FailuresThatEndTheLoadArePrintedAndStartUpContinues) {
    env["CONFIGDIR"] = root + "/missing";
    loadWith("");
    std::string dir = root + "/missing";
    // The main file could not be created: the configuration error.
    EXPECT_EQ(config.errorText().str(), "Cannot create configFile " + dir + "/config");
    EXPECT_EQ(config.errorLevel(), 100);
    // The password could not be stored: that ends the load, on standard output.
    EXPECT_EQ(loadOutput, "Config::load(): Cannot write password to " + dir + "/password\n");
    // The table is usable all the same.
    EXPECT_EQ(config.getActiveInt("portNo"), 12411);
}

}  // namespace
