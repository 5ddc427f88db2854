// DVD blanking without a recorder: which media take the DVD way, the growisofs command
// line, the reading of its output, the starting size of double-layer media; and the
// private directory the quick blank writes from.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "config/Config.h"
#include "config/ConfigItem.h"
#include "recorder/DvdBlank.h"
#include "recorder/DvdWriter.h"
#include "recorder/PrivateDir.h"
#include "tests/support/TempDir.h"
#include "tests/support/Thrown.h"

namespace {

// Compares a whole command line as one string, so the order of the arguments counts as well as
// their presence. The separator is added once s holds text, so an empty word at the front would
// leave no trace in the result.
std::string joined(const std::vector<std::string>& words) {
    std::string s;
    for (const std::string& w : words) s += (s.empty() ? "" : " ") + w;
    return s;
}

// A named medium wins even when the drive holds something else: CD-RW asked with DVD+RW loaded
// stays false. The medium in the drive is consulted when the request is empty. DVD+R and DVD-RAM
// are false although they are DVDs, as DVD-RW and DVD+RW alone take this way here.
TEST(DvdBlank, TheRequestedMediumDecidesElseTheOneInTheDrive) {
    const struct {
        const char* requested;
        const char* inDrive;
        bool dvd;
    } cases[] = {
        {"DVD-RW", "CD-RW", true},  {"DVD+RW", "DVD+RW", true}, {"CD-RW", "DVD+RW", false},
        {"DVD+R", "DVD+R", false},  {"DVD-RAM", "DVD-RAM", false}, {"", "DVD-RW", true},
        {"", "DVD+RW", true},       {"", "DVD+R", false},        {"", "CD-RW", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(blanksAsDvd(c.requested, c.inDrive), c.dvd) << "asked " << c.requested << ", in drive " << c.inDrive;
}

TEST(DvdBlank, CommandLine) {
    struct Case {
        const char* label;
        std::function<void(JobRequest&, bool&)> change;
        const char* type;
        const char* line;
    };
    // Of the types tried, "all" alone overwrites the medium from /dev/zero; "help" and "session"
    // fall back to the quick form that writes the directory. The laser is off if either the job or
    // the configuration says so, hence two rows ending in -dry-run.
    const Case cases[] = {
        {"quick", [](JobRequest&, bool&) {}, "fast", "-Z /dev/sr0 /spool/.ZEDozadoz/blank -use-the-force-luke"},
        {"any other type is quick", [](JobRequest&, bool&) {}, "help",
         "-Z /dev/sr0 /spool/.ZEDozadoz/blank -use-the-force-luke"},
        {"whole medium", [](JobRequest&, bool&) {}, "all", "-Z /dev/sr0=/dev/zero -use-the-force-luke"},
        {"client's laser off", [](JobRequest& j, bool&) { j.laserOff = true; }, "all",
         "-Z /dev/sr0=/dev/zero -use-the-force-luke -dry-run"},
        {"configured laser off", [](JobRequest&, bool& laser) { laser = false; }, "fast",
         "-Z /dev/sr0 /spool/.ZEDozadoz/blank -use-the-force-luke -dry-run"},
        {"speed", [](JobRequest& j, bool&) { j.speed = 2; }, "session",
         "-Z /dev/sr0 /spool/.ZEDozadoz/blank -use-the-force-luke -speed=2"},
    };
    // Job and laser flag start afresh for each row, so a change made by one row cannot leak into
    // the next.
    for (const Case& c : cases) {
        JobRequest job;
        bool laser = true;
        c.change(job, laser);
        EXPECT_EQ(joined(buildDvdBlankArgs(job, "/dev/sr0", c.type, "/spool/.ZEDozadoz/blank", laser)), c.line)
            << c.label;
    }
    // Both slashes at the end go, not just one: "/p/blank//" becomes "/p/blank".
    EXPECT_EQ(joined(buildDvdBlankArgs(JobRequest(), "/dev/sr0", "fast", "/p/blank//", true)),
              "-Z /dev/sr0 /p/blank -use-the-force-luke")
        << "no trailing slash";
}

// A zero total gives no percentage instead of a division by zero, and a path with slashes is not
// taken for a count. The fraction is dropped, so 22.3% reads as 22; the tiny counts 512/1000 give
// 0, not 51.
TEST(DvdBlank, OutputGivesPercentAndErrors) {
    DvdBlankOutput out;
    const struct {
        const char* line;
        std::optional<int64_t> percent;
    } lines[] = {
        {"Executing 'builtin_dd if=/dev/zero of=/dev/sr0 obs=32k seek=0'", std::nullopt},
        {"  1048576000/4700372992 (22.3%) @3.9x, remaining 6:43 RBU 100.0% UBU  99.8%", 22},
        {"4700372992/4700372992 (100.0%) @4.0x, remaining 0:00", 100},
        {"0/0 (0.0%)", std::nullopt},
        {"512/1000", 0},
        {"/dev/sr0: writing lead-out", std::nullopt},
    };
    // One reader takes all the lines in turn, so the empty error text checked next shows that none
    // of them was mistaken for an error.
    for (const auto& l : lines) EXPECT_EQ(out.feed(l.line), l.percent) << l.line;
    EXPECT_EQ(out.errorText(), "");
    // The marker ":-[ " is cut off but the closing bracket inside the message stays. Each later
    // error replaces the one before it, so the text left at the end is that of the last error
    // line.
    out.feed(":-[ WRITE@LBA=1000h failed with SK=3h/ASC=0Ch/ACQ=00h]: Input/output error");
    EXPECT_EQ(out.errorText(), "WRITE@LBA=1000h failed with SK=3h/ASC=0Ch/ACQ=00h]: Input/output error");
    out.feed(":-( write failed: Input/output error");
    EXPECT_EQ(out.errorText(), "write failed: Input/output error");
    out.feed("FATAL: unexpected end");
    EXPECT_EQ(out.errorText(), "unexpected end");
    // A failed blank is a failure whatever its status: only 0 ends well.
    EXPECT_EQ(growisofsFailure(2, "", false), "growisofs failed (status 2)");
    EXPECT_EQ(growisofsFailure(1, out.errorText(), false), "growisofs [unexpected end]");
}

TEST(DvdBlank, DoubleLayerMediaStartWithTwoLayers) {
    // Counts are in 2 KB blocks: 2295104 * 2048 is 4700372992 bytes, the total in the progress
    // lines above, and 4173824 * 2048 is 8547991552 bytes for two layers.
    EXPECT_EQ(dvdStartBlocks("DVD+R_DL"), 4173824);
    for (const char* m : {"DVD+R", "DVD+RW", "DVD-RW", "DVD-R", "DVD-RAM"}) EXPECT_EQ(dvdStartBlocks(m), 2295104) << m;
}

// A configuration whose spoolDir is a temporary directory.
class PrivateDirTest : public ::testing::Test {
protected:
    // Creates the spool directory but not the private one below it, so the calls under test have
    // to make that themselves.
    void SetUp() override {
        spool = temp.path() + "/spool";
        std::filesystem::create_directories(spool);
        config.registerItem(ConfigItem(String("spoolDir"), String(spool)));
    }
    zedtest::TempDir temp;
    std::string spool;
    Config config;
};

TEST_F(PrivateDirTest, MadeForTheDaemonAlone) {
    EXPECT_EQ(privateWorkDir(config), spool + "/.ZEDozadoz");
    EXPECT_EQ(privateSubdir(config, "blank"), spool + "/.ZEDozadoz/blank");
    for (const std::string& dir : {spool + "/.ZEDozadoz", spool + "/.ZEDozadoz/blank"}) {
        struct stat st {};
        // lstat does not follow links, so a symbolic link to a suitable directory would fail the
        // S_ISDIR check below.
        ASSERT_EQ(::lstat(dir.c_str(), &st), 0) << dir;
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << dir;
        // The mask 07777 also covers the setuid, setgid and sticky bits, so those must be clear
        // too.
        EXPECT_EQ(st.st_mode & 07777, 0700u) << dir;
        EXPECT_EQ(st.st_uid, ::geteuid()) << dir;
    }
    // An existing one that others could enter is made private again.
    ::chmod((spool + "/.ZEDozadoz").c_str(), 0777);
    // Called for its effect on the directory that is already there: the mode goes from 0777 back
    // to 0700.
    privateWorkDir(config);
    struct stat st {};
    ASSERT_EQ(::stat((spool + "/.ZEDozadoz").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(PrivateDirTest, LinksAndFilesInItsPlaceAreRefused) {
    std::string elsewhere = temp.path() + "/elsewhere";
    std::filesystem::create_directories(elsewhere);
    // The link leads to a real, usable directory, so a check that followed links would accept it.
    ASSERT_EQ(::symlink(elsewhere.c_str(), (spool + "/.ZEDozadoz").c_str()), 0);
    const std::string refusal = "Cannot use the private directory " + spool + "/.ZEDozadoz";
    EXPECT_EQ(zedtest::thrownMessage([&] { privateWorkDir(config); }), refusal);
    // The message names the parent, not "blank", because the parent is checked before anything is
    // made below it.
    EXPECT_EQ(zedtest::thrownMessage([&] { privateSubdir(config, "blank"); }), refusal);
    EXPECT_FALSE(std::filesystem::exists(elsewhere + "/blank")) << "nothing made through the link";

    ::unlink((spool + "/.ZEDozadoz").c_str());
    // The temporary stream is closed at the end of this statement, so the file exists before the
    // next call looks at the path.
    std::ofstream(spool + "/.ZEDozadoz") << "a file";
    EXPECT_EQ(zedtest::thrownMessage([&] { privateWorkDir(config); }), refusal);

    ::unlink((spool + "/.ZEDozadoz").c_str());
    // With a proper parent in place again, the refusal that follows must come from the check of
    // the subdirectory itself.
    privateWorkDir(config);
    ASSERT_EQ(::symlink(elsewhere.c_str(), (spool + "/.ZEDozadoz/blank").c_str()), 0);
    EXPECT_EQ(zedtest::thrownMessage([&] { privateSubdir(config, "blank"); }),
              "Cannot use the private directory " + spool + "/.ZEDozadoz/blank");
    // A name that climbs out with ".." is refused, and the message shows the path as joined,
    // without resolving it.
    EXPECT_EQ(zedtest::thrownMessage([&] { privateSubdir(config, "../x"); }),
              "Cannot use the private directory " + spool + "/.ZEDozadoz/../x");
}

}  // namespace
