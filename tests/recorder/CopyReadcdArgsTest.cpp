// The command lines of a disc copy (cdrecord, cdrdao) and of readcd, and the reading of
// what readcd delivers: the ISO 9660 volume a probe finds and the messages a client sees.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "config/Config.h"
#include "recorder/CopyArgs.h"
#include "recorder/ReadcdArgs.h"
#include "recorder/ReadcdOutput.h"

namespace {

std::string joined(const std::vector<std::string>& words) {
    std::string s;
    for (const std::string& w : words) s += (s.empty() ? "" : " ") + w;
    return s;
}

// A copy with every optional rule off.
JobRequest plainJob() {
    JobRequest job;
    job.settings.defaultSpeed = 8;
    job.settings.useBurnFree = false;
    return job;
}

TEST(CopyArgs, CdrecordCopyReadsTheMastersIsoTrack) {
    struct Case {
        const char* label;
        std::function<void(JobRequest&, bool&)> change;
        const char* line;
    };
    const Case cases[] = {
        {"plain", [](JobRequest&, bool&) {}, "speed=8 -v -isosize /dev/sr1"},
        {"configured words first", [](JobRequest& j, bool&) { j.settings.cdrecordArgs = "-immed\t -eject"; },
         "-immed -eject speed=8 -v -isosize /dev/sr1"},
        {"burnfree wanted and offered",
         [](JobRequest& j, bool& offered) { j.settings.useBurnFree = true, offered = true; },
         "driveropts=burnfree speed=8 -v -isosize /dev/sr1"},
        {"burnfree wanted, not offered", [](JobRequest& j, bool&) { j.settings.useBurnFree = true; },
         "speed=8 -v -isosize /dev/sr1"},
        {"burnfree offered, not wanted", [](JobRequest&, bool& offered) { offered = true; },
         "speed=8 -v -isosize /dev/sr1"},
        {"laser off by the client", [](JobRequest& j, bool&) { j.laserOff = true; },
         "-dummy speed=8 -v -isosize /dev/sr1"},
        {"laser off by the configuration", [](JobRequest& j, bool&) { j.settings.laser = false; },
         "-dummy speed=8 -v -isosize /dev/sr1"},
        {"changed grace time",
         [](JobRequest& j, bool&) { j.settings.gracetime = 2, j.settings.gracetimeIsDefault = false; },
         "gracetime=2 speed=8 -v -isosize /dev/sr1"},
        {"disc left open", [](JobRequest& j, bool&) { j.closeCD = false; }, "-multi speed=8 -v -isosize /dev/sr1"},
        {"the client's speed", [](JobRequest& j, bool&) { j.speed = 24; }, "speed=24 -v -isosize /dev/sr1"},
        // Overburning and track-at-once are rules of a session write, not of a copy.
        {"overburn and tao ignored",
         [](JobRequest& j, bool&) { j.overburn = true, j.settings.cdrecordWantsTAO = true; },
         "speed=8 -v -isosize /dev/sr1"},
    };
    for (const Case& c : cases) {
        JobRequest job = plainJob();
        bool burnFree = false;
        c.change(job, burnFree);
        EXPECT_EQ(joined(buildCdrecordCopyArgs(job, burnFree, "/dev/sr1")), c.line) << c.label;
    }
}

TEST(CopyArgs, OnlyTheFirstIdIsTheRecordersNumber) {
    const struct {
        const char* words;
        int number;
        const char* expected;
    } cases[] = {
        {"--driver generic-mmc", 3, "--driver generic-mmc"},
        {"--driver generic-mmc:${ID}", 3, "--driver generic-mmc:3"},
        {"--a ${ID} --b ${ID}", 12, "--a 12 --b ${ID}"},
        {"${ID}${ID}", 0, "0${ID}"},
        {"${ID", 1, "${ID"},
        {"", 1, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(replaceFirstId(c.words, c.number), c.expected) << c.words;
}

TEST(CopyArgs, CdrdaoCopyCommandLine) {
    const std::string defaults = "--on-the-fly --source-driver generic-mmc-raw --driver generic-mmc";
    struct Case {
        const char* label;
        std::function<void(JobRequest&)> change;
        std::string words;
        const char* line;
    };
    const Case cases[] = {
        {"default words", [](JobRequest&) {}, defaults,
         "copy -n --on-the-fly --source-driver generic-mmc-raw --driver generic-mmc --speed 8 -v 2 "
         "--source-device 0,0,0 --device 0,1,0"},
        {"no words", [](JobRequest&) {}, "  ", "copy -n --speed 8 -v 2 --source-device 0,0,0 --device 0,1,0"},
        {"the recorder's number", [](JobRequest&) {}, "--buffers ${ID} -x ${ID}",
         "copy -n --buffers 2 -x ${ID} --speed 8 -v 2 --source-device 0,0,0 --device 0,1,0"},
        {"simulated by the client", [](JobRequest& j) { j.laserOff = true; }, "",
         "copy -n --simulate --speed 8 -v 2 --source-device 0,0,0 --device 0,1,0"},
        {"simulated by the configuration", [](JobRequest& j) { j.settings.laser = false; }, "",
         "copy -n --simulate --speed 8 -v 2 --source-device 0,0,0 --device 0,1,0"},
        {"the client's speed", [](JobRequest& j) { j.speed = 4; }, "",
         "copy -n --speed 4 -v 2 --source-device 0,0,0 --device 0,1,0"},
    };
    for (const Case& c : cases) {
        JobRequest job = plainJob();
        c.change(job);
        EXPECT_EQ(joined(buildCdrdaoCopyArgs(job, c.words, 2, "0,0,0", "0,1,0")), c.line) << c.label;
    }
}

TEST(ReadcdArgs, ProbeCopyAndTestRead) {
    EXPECT_EQ(readcdEnd(0, 0), 32) << "a probe";
    EXPECT_EQ(readcdEnd(0, 333000), 333000);
    EXPECT_EQ(readcdEnd(10, 0), 42);
    // Beyond 2^31 sectors (4 TiB) the numbers stay whole.
    EXPECT_EQ(readcdEnd(0, INT64_C(3000000000)), INT64_C(3000000000));

    EXPECT_EQ(joined(buildReadcdArgs("0,1,0", 16, 0, 32)), "dev=0,1,0 speed=16 sectors=0-32 f=-");
    EXPECT_EQ(joined(buildReadcdArgs("/dev/sr0", 0, 0, 2295104)), "dev=/dev/sr0 speed=0 sectors=0-2295104 f=-");
    EXPECT_EQ(joined(buildTestReadArgs("0,1,0", 48, "/spool/.ZEDozadoz/CD-1-S0")),
              "dev=0,1,0 speed=48 sectors=0-1 f=/spool/.ZEDozadoz/CD-1-S0");
    EXPECT_EQ(joined(buildTestReadArgs("0,1,0", 0, "/p/CD-0-S0")), "dev=0,1,0 sectors=0-1 f=/p/CD-0-S0")
        << "an unknown speed is left out";

    WriterRecord writer;
    writer.speeds[0] = 48;  // CD
    writer.speeds[3] = 16;  // DVD
    EXPECT_EQ(maxReadSpeed(writer, String("CD-R")), 48);
    EXPECT_EQ(maxReadSpeed(writer, String("DVD+R_DL")), 16);
    EXPECT_EQ(maxReadSpeed(writer, String("DVD-RAM")), 16);
}

TEST(ReadcdArgs, ArgumentLinesStopBelowThirty) {
    std::vector<std::string> lines = readcdArgumentLines({"dev=0,1,0", "f=-"});
    EXPECT_EQ(lines, (std::vector<std::string>{"arg 1: \"dev=0,1,0\"", "arg 2: \"f=-\""}));
    std::vector<std::string> many(40, "x");
    lines = readcdArgumentLines(many);
    ASSERT_EQ(lines.size(), 29u);
    EXPECT_EQ(lines.back(), "arg 29: \"x\"");
    EXPECT_TRUE(readcdArgumentLines({}).empty());
}

// A primary volume descriptor of `blocks` blocks of `blockSize` bytes named `id`.
std::vector<unsigned char> descriptor(uint32_t blocks, uint16_t blockSize, const char* id, unsigned char type = 1) {
    std::vector<unsigned char> s(kSectorBytes, 0);
    s[0] = type;
    std::memcpy(s.data() + 1, "CD001", 5);
    std::memset(s.data() + 40, ' ', 32);
    std::memcpy(s.data() + 40, id, std::min<size_t>(32, std::strlen(id)));
    for (int i = 0; i < 4; ++i) s[80 + i] = static_cast<unsigned char>(blocks >> (8 * i));
    s[128] = static_cast<unsigned char>(blockSize);
    s[129] = static_cast<unsigned char>(blockSize >> 8);
    return s;
}

TEST(ReadcdOutput, PrimaryVolumeDescriptor) {
    struct Case {
        const char* label;
        std::vector<unsigned char> sector;
        bool found;
        int64_t sectors;
    };
    std::vector<unsigned char> notCD001 = descriptor(100, 2048, "X");
    notCD001[3] = 'X';
    const Case cases[] = {
        {"a CD image", descriptor(333000, 2048, "BACKUP"), true, 333000},
        {"small blocks", descriptor(4000, 512, "SMALL"), true, 1000},
        // 2^32 - 1 blocks of 64 KiB: far beyond 32 bits, no wrap.
        {"the largest volume", descriptor(0xFFFFFFFFu, 0xFFFF, "HUGE"), true,
         static_cast<int64_t>(UINT64_C(0xFFFFFFFF) * 0xFFFF / 2048)},
        {"a DVD over 4 GiB", descriptor(2295104, 2048, "DVD"), true, 2295104},
        {"a supplementary descriptor", descriptor(100, 2048, "J", 2), false, 0},
        {"the terminator", descriptor(100, 2048, "T", 255), false, 0},
        {"type 1 without the identifier", notCD001, false, 0},
        {"an empty sector", std::vector<unsigned char>(kSectorBytes, 0), false, 0},
    };
    for (const Case& c : cases) {
        std::optional<IsoVolume> v = primaryVolume(c.sector.data());
        ASSERT_EQ(v.has_value(), c.found) << c.label;
        if (v) {
            EXPECT_EQ(v->sectors, c.sectors) << c.label;
        }
    }
    std::optional<IsoVolume> v = primaryVolume(descriptor(10, 2048, "MASTER_01").data());
    ASSERT_TRUE(v);
    EXPECT_EQ(v->volumeID, "MASTER_01" + std::string(23, ' ')) << "all 32 bytes";
    std::vector<unsigned char> nul = descriptor(10, 2048, "");
    std::memcpy(nul.data() + 40, "AB\0CD", 5);
    EXPECT_EQ(primaryVolume(nul.data())->volumeID, "AB");
}

TEST(ReadcdOutput, AddrLinesAtMostOnceASecond) {
    ReadcdMessageFilter filter;
    const struct {
        const char* line;
        time_t now;
        bool shown;
    } steps[] = {
        {"Read  speed:  8467 kB/s (CD  48x, DVD  0x).", 100, true},
        {"addr:       64 cnt: 64", 100, true},
        {"addr:      128 cnt: 64", 100, false},
        {"Capacity: 1234 Blocks", 100, true},
        {"addr:      192 cnt: 64", 100, false},
        {"addr:      256 cnt: 64", 101, true},
        {"addr:      320 cnt: 64", 101, false},
        {"addr:      384 cnt: 64", 103, true},
        {"Time total: 0.5sec", 103, true},
    };
    for (const auto& s : steps) EXPECT_EQ(filter.show(s.line, s.now), s.shown) << s.line << " at " << s.now;
}

}  // namespace
