// A full disk: the spool on a tiny file system (or within a small spool limit, which
// needs no mount), where an upload that cannot get room ends with "out of disk space",
// the least recently used stored sessions go first, and the connection stays in step;
// and a full log disk, which costs log lines but never the service.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/integration/SessionClient.h"
#include "tests/support/SmallFileSystem.h"

namespace {

using sessiontest::Client;
using sessiontest::patternBytes;
using sessiontest::readFile;
using sessiontest::waitFor;
namespace fs = std::filesystem;

constexpr size_t MiB = 1u << 20;

class DiskFull : public sessiontest::DaemonTest {
protected:
    void TearDown() override {
        sessiontest::DaemonTest::TearDown();
        daemon_.reset();
        for (const std::string& dir : mounted_) zedtest::unmountSmallFileSystem(dir);
    }
    // Mounts a tmpfs of `bytes` over `dir`; false (the test skips) where that is not
    // possible.
    bool mountSmall(const std::string& dir, size_t bytes) {
        std::string why = zedtest::mountSmallFileSystem(dir, bytes);
        if (!why.empty()) {
            std::cout << "[  SKIPPED ] no small file system: " << why << "\n";
            return false;
        }
        mounted_.push_back(dir);
        return true;
    }
    void addUser() {
        zedtest::RunResult r = zedtest::runProgram(*root_, {zedtest::binDir() + "/VLXuseradd", "bob"}, "secret\n");
        ASSERT_EQ(r.exitStatus, 0) << r.output << r.errors;
    }
    std::unique_ptr<Client> loggedIn() {
        auto c = connect();
        EXPECT_EQ(c->final("setProtocol 4"), "OK ");
        EXPECT_EQ(c->final("login bob secret"), "OK LOGIN completed");
        return c;
    }
    // A stored session `name` holding one file of `bytes`, its directory dated `age`
    // seconds back.
    void storeSession(const std::string& name, size_t bytes, int age) {
        auto c = loggedIn();
        ASSERT_EQ(c->lines("openSession " + name).back(), "OK ");
        ASSERT_EQ(c->final("putFile f.bin " + std::to_string(bytes) + " 644 1700000000", patternBytes(bytes, 2)),
                  "OK file stored");
        ASSERT_EQ(c->final("closeSession"), "OK ");
        c->send("quit");
        c->readUntilFinal();
        std::string dir = sessionDir("bob-" + name);
        struct utimbuf times;
        times.actime = times.modtime = time(nullptr) - age;
        ASSERT_EQ(::utime(dir.c_str(), &times), 0);
    }

    // The common course: two stored sessions, an upload that needs the room of the older
    // one, then one that cannot get room at all.
    void fillTheSpool(bool realDisk) {
        addUser();
        start();
        storeSession("old1", 5 * MiB, 300);
        storeSession("old2", 5 * MiB, 200);
        auto c = loggedIn();
        ASSERT_EQ(c->lines("openSession new").back(), "OK ");
        // Room for 8 MiB means removing the least recently used session only.
        ASSERT_EQ(c->final("putFile a.bin " + std::to_string(8 * MiB) + " 644 1700000000", patternBytes(8 * MiB, 3)),
                  "OK file stored");
        EXPECT_FALSE(fs::exists(sessionDir("bob-old1")));
        EXPECT_TRUE(fs::exists(sessionDir("bob-old2") + "/ZEDozadoz.info"));
        EXPECT_TRUE(root_->waitForLog("remove(" + sessionDir("bob-old1") + ")... done"));

        // 20 MiB never fit: the other stored session goes too, then the upload fails; the
        // rest of the announced bytes is read, so the next command is answered.
        EXPECT_EQ(c->final("putFile b.bin " + std::to_string(20 * MiB) + " 644 1700000000", patternBytes(20 * MiB, 4)),
                  "ERR out of disk space");
        EXPECT_FALSE(fs::exists(sessionDir("bob-old2")));
        EXPECT_EQ(c->lines("getSessionInfo new").back(), "OK ");
        EXPECT_EQ(c->final("noop"), "OK ");
        // The data acknowledged before is untouched.
        EXPECT_EQ(readFile(sessionDir("bob-new") + "/track001/a.bin"), patternBytes(8 * MiB, 3));
        // Removing the cut file gives the room back for a small upload.
        EXPECT_EQ(c->final("remove b.bin"), "OK file removed");
        // On a real disk that gives the room back (the spool limit counts what a session
        // received until the session goes).
        if (realDisk) {
            EXPECT_EQ(c->final("putFile c.txt 5 644 1700000000", "small"), "OK file stored");
        }
        // Everything else still works: another client, a web page.
        auto other = connect();
        EXPECT_EQ(other->final("noop"), "OK ");
        std::string page = zedtest::httpGet(root_->port, "/");
        EXPECT_EQ(page.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << page.substr(0, 200);
        c->send("quit");
        c->readUntilFinal();
    }

    std::vector<std::string> mounted_;
};

// The spool's own limit (no mount needed): the same rules as a full disk.
TEST_F(DiskFull, SpoolLimitFreesOldSessionsThenRefusesTheUpload) {
    prepare({{"maxMBytesInSpoolDir", "16"}});
    fillTheSpool(false);
}

// A spool file system of 16 MiB: the write itself runs out of room.
TEST_F(DiskFull, SmallSpoolFileSystemFreesOldSessionsThenRefusesTheUpload) {
    zedtest::PrivateRoot& root = prepare({{"reservedMBytes", "1"}});
    if (!mountSmall(root.spoolDir, 16 * MiB)) GTEST_SKIP() << "cannot mount a small file system here";
    fillTheSpool(true);
}

// The log directory on a tiny file system that fills up: connections, pages and uploads
// go on; the accounting files keep whole lines; once there is room again the log goes on.
TEST_F(DiskFull, FullLogDiskNeverStopsTheService) {
    zedtest::PrivateRoot& root = prepare();
    if (!mountSmall(root.logDir, 256 * 1024)) GTEST_SKIP() << "cannot mount a small file system here";
    addUser();
    // Earlier records that leave room for a part of one more line only: the file system
    // takes whole pages, so the last one has room left until its end.
    std::string earlier;
    const std::string record = "20240101 10:00:00 alice                00:00:05          0\n";
    ASSERT_EQ(record.size(), 59u);
    while (earlier.size() + record.size() < 4096 - 20) earlier += record;
    root.writeFile("log/connects", earlier);
    start();
    const std::string filler = root.logDir + "/filler";
    zedtest::fillFileSystem(filler);
    for (int i = 0; i < 40; ++i) {
        auto c = loggedIn();
        ASSERT_TRUE(c->connected()) << i;
        ASSERT_EQ(c->lines("openSession s" + std::to_string(i % 3)).back(), "OK ") << i;
        ASSERT_EQ(c->final("putFile f" + std::to_string(i) + " 4 644 1700000000", "data"), "OK file stored") << i;
        std::string page = zedtest::httpGet(root.port, "/");
        ASSERT_EQ(page.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << i << page.substr(0, 200);
        c->send("quit");
        c->readUntilFinal();
        // Whatever the log freed meanwhile is filled again.
        zedtest::fillFileSystem(filler);
    }
    // Room again: the log and the connection log take lines once more.
    fs::remove(filler);
    const std::string before = readFile(root.logDir + "/connects");
    const size_t logBefore = root.readLog().size();
    {
        auto c = loggedIn();
        c->send("quit");
        c->readUntilFinal();
    }
    EXPECT_TRUE(waitFor([&] { return readFile(root.logDir + "/connects").size() > before.size(); }));
    EXPECT_TRUE(waitFor([&] { return root.readLog().find(" accepted\n", logBefore) != std::string::npos; }));
    std::string connects = readFile(root.logDir + "/connects");
    ASSERT_FALSE(connects.empty());
    EXPECT_EQ(connects.back(), '\n');
    // Each line is a whole record: date-time (17), user (20), duration (8), bytes (10).
    std::istringstream in(connects);
    for (std::string line; std::getline(in, line);) EXPECT_EQ(line.size() + 1, record.size()) << "<" << line << ">";
}

}  // namespace
