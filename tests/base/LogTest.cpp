#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <ctime>
#include <string>

#include "base/Clock.h"
#include "base/Log.h"
#include "base/Thread.h"
#include "tests/base/TestUtil.h"

namespace {

class TestSettings : public LogSettings {
public:
    int logLevel() const override { return level; }
    bool supportForm() const override { return support; }
    String debugCategories() const override { return String(debug); }
    String logDir() const override { return String(dir); }
    std::atomic<int> level{3};
    std::atomic<bool> support{false};
    std::string debug;
    std::string dir;
};

time_t localTime(int year, int month, int day, int hour, int minute, int second) {
    struct tm tm = {};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = -1;
    return mktime(&tm);
}

// A private log directory, a log on it and a fake clock.
class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        settings.dir = dir.path();
        now = localTime(2026, 3, 10, 12, 0, 0);
        Clock::setNowForTest([this] { return now.load(); });
        log.open(false);
    }
    void TearDown() override { Clock::setNowForTest({}); }

    std::string logText() const { return readFile(dir / "log"); }
    // The prefix of a line written by this (the initial) thread.
    static std::string prefix(const char* hhmmss, int level) {
        char p[64];
        snprintf(p, sizeof p, "%s T%05d L%d ", hhmmss, Thread::current()->getId(), level);
        return p;
    }

    TempDir dir;
    TestSettings settings;
    Log log{&settings};
    std::atomic<time_t> now{0};
};

}  // namespace

TEST_F(LogTest, RepeatedLinesAreCollapsed) {
    log.write(1, "same");
    log.write(1, "same");
    log.write(2, "same");
    log.write(1, "other");
    log.write(1, "other");
    log.write(1, "last");
    const std::string p = prefix("120000", 1);
    EXPECT_EQ(logText(), p + "same\nrepeated 2 times\n" + p + "other\nrepeated 1 times\n" + p + "last\n");
}

TEST_F(LogTest, RepeatCountIsWrittenOnlyWhenTheRepeatedLevelIsLogged) {
    settings.support = true;  // lets the level-5 lines through the drop test
    log.write(5, "detail");
    log.write(5, "detail");
    log.write(1, "next");
    EXPECT_EQ(logText(), prefix("120000", 1) + "next\n");
}

TEST_F(LogTest, LinesAreSanitisedAndFiltered) {
    log.write(1, "two\nlines\tand\x01 high \xe9\xff.");
    log.write(3, "level three");
    log.write(4, "level four is dropped");
    EXPECT_EQ(logText(), prefix("120000", 1) + "two<br>lines_and_ high __.\n" + prefix("120000", 3) +
                             "level three\n");
}

TEST_F(LogTest, FormattedLinesAndCategories) {
    settings.debug = "threads,Process";
    log.logf3("n=%d %s", 7, "x");
    log.logf4("level four %d", 4);
    log.logCategory("threads", "started %d", 12);
    log.logCategory("HTTPRequest", "not enabled %d", 1);
    log.logCategory("Process", String("as a String"));
    EXPECT_TRUE(log.categoryEnabled("Process"));
    EXPECT_TRUE(log.categoryEnabled("thread"));  // a substring test
    EXPECT_FALSE(log.categoryEnabled("HTTPRequest"));
    std::string p = prefix("120000", 3);
    EXPECT_EQ(logText(), p + "n=7 x\n" + p + "threads started 12\n" + p + "Process as a String\n");

    // Above level 8 every category is written, at the current level, formatted text cut
    // to 1023 characters.
    settings.level = 9;
    std::string longText(2000, 'y');
    log.logCategory("HTTPRequest", "%s", longText.c_str());
    std::vector<std::string> lines = splitLines(logText());
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[3], prefix("120000", 9) + "HTTPRequest " + std::string(1023, 'y'));
}

TEST_F(LogTest, RotatesAtTheFirstLineAfterMidnight) {
    now = localTime(2026, 3, 10, 23, 59, 50);
    log.write(1, "before midnight");
    now = localTime(2026, 3, 11, 0, 0, 5);
    log.write(1, "after midnight");
    log.write(1, "still the new day");

    const std::string rotated = dir / "log-20260310.txt";
    EXPECT_EQ(readFile(rotated), prefix("235950", 1) + "before midnight\nEnd of " + rotated + "\n");
    EXPECT_EQ(logText(), prefix("000005", 1) + "after midnight\n" + prefix("000005", 1) + "still the new day\n");
    EXPECT_EQ(dir.list(), (std::vector<std::string>{"log", "log-20260310.txt"}));
}

TEST_F(LogTest, RotationPicksTheFirstFreeNumberedName) {
    writeFile(dir / "log-20260310.txt", "older\n");
    writeFile(dir / "log-20260310_2.txt", "older 2\n");
    now = localTime(2026, 3, 10, 22, 0, 0);
    log.write(1, "evening");
    now = localTime(2026, 3, 11, 1, 0, 0);
    log.write(1, "night");
    const std::string rotated = dir / "log-20260310_3.txt";
    EXPECT_EQ(readFile(rotated), prefix("220000", 1) + "evening\nEnd of " + dir / "log-20260310.txt" + "\n");
    EXPECT_EQ(readFile(dir / "log-20260310.txt"), "older\n");
    EXPECT_EQ(logText(), prefix("010000", 1) + "night\n");
}

TEST_F(LogTest, NoRotationAtLogLevelOne) {
    settings.level = 1;
    now = localTime(2026, 3, 10, 23, 59, 50);
    log.write(1, "before midnight");
    now = localTime(2026, 3, 11, 0, 0, 5);
    log.write(1, "after midnight");
    EXPECT_EQ(dir.list(), std::vector<std::string>{"log"});
    EXPECT_EQ(logText(), prefix("235950", 1) + "before midnight\n" + prefix("000005", 1) + "after midnight\n");
}

TEST_F(LogTest, ReopenAfterAnOutsideRename) {
    log.write(1, "one");
    ASSERT_EQ(rename((dir / "log").c_str(), (dir / "log.1").c_str()), 0);
    log.write(1, "two");  // still into the renamed file
    log.reopen();
    log.write(1, "three");
    std::string p = prefix("120000", 1);
    EXPECT_EQ(readFile(dir / "log.1"), p + "one\n" + p + "two\n");
    EXPECT_EQ(logText(), p + "three\n");
}

TEST_F(LogTest, FailedOpenWritesAndKeepsNothing) {
    settings.support = true;
    settings.dir = dir / "missing";
    log.open(false);
    log.write(1, "lost");
    log.error(String("lost too"));
    EXPECT_EQ(log.takeExcerpt().str(), "");
    log.reopen();  // nothing open: nothing happens
    EXPECT_EQ(dir.list(), std::vector<std::string>{"log"});
    EXPECT_EQ(log.path().str(), dir / "missing/log");
}

TEST_F(LogTest, ExcerptKeepsLinesBelowTheLogLevelWhenSupportFormIsOn) {
    settings.support = true;
    settings.level = 2;
    log.write(5, "detail");
    log.write(6, "too detailed");
    log.error(String("it failed"));
    std::string p5 = prefix("120000", 5), p1 = prefix("120000", 1);
    EXPECT_EQ(logText(), p1 + "it failed\n");
    EXPECT_EQ(log.takeExcerpt().str(), p5 + "detail\n" + p1 + "it failed\n--> error\n");

    settings.support = false;
    log.write(5, "not kept");
    EXPECT_EQ(logText(), p1 + "it failed\n");
}

TEST_F(LogTest, ExcerptKeepsTheHeaderAndTheRecentLines) {
    settings.support = true;
    settings.level = 1;
    for (int k = 1; k <= 5; ++k) log.write(2, emptyString + "start-up " + k);
    log.write(2, "waiting for request... (first)");
    const std::string p = prefix("120000", 2);
    std::string header;
    for (int k = 1; k <= 5; ++k) header += p + "start-up " + std::to_string(k) + "\n";
    header += p + "waiting for request... (first)\n";

    // Lines 201..600 after the header are cut once line 1000 arrives.
    for (int k = 1; k <= 800; ++k) log.write(3, emptyString + "line " + k);
    const std::string p3 = prefix("120000", 3);
    std::string want = header + "<-- cut -->\n";
    for (int k = 401; k <= 800; ++k) want += p3 + "line " + std::to_string(k) + "\n";
    EXPECT_EQ(log.takeExcerpt().str(), want);

    // Taking the excerpt leaves the header; further lines collect after it again.
    log.write(3, "after take");
    EXPECT_EQ(log.takeExcerpt().str(), header + prefix("120000", 3) + "after take\n");
    EXPECT_EQ(log.takeExcerpt().str(), header);

    // Later cuts keep working from the header on.
    for (int k = 1; k <= 900; ++k) log.write(3, emptyString + "again " + k);
    std::string got = log.takeExcerpt().str();
    EXPECT_TRUE(got.starts_with(header + "<-- cut -->\n" + p3 + "again 401\n")) << got.substr(0, 2000);
    EXPECT_TRUE(got.ends_with("again 900\n"));
    EXPECT_EQ(got.find("again 400\n"), std::string::npos);
}

TEST_F(LogTest, LinesOfOtherThreadsCarryTheirIds) {
    struct Writer : Thread {
        Log& log;
        std::atomic<int>& id;
        Writer(Log& l, std::atomic<int>& i) : log(l), id(i) {}
        void run() override {
            log.write(1, "from a thread");
            id = getId();
        }
    };
    std::atomic<int> id{0};
    ASSERT_TRUE((new Writer(log, id))->start());
    for (int k = 0; k < 1000 && id == 0; ++k) usleep(5000);
    ASSERT_NE(id.load(), 0);
    for (int k = 0; k < 1000 && logText().empty(); ++k) usleep(5000);
    char p[64];
    snprintf(p, sizeof p, "120000 T%05d L1 from a thread\n", id.load());
    EXPECT_EQ(logText(), p);
}

TEST(LogDefaults, WritesNothingUntilOpened) {
    Log log;
    log.write(1, "nowhere");
    EXPECT_EQ(log.takeExcerpt().str(), "");
    EXPECT_EQ(log.path().str(), "/var/log/ZEDozadoz/log");
}

TEST(LogReentrance, ALogCallFromInsideTheLogIsDropped) {
    // Settings whose look-up logs, like a configuration that reports a missing key.
    struct NoisySettings : DefaultLogSettings {
        Log* log = nullptr;
        int calls = 0;
        int logLevel() const override {
            ++const_cast<NoisySettings*>(this)->calls;
            if (log) log->write(1, "logLevel does not exist");
            return 1;
        }
    };
    TempDir dir;
    NoisySettings settings;
    settings.dir = dir.path();
    settings.support = false;
    Log log(&settings);
    settings.log = &log;
    log.open(false);
    log.write(1, "outer");
    EXPECT_EQ(settings.calls, 1);
    std::vector<std::string> lines = splitLines(readFile(dir / "log"));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with(" L1 outer")) << lines[0];
}

TEST_F(LogTest, StandardOutputIsNeverRotatedOrReopened) {
    settings.level = 2;
    testing::internal::CaptureStdout();
    log.open(true);
    now = localTime(2026, 3, 10, 23, 59, 50);
    log.write(1, "before midnight");
    now = localTime(2026, 3, 11, 0, 0, 5);
    log.write(2, "after midnight");
    log.reopen();
    log.write(1, "after reopen");
    log.close();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, prefix("235950", 1) + "before midnight\n" + prefix("000005", 2) + "after midnight\n" +
                       prefix("000005", 1) + "after reopen\n");
    EXPECT_EQ(dir.list(), std::vector<std::string>{"log"});
    EXPECT_EQ(logText(), "");
}
