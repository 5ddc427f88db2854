// Image creation with the real mkisofs: the download against mkisofs run by hand, the
// transfer allowance, placeholder files, the image file and size measurement of a
// recorder, and the ways a build fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "base/Exception.h"
#include "recorder/ImageBuilder.h"
#include "recorder/JobRequest.h"
#include "recorder/MkisofsOutput.h"
#include "recorder/Recorder.h"
#include "tests/recorder/EngineTestSupport.h"
#include "tests/support/TempDir.h"
#include "tests/support/Thrown.h"

namespace {

using namespace enginetest;
using zedtest::TempDir;
using zedtest::thrownMessage;

const time_t kBurnStart = 1700000000;

std::string publisher(time_t t, const std::string& user) {
    struct tm tm {};
    localtime_r(&t, &tm);
    char stamp[32];
    strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
    return std::string(stamp) + ", User: " + user + ", Org: unknown";
}

class ImageBuilder : public ::testing::Test {
protected:
    void SetUp() override {
        prepareDaemonConfig();
        registerEngineKeys(config_);
        session_ = dir_ / "session";
        ::mkdir(session_.c_str(), 0700);
        ::mkdir((session_ + "/docs").c_str(), 0700);
        writeFile(session_ + "/readme.txt", "hello\n");
        writeFile(session_ + "/docs/data.bin", patternBytes(300000, 1));
        job_.sessionDir = session_;
        job_.userName = "alice";
        job_.burnStartTime = kBurnStart;
        job_.volumeID = "Test volume";
    }

    // The image mkisofs makes of the session with the arguments a download uses (the
    // default mkisofsArgs and options, without the message options -verbose and -gui).
    std::string imageByHand() const {
        RunOutput r = runProgram({"/usr/bin/mkisofs", "-disable-deep-relocation", "-joliet-long", "-follow-links",
                                  "-full-iso9660-filenames", "-rational-rock", "-input-charset", "iso8859-1",
                                  "-volid", "Test volume", "-preparer", "ZEDozadoz Pro 2.8.0", "-publisher",
                                  publisher(kBurnStart, "alice"), "."},
                                 session_);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out.size() % 2048, 0u);
        return withoutBuildDates(r.out);
    }

    // Rock Ridge records carry access times, and the first read of a new file or a
    // changed directory sets them: a build that reads everything once comes first, so
    // the builds that are compared see the same times.
    void settle() const { (void)imageByHand(); }
    std::string download() {
        settle();
        return createISOImage(ctx_, job_, link_).str();
    }
    std::vector<std::string> sectorTexts(int64_t from, int64_t to) const {
        std::vector<std::string> t;
        for (int64_t i = from; i <= to; ++i) t.push_back("sector " + std::to_string(i));
        return t;
    }

    TempDir dir_{"zedimage"};
    std::string session_;
    Config config_;
    WriterStateTable states_;
    RecorderContext ctx_{config_, states_, {}};
    JobRequest job_;
    RecordingLink link_;
};

TEST_F(ImageBuilder, DownloadSendsTheImageOfMkisofsSectorBySector) {
    EXPECT_EQ(download(), "cdrecord success");
    std::string expected = imageByHand();
    ASSERT_EQ(link_.bytes.size(), expected.size());
    EXPECT_TRUE(withoutBuildDates(link_.bytes) == expected) << "the image differs from mkisofs's own";

    std::vector<std::string> hints = link_.texts("HINT");
    ASSERT_GE(hints.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(hints.begin(), hints.begin() + 3),
              (std::vector<std::string>{"writer reserved", "CD detected", "making image"}));
    int64_t sectors = static_cast<int64_t>(expected.size() / 2048);
    EXPECT_EQ(link_.texts("701"), sectorTexts(1, sectors));
    EXPECT_TRUE(link_.texts("702").empty());
    for (int importance : link_.importances) EXPECT_EQ(importance, 10);
    // mkisofs's messages reach the client, and none of them is taken for a percentage.
    EXPECT_TRUE(link_.has("MKISOFS", "Scanning ."));
    for (const std::string& h : hints) EXPECT_EQ(h.find("percentDone"), std::string::npos) << h;
}

// An image of more than 1 MB with transferLimitMB 1: 512 sectors, then the limit.
TEST_F(ImageBuilder, DownloadStopsAtTheTransferAllowance) {
    writeFile(session_ + "/big.bin", patternBytes(3 << 20, 2));
    setInt(config_, "transferLimitMB", 1);
    EXPECT_EQ(thrownMessage([&] { download(); }),
              "The transfer of image files is currently limited by the owner of the server to 1 MB!");
    EXPECT_EQ(link_.texts("701"), sectorTexts(1, 512));
    std::string expected = imageByHand();
    ASSERT_EQ(link_.bytes.size(), 512u * 2048);
    EXPECT_TRUE(withoutBuildDates(link_.bytes) == expected.substr(0, 512 * 2048));
}

// A file the client keeps itself: its placeholder sector becomes status 702, and the
// rest of the file's sectors are neither sent nor counted against the allowance.
TEST_F(ImageBuilder, DownloadSkipsPlaceholderFiles) {
    std::string placeholder = "///... 5000 photos/holiday.jpg *";
    placeholder.resize(5000, '\0');
    writeFile(session_ + "/holiday.jpg", placeholder);
    EXPECT_EQ(download(), "cdrecord success");
    EXPECT_EQ(link_.texts("702"), std::vector<std::string>{"5000 photos/holiday.jpg"});

    std::string expected = imageByHand();
    size_t at = expected.find("///... 5000 ");
    ASSERT_NE(at, std::string::npos);
    ASSERT_EQ(at % 2048, 0u);
    int64_t first = static_cast<int64_t>(at / 2048) + 1;  // sectors count from 1
    int64_t total = static_cast<int64_t>(expected.size() / 2048);
    std::vector<std::string> sent = sectorTexts(1, first - 1);
    std::vector<std::string> after = sectorTexts(first + 3, total);
    sent.insert(sent.end(), after.begin(), after.end());
    EXPECT_EQ(link_.texts("701"), sent);
    // The 702 line stands where the placeholder's sector would have been.
    std::vector<std::string> statuses;
    for (const RecordingLink::Line& l : link_.lines)
        if (l.kind == "701" || l.kind == "702") statuses.push_back(l.kind + " " + l.text);
    auto at702 = std::find(statuses.begin(), statuses.end(), "702 5000 photos/holiday.jpg");
    ASSERT_NE(at702, statuses.end());
    ASSERT_NE(at702 + 1, statuses.end());
    EXPECT_EQ(*(at702 + 1), "701 sector " + std::to_string(first + 3));
    expected.erase(at, 3 * 2048);
    EXPECT_TRUE(withoutBuildDates(link_.bytes) == expected);
}

// A session whose content is an image track: the download is the track's bytes as they
// are (no mkisofs run, a sector that looks like a placeholder is plain data), within the
// allowance; a file that is no whole sectors is refused before anything is sent.
TEST_F(ImageBuilder, ImageTrackIsDownloadedAsItIs) {
    std::string track = dir_ / "track001.iso";
    std::string placeholder = "///... 5000 photos/holiday.jpg *";
    placeholder.resize(2048, '\0');
    std::string bytes = patternBytes(3 * 2048, 6) + placeholder + patternBytes((3 << 20) - 4 * 2048, 7);
    writeFile(track, bytes);
    job_.sessionKind = 'I';
    job_.trackFiles = {track};
    setString(config_, "mkisofsInternalPath", "/nonexistent/mkisofs");  // mkisofs is not asked
    EXPECT_EQ(createISOImage(ctx_, job_, link_).str(), "cdrecord success");
    EXPECT_TRUE(link_.bytes == bytes) << link_.bytes.size() << " bytes sent of " << bytes.size();
    EXPECT_EQ(link_.texts("701"), sectorTexts(1, static_cast<int64_t>(bytes.size() / 2048)));
    EXPECT_TRUE(link_.texts("702").empty());
    std::vector<std::string> hints = link_.texts("HINT");
    ASSERT_GE(hints.size(), 5u);
    EXPECT_EQ(std::vector<std::string>(hints.begin(), hints.begin() + 3),
              (std::vector<std::string>{"writer reserved", "CD detected", "making image"}));
    EXPECT_EQ(hints[3].rfind("percentDone ", 0), 0u) << hints[3];
    EXPECT_EQ(hints.back(), "percentDone 100.000000") << "the progress as it goes, to its end";

    struct Case {
        const char* name;
        std::string content;  // of the track; none: the file is missing
        int32_t limitMB;
        std::string message;
        size_t sectorsSent;
    } cases[] = {
        {"allowance", bytes, 1, "The transfer of image files is currently limited by the owner of the server to 1 MB!",
         512},
        {"not whole sectors", patternBytes(3000, 1), 5000, "the image track does not end on a sector boundary", 0},
        {"missing track", "", 5000, "cannot read the image track", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir_ / (std::string("case-") + c.name + ".iso");
        if (!c.content.empty()) writeFile(path, c.content);
        JobRequest job = job_;
        job.trackFiles = {path};
        setInt(config_, "transferLimitMB", c.limitMB);
        RecordingLink link;
        EXPECT_EQ(thrownMessage([&] { createISOImage(ctx_, job, link); }), c.message);
        EXPECT_EQ(link.texts("701").size(), c.sectorsSent);
        EXPECT_TRUE(link.bytes == bytes.substr(0, c.sectorsSent * 2048));
    }
}

// A connection that takes runs of sectors: the same lines and bytes as sector by sector.
class RunRecordingLink : public RecordingLink {
public:
    bool sendSectorRun(int64_t first, const char* data, size_t count) override {
        runs.push_back({first, count});
        for (size_t i = 0; i < count; ++i) {
            lines.push_back({"701", "sector " + std::to_string(first + static_cast<int64_t>(i))});
            if (!sendBytes(data + i * 2048, 2048)) return false;
        }
        return true;
    }
    std::vector<std::pair<int64_t, size_t>> runs;
};

TEST_F(ImageBuilder, RunsOfSectorsCarryTheSameStream) {
    std::string placeholder = "///... 5000 kept.jpg *";
    placeholder.resize(5000, '\0');
    writeFile(session_ + "/kept.jpg", placeholder);
    writeFile(session_ + "/zbig.bin", patternBytes(3 << 20, 4));  // after the placeholder
    struct Case {
        const char* name;
        int32_t limitMB;
        const char* message;
    } cases[] = {
        {"whole image", 5000, ""},
        {"allowance", 1, "The transfer of image files is currently limited by the owner of the server to 1 MB!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setInt(config_, "transferLimitMB", c.limitMB);
        RecordingLink plain;
        RunRecordingLink runs;
        settle();
        EXPECT_EQ(thrownMessage([&] { createISOImage(ctx_, job_, plain); }, ""), c.message);
        EXPECT_EQ(thrownMessage([&] { createISOImage(ctx_, job_, runs); }, ""), c.message);
        auto withoutHints = [](const RecordingLink& l) {
            std::vector<std::string> out;
            for (const RecordingLink::Line& line : l.lines)
                if (line.kind == "701" || line.kind == "702") out.push_back(line.kind + " " + line.text);
            return out;
        };
        EXPECT_EQ(withoutHints(runs), withoutHints(plain));
        EXPECT_TRUE(withoutBuildDates(runs.bytes) == withoutBuildDates(plain.bytes));
        EXPECT_EQ(runs.texts("702"), std::vector<std::string>{"5000 kept.jpg"});
        // The runs follow each other without a gap but around the skipped sectors.
        ASSERT_FALSE(runs.runs.empty());
        int64_t next = runs.runs.front().first;
        int gaps = 0;
        for (const auto& [first, count] : runs.runs) {
            if (first != next) ++gaps;
            next = first + static_cast<int64_t>(count);
        }
        EXPECT_EQ(gaps, 1);  // the placeholder's three sectors
    }
}

TEST_F(ImageBuilder, DownloadFailures) {
    struct Case {
        const char* name;
        std::function<void(Config&, JobRequest&, RecordingLink&)> arrange;  // after the keys are set
        std::string message;
        const char* wrongType = nullptr;  // a key registered with another type first
    } cases[] = {
        // "-badword" is "-b adword" to mkisofs: it writes the first sectors and then fails.
        {"mkisofs fails half-way", [](Config& c, JobRequest&, RecordingLink&) { setString(c, "mkisofsArgs", "-badword"); },
         "can't make CD-image: genisoimage: Uh oh, I cant find the boot image 'adword' !"},
        {"mkisofs cannot run",
         [](Config& c, JobRequest&, RecordingLink&) { setString(c, "mkisofsInternalPath", "/nonexistent/mkisofs"); },
         "can't make CD-image"},
        {"the client goes away", [](Config&, JobRequest&, RecordingLink& l) { l.bytesAccepted = 3 * 2048; },
         "Unexpected end of outStream"},
        {"no session directory", [](Config&, JobRequest& j, RecordingLink&) { j.sessionDir += "/readme.txt"; },
         "no directory"},
        // A program that ends well after half a sector more: the last piece is not dropped
        // silently, the download fails.
        {"image ends inside a sector",
         [](Config& c, JobRequest& j, RecordingLink&) {
             std::string fake = j.sessionDir + "/../short-mkisofs";
             writeFile(fake, "#!/bin/sh\nhead -c 3072 /dev/zero\n");
             ::chmod(fake.c_str(), 0755);
             setString(c, "mkisofsInternalPath", fake);
         },
         "can't make CD-image: the image ends inside a sector"},
        {"transferLimitMB not an integer", nullptr, "invalid item in getActiveInt", "transferLimitMB"},
        {"mkisofsArgs not a text", nullptr, "invalid item in getActiveValue", "mkisofsArgs"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Config config;
        if (c.wrongType) {
            if (std::string(c.wrongType) == "mkisofsArgs")
                config.registerItem(ConfigItem(c.wrongType, int32_t{1}));
            else
                config.registerItem(ConfigItem(c.wrongType, String("1")));
        }
        registerEngineKeys(config, c.wrongType ? c.wrongType : "");
        JobRequest job = job_;
        RecordingLink link;
        if (c.arrange) c.arrange(config, job, link);
        RecorderContext ctx{config, states_, {}};
        EXPECT_EQ(thrownMessage([&] { createISOImage(ctx, job, link); }), c.message);
        // Whatever was sent before the failure is whole sectors, each after its 701 line.
        EXPECT_EQ(link.bytes.size() % 2048, 0u);
        EXPECT_LE(link.bytes.size(), link.texts("701").size() * 2048);
        EXPECT_GE(link.bytes.size() + 2048, link.texts("701").size() * 2048);
        if (std::string(c.name) == "mkisofs fails half-way") {
            EXPECT_GT(link.bytes.size(), 0u);
        }
        if (std::string(c.name) == "image ends inside a sector") {
            EXPECT_EQ(link.bytes.size(), 2048u);
        }
    }
}

TEST_F(ImageBuilder, MissingKeysAreNamed) {
    for (const char* missing : {"transferLimitMB", "mkisofsArgs", "defaultFilesDir", "imageOnTheFly"}) {
        SCOPED_TRACE(missing);
        Config config;
        registerEngineKeys(config, missing);
        RecorderContext ctx{config, states_, {}};
        RecordingLink link;
        EXPECT_EQ(thrownMessage([&] { createISOImage(ctx, job_, link); }), std::string(missing) + " does not exist");
    }
}

// run_mkisofs for a recorder: the image file for a later write, or on the fly only its
// size; progress in the writer state.
TEST_F(ImageBuilder, RecorderImageFileAndSizeMeasurement) {
    writeFile(session_ + "/big.bin", patternBytes(20 << 20, 3));  // enough for percentage lines
    WriterRecord record;
    record.devArg = "0,0,0";
    record.imageFile = dir_ / "cdimage0.iso";
    Recorder recorder(ctx_, job_, 0, record, link_, false);
    recorder.medium.blankState = 1;
    settle();
    std::string expected = imageByHand();
    int64_t extents = static_cast<int64_t>(expected.size() / 2048);

    // On the fly: only the size.
    runMkisofs(recorder);
    EXPECT_EQ(recorder.medium.extentsScheduled, extents);
    EXPECT_EQ(states_.mediumOf(0).extentsScheduled, extents);
    EXPECT_EQ(states_.at(0).state.load(), kWriterMakingImage);
    struct stat st;
    EXPECT_NE(::stat(record.imageFile.cStr(), &st), 0) << "a size measurement writes no image";

    // Into the image file.
    setBool(config_, "imageOnTheFly", false);
    link_ = RecordingLink();
    runMkisofs(recorder);
    EXPECT_TRUE(withoutBuildDates(readFile(record.imageFile.str())) == expected);
    EXPECT_EQ(recorder.medium.imageKB, 2 * extents);
    std::vector<std::string> percent;
    for (const std::string& h : link_.texts("HINT"))
        if (h.rfind("percentDone ", 0) == 0) percent.push_back(h);
    ASSERT_GE(percent.size(), 5u);
    EXPECT_EQ(percent.front().find('.'), percent.front().size() - 7) << percent.front();  // "%f"
    int last = std::atoi(percent.back().c_str() + 12);
    EXPECT_EQ(states_.at(0).progress.load(), last);
    EXPECT_GT(last, 50);
    EXPECT_TRUE(link_.has("MKISOFS", "Total translation table size: 0"));

    // A failing mkisofs, with its first error line.
    setString(config_, "mkisofsArgs", "-badword");
    EXPECT_EQ(thrownMessage([&] { runMkisofs(recorder); }),
              "can't make CD-image: genisoimage: Uh oh, I cant find the boot image 'adword' !");
}

TEST(MkisofsErrorLines, ProgramNamePrefixMarksAnError) {
    struct Case {
        const char* line;
        const char* program;
        bool error;
    } cases[] = {
        {"genisoimage: Uh oh, I cant find the boot image 'x' !", "/usr/bin/mkisofs", true},
        {"mkisofs: Permission denied. Unable to open disc image file", "/usr/bin/mkisofs", true},
        {"xorrisofs: FAILURE", "/opt/bin/xorrisofs", true},
        {"Warning: -follow-links does not always work correctly; be careful.", "/usr/bin/mkisofs", false},
        {"I: -input-charset not specified, using utf-8", "/usr/bin/mkisofs", false},
        {"Total translation table size: 0", "/usr/bin/mkisofs", false},
        {"mkisofs:", "/usr/bin/mkisofs", false},
        {" 12.34% done, estimate finish Mon Dec 21 03:48:57 2026", "mkisofs", false},
    };
    for (const Case& c : cases) EXPECT_EQ(isMkisofsErrorLine(c.line, c.program), c.error) << c.line;
    EXPECT_EQ(mkisofsFailure(String()).str(), "can't make CD-image");
    EXPECT_EQ(mkisofsFailure("mkisofs: x").str(), "can't make CD-image: mkisofs: x");
}

}  // namespace
