// The test read before a verification: readcd reads the first sector into a file of the
// daemon's private directory, never through a link someone left there, and the file is
// gone afterwards, whether the read worked or not. Runs the readcd simulator on a drive of
// a private simulation directory.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "recorder/ImageImport.h"
#include "recorder/Recorder.h"
#include "recorder/WriterState.h"
#include "tests/recorder/EngineTestSupport.h"
#include "tests/support/TempDir.h"
#include "tests/support/Thrown.h"

namespace {

using namespace enginetest;
namespace fs = std::filesystem;

class TestRead : public ::testing::Test {
protected:
    void SetUp() override {
        spool = temp / "spool";
        sim = temp / "sim";
        fs::create_directories(spool);
        fs::create_directories(sim + "/0");
        std::ofstream(sim + "/0/drive") << "address=0,0,0\nnode=/dev/sim0\nvendor=ZEDSIM\nmodel=CD-RW SIM\n"
                                        << "revision=1.00\nwrites=CD-R,CD-RW\nreads=CD\n";
        std::ofstream(sim + "/0/state") << "tray=closed\nmedium=CD-R\nblank=0\nclosed=1\nsessions=0-9\n";
        writeFile(sim + "/0/disc.img", std::string(10 * 2048, 'd'));
        ::setenv("ZEDozadozSimulationDir", sim.c_str(), 1);
        ::setenv("ZEDozadozSimulationSpeed", "100000", 1);
        setBool(config, "simulation", false);
        setString(config, "readcdInternalPath", ZED_BIN_DIR "/readcd-dummy");
        setString(config, "spoolDir", spool);
        setString(config, "logDir", "/tmp");
        writer.devArg = "0,0,0";
        writer.rawDevice = "/dev/sim0";
        writer.speeds[0] = 48;
    }
    std::string sectorFile() const { return spool + "/.ZEDozadoz/CD-0-S0"; }
    std::string commands() const { return readFile(sim + "/0/commands"); }

    zedtest::TempDir temp{"zedtestread"};
    std::string spool, sim;
    Config config;
    WriterStateTable states;
    RecordingLink link;
    JobRequest job;
    WriterRecord writer;
};

TEST_F(TestRead, ReadsTheFirstSectorIntoThePrivateDirectoryAndRemovesIt) {
    RecorderContext ctx{config, states, nullptr};
    Recorder recorder(ctx, job, 0, writer, link, false);
    testRead(recorder);
    EXPECT_NE(commands().find("readcd-dummy\tdev=0,0,0\tspeed=48\tsectors=0-1\tf=" + sectorFile()), std::string::npos)
        << commands();
    EXPECT_FALSE(fs::exists(fs::symlink_status(sectorFile()))) << "the sector is not left behind";

    // A link in the file's place is removed, never written through.
    std::string victim = temp / "victim";
    writeFile(victim, "keep");
    fs::create_symlink(victim, sectorFile());
    testRead(recorder);
    EXPECT_EQ(readFile(victim), "keep");
    EXPECT_FALSE(fs::exists(fs::symlink_status(sectorFile())));
}

TEST_F(TestRead, FailedReadIsReportedAndLeavesNothing) {
    RecorderContext ctx{config, states, nullptr};
    Recorder recorder(ctx, job, 0, writer, link, false);
    std::ofstream(sim + "/0/faults") << "no-medium\n";
    EXPECT_EQ(zedtest::thrownMessage([&] { testRead(recorder); }), "readcd failed");
    EXPECT_FALSE(fs::exists(fs::symlink_status(sectorFile())));

    // Without a known read speed the speed is left out; in simulation nothing is run.
    writer.speeds[0] = 0;
    Recorder noSpeed(ctx, job, 0, writer, link, false);
    testRead(noSpeed);
    EXPECT_NE(commands().find("readcd-dummy\tdev=0,0,0\tsectors=0-1\tf="), std::string::npos) << commands();
    setBool(config, "simulation", true);
    std::string before = commands();
    testRead(noSpeed);
    EXPECT_EQ(commands(), before);
}

}  // namespace
