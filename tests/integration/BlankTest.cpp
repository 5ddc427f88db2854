// Blanking through the protocol with a simulated recorder: a written CD-RW becomes
// blank (its disc image empty), what cannot be blanked is refused, and a burn that asks
// for blanking first blanks a written CD-RW and then writes it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tests/integration/SessionClient.h"

namespace {

using sessiontest::has;
using sessiontest::joined;
using sessiontest::Client;
namespace fs = std::filesystem;

// A CD-RW written up to block 999 and closed; the disc image holds those blocks.
const char* const kWrittenCDRW = "tray=closed\nmedium=CD-RW\nblank=0\nclosed=1\nsessions=0-999\n";
const char* const kBlankCDR = "tray=closed\nmedium=CD-R\nblank=1\nclosed=0\n";

class Blank : public sessiontest::DaemonTest {
protected:
    // One simulated CD writer (reached by its disc image) holding the medium `state`.
    void startWith(const std::string& state) {
        zedtest::PrivateRoot& root = prepare();
        dir_ = root.simulationDir + "/0";
        fs::create_directories(dir_);
        std::ofstream(dir_ + "/drive") << "address=" << image() << "\nnode=/dev/scd0\nvendor=ZEDSIM\nmodel=CD-RW SIM-0"
                                       << "\nrevision=1.00\nwrites=CD-R,CD-RW\nreads=CD\nburnfree=1\n";
        insert(state);
        std::ofstream(dir_ + "/faults").flush();
        std::ofstream(dir_ + "/commands").flush();
        std::map<std::string, std::string> config = {
            {"ejectOnReservation", "off"}, {"ejectOnDone", "off"}, {"devices", image() + "(/dev/scd0)"}};
        root.writeConfig(config);
        root.extraEnvironment["ZEDozadozSimulationSpeed"] = "400";
        start();
    }
    // A medium in the drive: its state, and for a written one the blocks it holds.
    void insert(const std::string& state) {
        std::ofstream(dir_ + "/state") << state;
        std::ofstream(image()) << std::string(state.find("blank=0") != std::string::npos ? 1000 * 2048 : 0, 'x');
    }
    std::string image() const { return dir_ + "/disc.img"; }
    std::string state() const { return sessiontest::readFile(dir_ + "/state"); }
    std::string commands() const { return sessiontest::readFile(dir_ + "/commands"); }
    std::vector<std::string> run(Client& c, const std::string& command) {
        c.send(command);
        return c.readUntilFinal(120000);
    }

    std::string dir_;
};

TEST_F(Blank, WrittenCDRWBecomesBlank) {
    startWith(kWrittenCDRW);
    auto c = connect();
    ASSERT_EQ(c->final("setShowCdrecord").substr(0, 2), "OK");
    for (const char* type : {"fast", "all"}) {
        SCOPED_TRACE(type);
        insert(kWrittenCDRW);
        std::vector<std::string> lines = run(*c, std::string("blank ") + type);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), "OK cdrecord success") << joined(lines);
        for (const char* line : {"HINT writer reserved", "HINT cdrecord started", "HINT percentDone 100.000000"})
            EXPECT_TRUE(has(lines, line)) << line << "\n" << joined(lines);
        EXPECT_TRUE(has(lines, "CDRECORD Blanking")) << joined(lines);
        EXPECT_NE(commands().find(std::string("blank=") + type), std::string::npos) << commands();
        EXPECT_NE(state().find("blank=1"), std::string::npos) << state();
        EXPECT_EQ(fs::file_size(image()), 0u);
        // The recorder is free again: a second blank of the now blank disc works too.
        EXPECT_EQ(run(*c, "blank fast").back(), "OK cdrecord success");
    }
}

TEST_F(Blank, WhatCannotBeBlankedIsRefused) {
    startWith(kBlankCDR);
    auto c = connect();
    // No known type: refused before a recorder is taken (cdrecord would only show help).
    for (const char* command : {"blank", "blank help", "blank fastest"}) {
        std::vector<std::string> lines = run(*c, command);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), "ERR unknown blank type: all, fast or session expected") << command;
        EXPECT_FALSE(has(lines, "writer reserved")) << joined(lines);
    }
    // A CD-R: refused before cdrecord is asked to blank it.
    std::vector<std::string> lines = run(*c, "blank all");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "ERR CD-R cannot be blanked") << joined(lines);
    EXPECT_EQ(commands().find("blank="), std::string::npos) << commands();
    // The recorder was freed: the next refusal comes from the medium again, not a wait.
    EXPECT_EQ(run(*c, "blank fast").back(), "ERR CD-R cannot be blanked");
}

TEST_F(Blank, BurnWithBlankFirstBlanksAWrittenCDRWAndWritesIt) {
    startWith(kWrittenCDRW);
    auto c = connect();
    ASSERT_EQ(c->final("newSession"), "OK ");
    std::string bytes = sessiontest::patternBytes(5000, 3);
    ASSERT_EQ(c->final("putFile a.bin " + std::to_string(bytes.size()) + " 644 1700000000", bytes), "OK file stored");
    ASSERT_EQ(c->final("setBlankTOC").substr(0, 2), "OK");
    std::vector<std::string> lines = run(*c, "burnSession");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "OK cdrecord success") << joined(lines);
    auto at = [&](const std::string& text) {
        return std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
    };
    EXPECT_LT(at("HINT blanking TOC"), at("HINT percentDone 100.000000")) << joined(lines);
    EXPECT_LT(at("HINT percentDone 100.000000"), at("HINT Track 01:")) << joined(lines);
    std::string log = commands();
    size_t blank = log.find("blank=fast"), write = log.find("-data");
    ASSERT_NE(blank, std::string::npos) << log;
    EXPECT_LT(blank, write) << log;
    // The disc now holds the new session only.
    EXPECT_NE(state().find("blank=0"), std::string::npos) << state();
    std::string listing;
    {
        FILE* p = ::popen(("isoinfo -R -f -i '" + image() + "'").c_str(), "r");
        ASSERT_NE(p, nullptr);
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) listing.append(buf, n);
        ::pclose(p);
    }
    EXPECT_NE(listing.find("/a.bin"), std::string::npos) << listing;
}

}  // namespace
