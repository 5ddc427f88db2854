// The DVD runners with a stand-in growisofs: a run that reloads the tray itself clears the
// recorder's reload flag, a DVD blank is a failure for every status but 0, and the quick
// blank writes the private empty directory.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "recorder/DvdBlank.h"
#include "recorder/DvdWriter.h"
#include "recorder/Recorder.h"
#include "recorder/WriterState.h"
#include "tests/recorder/EngineTestSupport.h"
#include "tests/support/TempDir.h"
#include "tests/support/Thrown.h"

namespace {

using namespace enginetest;

// Supplies what a Recorder needs to run, plus a shell script in the place of growisofs. A test
// calls growisofs() first to choose the output and status, then a runner, then reads args() to see
// how the program was called.
class DvdRun : public ::testing::Test {
protected:
    void SetUp() override {
        registerEngineKeys(config);
        setBool(config, "overburnSupport", false);
        setString(config, "spoolDir", temp / "spool");
        std::filesystem::create_directories(temp / "spool");
        writer.devArg = "0,1,0";
        writer.rawDevice = "/dev/sr1";
        job.sessionKind = 'I';
        job.trackFiles = {temp / "image.iso"};
        // A single 2048-byte block is enough, since the script does not open the image.
        writeFile(temp / "image.iso", std::string(2048, 'i'));
    }
    // growisofs that prints `lines`, records its arguments and ends with `status`.
    void growisofs(const std::string& lines, int status) {
        // The lines become the format string of the shell's printf inside single quotes: a percent
        // sign must be doubled, "\\n" in the C++ source gives a newline, and a single quote would
        // break the script. Arguments are written with ">", so the file holds those of the latest
        // run.
        std::string path = temp / "growisofs";
        writeFile(path, "#!/bin/sh\necho \"$@\" > '" + (temp / "args") + "'\nprintf '" + lines + "'\nexit " +
                            std::to_string(status) + "\n");
        ::chmod(path.c_str(), 0755);
        setString(config, "growisofsSimulationPath", path);
    }
    // The text ends with the newline that echo adds, which is why expected values end in "\n".
    std::string args() const { return readFile(temp / "args"); }

    zedtest::TempDir temp{"zeddvdrun"};
    Config config;
    WriterStateTable states;
    RecordingLink link;
    JobRequest job;
    WriterRecord writer;
};

TEST_F(DvdRun, GrowisofsThatReloadsTheTrayClearsTheReloadFlag) {
    RecorderContext ctx{config, states, nullptr};
    Recorder recorder(ctx, job, 1, writer, link, false);
    growisofs("1048576/2097152 (50.0%%)\\n", 0);
    runGrowisofs(recorder, DvdSource::Image);
    // Status 0 alone does not clear the flag; it takes the "reloading tray" line, which the second
    // run prints.
    EXPECT_TRUE(recorder.reloadMedium) << "nothing reloaded the tray";
    growisofs("/dev/sr1: reloading tray\\n", 0);
    runGrowisofs(recorder, DvdSource::Image);
    EXPECT_FALSE(recorder.reloadMedium);
}

TEST_F(DvdRun, DvdBlankFailsForEveryStatusButZero) {
    RecorderContext ctx{config, states, nullptr};
    Recorder recorder(ctx, job, 1, writer, link, false);
    recorder.medium.mediumName = "DVD-RW";
    growisofs("  1048576/4700372992 ( 0.0%%)\\n", 0);
    runDvdBlank(recorder, "fast");
    std::string blankDir = temp / "spool" + "/.ZEDozadoz/blank";
    EXPECT_EQ(args(), "-Z /dev/sr1 " + blankDir + " -use-the-force-luke\n");
    EXPECT_TRUE(std::filesystem::is_directory(blankDir));
    EXPECT_TRUE(link.has("HINT", "growisofs started"));
    // The total comes from the medium's name set above; a DVD-RW has one layer.
    EXPECT_EQ(recorder.medium.blocksTotal, kDvdBlocks);

    // No output and status 2, so the message can give nothing but the status. The next run does
    // print an error, and its text takes the place of the status.
    growisofs("", 2);
    EXPECT_EQ(zedtest::thrownMessage([&] { runDvdBlank(recorder, "all"); }), "growisofs failed (status 2)");
    // The script records its arguments before it exits, so they can be checked even though the
    // runner threw.
    EXPECT_EQ(args(), "-Z /dev/sr1=/dev/zero -use-the-force-luke\n");
    growisofs(":-( /dev/sr1: media is not recognized as recordable DVD\\n", 1);
    EXPECT_EQ(zedtest::thrownMessage([&] { runDvdBlank(recorder, "all"); }),
              "growisofs [/dev/sr1: media is not recognized as recordable DVD]");
    // The exception leaves the writer in the blanking state; runDvdBlank does not reset it on
    // failure.
    EXPECT_EQ(recorder.state.state.load(), kWriterBlanking);
}

}  // namespace
