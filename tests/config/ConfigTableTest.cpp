#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "ConfigFixture.h"
#include "base/Exception.h"
#include "tests/support/Thrown.h"

namespace {

std::string messageOf(const std::function<void()>& call) { return zedtest::thrownMessage(call, "(no exception)"); }

TEST(ConfigTable, KeepsItemsSortedIgnoringCase) {
    Config c;
    for (const char* name : {"portNo", "anonymousUse", "Zeta", "beta", "PAM", "alpha"})
        c.registerItem(ConfigItem(name, int32_t{1}));
    std::vector<std::string> names;
    for (int i = 0; i < c.itemCount(); ++i) names.push_back(c.item(i).name.str());
    EXPECT_EQ(names, (std::vector<std::string>{"alpha", "anonymousUse", "beta", "PAM", "portNo",
                                               "Zeta"}));
    EXPECT_EQ(c.findItem("PORTNO"), 4);
    EXPECT_EQ(c.findItem("zeta"), 5);
    EXPECT_EQ(c.findItem("gamma"), -1);
    EXPECT_EQ(messageOf([&] { c.findItemOrThrow("gamma"); }), "gamma does not exist");
    EXPECT_EQ(messageOf([&] { c.registerItem(ConfigItem("PortNO", int32_t{2})); }),
              "PortNO already exists");
}

TEST(ConfigTable, RefusesItemsBeyondItsCapacity) {
    Config c;
    for (int i = 0; i < Config::kMaxItems; ++i)
        c.registerItem(ConfigItem(emptyString + "item" + i, int32_t{i}));
    EXPECT_EQ(messageOf([&] { c.registerItem(ConfigItem("one.more", int32_t{0})); }),
              "Too many configuration items: one.more");
    EXPECT_EQ(c.itemCount(), Config::kMaxItems);
    EXPECT_EQ(c.findItem("one.more"), -1);
    // The table is intact and still sorted.
    EXPECT_EQ(c.getActiveInt("item199"), 199);
    for (int i = 1; i < c.itemCount(); ++i)
        EXPECT_LT(c.item(i - 1).name.compareTo(c.item(i).name.view()), 0);
}

class ConfigLookups : public ConfigWorld {
protected:
    void SetUp() override { loadWith("portNo=8080\nsimulation=on\n"); }
};

TEST_F(ConfigLookups, TypedLookupsAndTheirErrors) {
    EXPECT_EQ(config.getActiveInt("PortNo"), 8080);
    EXPECT_TRUE(config.getActiveBoolean("SIMULATION"));
    EXPECT_EQ(config.getActiveValue("devices").str(), "auto");
    struct Case {
        std::function<void()> call;
        const char* message;
    } cases[] = {
        {[&] { config.getActiveBoolean("portNo"); }, "invalid item in getActiveBoolean"},
        {[&] { config.getActiveInt("devices"); }, "invalid item in getActiveInt"},
        {[&] { config.getActiveValue("simulation"); }, "invalid item in getActiveValue"},
        {[&] { config.getActiveInt("noSuchKey"); }, "noSuchKey does not exist"},
        {[&] { config.getActiveBoolean("noSuchKey"); }, "noSuchKey does not exist"},
        {[&] { config.getActiveValue("noSuchKey"); }, "noSuchKey does not exist"},
    };
    for (const Case& c : cases) EXPECT_EQ(messageOf(c.call), c.message);
}

TEST_F(ConfigLookups, ItemLineWritesBooleansAsOnOff) {
    EXPECT_EQ(config.itemLine(config.findItem("simulation")).str(), "simulation=on");
    EXPECT_EQ(config.itemLine(config.findItem("PAM")).str(), "PAM=off");
    EXPECT_EQ(config.itemLine(config.findItem("portno")).str(), "portNo=8080");
    EXPECT_EQ(config.itemLine(config.findItem("cdrecordArgs")).str(), "cdrecordArgs=");
}

TEST_F(ConfigLookups, ToolPathFollowsSimulation) {
    std::string bin = root + "/bin/", tools = root + "/tools/";
    // simulation is on here
    EXPECT_EQ(config.getToolPath("cdrecord").str(), bin + "cdrecord-dummy");
    EXPECT_EQ(config.getToolPath("dvd+rw-mediainfo").str(), bin + "dvd+rw-mediainfo");
    EXPECT_EQ(config.getToolPath("mkisofs").str(), tools + "mkisofs");
    EXPECT_EQ(config.getToolPath("verify").str(), bin + "VLXverify-dummy");
    loadWith("simulation=off\n");
    EXPECT_EQ(config.getToolPath("cdrecord").str(), tools + "cdrecord");
    EXPECT_EQ(config.getToolPath("growisofs").str(), bin + "growisofs");
    EXPECT_EQ(config.getToolPath("readcd").str(), tools + "readcd");
    EXPECT_EQ(messageOf([&] { config.getToolPath("nothing"); }), "nothingPath does not exist");
}

TEST_F(ConfigLookups, WriterSpeed) {
    loadWith("device.PLEX-1.no=1\ndevice.PLEX-1.DVD=4\ndevice.PLEX-1.DVD-R=4\n"
             "device.ZERO-1.no=0\ndevice.ZERO-1.CD=48\n");
    EXPECT_EQ(config.errorText().str(), "");
    struct Case {
        const char* prefix;
        const char* cls;
        int speed;
    } cases[] = {
        {"device.PLEX-1", "DVD", 36},   // only the class "DVD" counts ninefold
        {"device.PLEX-1", "DVD-R", 4},
        {"device.PLEX-1", "no", 1},
        {"device.ZERO-1", "CD", 0},     // number 0: no speed at all
        {"device.PLEX-1", "DVD+RW", 0}, // missing: registered with 0
    };
    for (const Case& c : cases)
        EXPECT_EQ(config.getWriterSpeed(c.prefix, c.cls), c.speed) << c.prefix << " " << c.cls;
    int added = config.findItem("device.PLEX-1.DVD+RW");
    ASSERT_GE(added, 0);
    EXPECT_TRUE(config.item(added).isInteger());
    EXPECT_EQ(config.getActiveInt("device.PLEX-1.DVD+RW"), 0);
    EXPECT_EQ(config.item(added).intValue(ConfigItem::Default), 0);
    EXPECT_EQ(messageOf([&] { config.getWriterSpeed("device.NONE-1", "CD"); }),
              "device.NONE-1.no does not exist");
    WriterRecord w;
    w.keyPrefix = "device.PLEX-1";
    EXPECT_EQ(config.getWriterSpeed(w, "DVD"), 36);
}

TEST(ConfigError, KeepsTheHighestLevel) {
    Config c;
    c.setError(95, "Reload config pending", "Close all connections to ZEDozadoz!");
    EXPECT_FALSE(c.inError());
    c.setError(100, "first", "help1");
    c.setError(100, "second", "help2");  // same level: the first stays
    c.setError(95, "pending", "");
    EXPECT_EQ(c.errorText().str(), "first");
    EXPECT_EQ(c.errorHelp().str(), "help1");
    EXPECT_EQ(c.errorLevel(), 100);
    EXPECT_TRUE(c.inError());
    c.clearError();
    EXPECT_EQ(c.errorLevel(), 0);
    EXPECT_EQ(c.errorText().str(), "");
}

TEST_F(ConfigLookups, LookupsWorkUnderTheThreadsOwnWriteLockAndWaitForOthers) {
    {
        Config::WriteLock hold(config);
        Config::WriteLock again(config);
        EXPECT_EQ(config.getActiveInt("portNo"), 8080);  // no self-deadlock
        config.handleConfigLine(1, "device.X-1.no", "3");
    }
    {
        Config::ReadLock shared(config);
        EXPECT_EQ(messageOf([&] { Config::WriteLock upgrade(config); }),
                  "Config: exclusive lock asked for while held shared");
        EXPECT_EQ(config.getActiveInt("device.X-1.no"), 3);
    }
    // Another thread's look-up waits while this thread holds the lock exclusively.
    std::atomic<bool> done{false};
    std::thread reader;
    {
        Config::WriteLock hold(config);
        reader = std::thread([&] {
            config.getActiveInt("portNo");
            done = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(done);
    }
    reader.join();
    EXPECT_TRUE(done);
}

}  // namespace
