// The listing, set, recording and project commands through the real daemon: a client
// greets, sends command lines and reads the replies, with files in the private root's
// export and projects directories and the simulated recorders detected at start-up.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "tests/support/ProtocolClientTest.h"

using namespace zedtest;
namespace fs = std::filesystem;

namespace {

// The size stat reports for a path (directories included), in decimal.
std::string sizeOf(const std::string& path) {
    // stat follows symbolic links, so a link would report its target's size. A failed call returns
    // "?", which no decimal size in a reply can match, so the comparison fails visibly instead of
    // the helper throwing.
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return "?";
    return std::to_string(st.st_size);
}

// Gives the tests below a started daemon with one client. Each test calls start() first, then
// creates its files, so replies must reflect the disk at the time of the command. State set by one
// command, such as the protocol level or the user, carries over to later run() and ask() calls in
// the same test.
class CommandGroupsIT : public ProtocolClientTest {
protected:
    // A file below the export directory.
    void exportFile(const std::string& name, const std::string& content) {
        root_->writeFile("export/" + name, content);
    }
};

// The treeSizeKB figure is the file count written directly in front of 1000000000 plus the
// kilobytes. For tree that is 4 files and 1 + 2 + 1 + 2 = 6 KB, giving "4" followed by
// "1000000006".
TEST_F(CommandGroupsIT, StatOfFilesAndDirectories) {
    start();
    exportFile("two/one", "x");
    // One byte over 1 KB, so the expected total of 3 for this directory holds only if each file is
    // rounded up: 1 byte counts as 1 KB and 1025 bytes as 2 KB.
    exportFile("two/kilo", std::string(1025, 'k'));
    exportFile("tree/a/b", "1");
    exportFile("tree/c", std::string(2048, 'c'));
    exportFile("nested/1/2/3/4/5/6/7/8/nine", "counted");  // nine levels below
    // One level deeper than the file before it. The expected count of 1 for nested pins the depth
    // limit between these two.
    exportFile("nested/1/2/3/4/5/6/7/8/9/ten", "not counted");
    exportFile("x.mp3", "no frame in here at all");
    exportFile("plain.txt", "12345");
    fs::create_directory_symlink(root_->exportDir + "/two", root_->exportDir + "/tree/link");
    // Directory sizes depend on the file system and can change as entries are added, so they are
    // measured here, after the whole tree exists, rather than written as constants.
    auto dirSize = [&](const std::string& name) { return sizeOf(root_->exportDir + "/" + name); };
    run({
        // Two files of 1 and 2 KB: count 2, then 1000000000 + 3.
        {"stat two", {"HINT d " + dirSize("two") + " treeSizeKB 21000000003", "OK "}},
        // Links are followed: b (1 KB), c (2 KB), and one + kilo through the link.
        {"stat tree/", {"HINT d " + dirSize("tree") + " treeSizeKB 41000000006", "OK "}},
        {"stat nested", {"HINT d " + dirSize("nested") + " treeSizeKB 11000000001", "OK "}},
        {"stat plain.txt", {"HINT f 5", "OK "}},
        {"stat /two/one", {"HINT f 1", "OK "}},
        {"stat x.mp3", {"HINT f 23", "OK "}},  // not an MP3 after all: no audio suffix
        {"stat two/../../x", {"ERR file name contains /../"}},
        {"stat ..", {"ERR file name contains /../"}},
        {"stat missing", {"ERR The file missing does not exist on the server"}},
        {"stat", {"ERR error in command"}},
        {"stat a b", {"ERR error in command"}},
    });
}

// The expected seconds come from the lengths given to sox; the byte sizes are read back from the
// finished files because encoder output is not predictable to the byte.
TEST_F(CommandGroupsIT, AudioFilesShowTheirPlayingTime) {
    start();
    const std::string wav = root_->exportDir + "/track.WAV";
    // The null input -n with trim 0 10 yields ten seconds of silence. At 44100 samples, 2 channels
    // and 2 bytes each, that is 176400 bytes per second. The upper-case suffix also checks that
    // the type is recognised regardless of case.
    RunResult made = runProgram(*root_, {"/usr/bin/sox", "-n", "-r", "44100", "-c", "2", "-b", "16", wav, "trim", "0", "10"});
    ASSERT_EQ(made.exitStatus, 0) << made.errors;
    made = runProgram(*root_, {"/usr/bin/sox", "-n", "-r", "44100", "-c", "2", root_->exportDir + "/song.ogg", "trim", "0", "3"});
    ASSERT_EQ(made.exitStatus, 0) << made.errors;
    // 128 kbit/s: 16000 bytes per second.
    made = runProgram(*root_, {"/usr/bin/lame", "--quiet", "-b", "128", wav, root_->exportDir + "/tune.mp3"});
    // The MP3 is encoded from the WAV, so it must report the same 10 seconds, from a size of
    // roughly 160000 bytes.
    ASSERT_EQ(made.exitStatus, 0) << made.errors;
    std::string wavSize = std::to_string(fs::file_size(wav));
    std::string oggSize = std::to_string(fs::file_size(root_->exportDir + "/song.ogg"));
    std::string mp3Size = std::to_string(fs::file_size(root_->exportDir + "/tune.mp3"));
    run({
        {"stat track.WAV", {"HINT f " + wavSize + " WAV 10", "OK "}},
        {"stat song.ogg", {"HINT f " + oggSize + " OGG 3", "OK "}},
        {"stat tune.mp3", {"HINT f " + mp3Size + " MP3 10", "OK "}},
    });
    Lines listed = ask("list");
    Lines expected = {"HINT f " + oggSize + " song.ogg OGG 3", "HINT f " + wavSize + " track.WAV WAV 10",
                      "HINT f " + mp3Size + " tune.mp3 MP3 10", "OK list done"};
    // A directory scan has no guaranteed order, so both sides are sorted before they are compared.
    std::sort(listed.begin(), listed.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listed, expected);
}

TEST_F(CommandGroupsIT, ListShowsEntriesWithEncodedNames) {
    start();
    exportFile("dir/a b.txt", "abc");
    exportFile("dir/100%", "");
    exportFile("dir/sub/deeper", "12");
    exportFile("dir/x.mp3", "nothing");
    // The target does not exist, so the link has no size or type to report; the expected listing
    // leaves it out.
    fs::create_symlink(root_->exportDir + "/nowhere", root_->exportDir + "/dir/dangling");
    Lines listed = ask("list dir");
    // back() and pop_back() are undefined on an empty vector, so an empty reply must stop the test
    // here.
    ASSERT_FALSE(listed.empty());
    EXPECT_EQ(listed.back(), "OK list done");
    listed.pop_back();
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (Lines{"HINT d " + sizeOf(root_->exportDir + "/dir/sub") + " sub", "HINT f 0 100%25", "HINT f 3 a%20b.txt",
                             "HINT f 7 x.mp3"}));
    // The order matters: setProtocol 4 switches the connection to decoding escapes, after which
    // the same "di%72/sub" is read as "dir/sub" and succeeds.
    run({
        {"list dir/sub", {"HINT f 2 deeper", "OK list done"}},
        {"list di%72/sub", {"ERR not a directory"}},  // protocol 1: "%72" is no escape
        {"setProtocol 4", {"OK "}},
        {"list di%72/sub", {"HINT f 2 deeper", "OK list done"}},
        {"list dir/a%20b.txt", {"ERR not a directory"}},
        {"list missing", {"ERR not a directory"}},
        {"list dir/../..", {"ERR file name contains /../"}},
        {"list a b", {"ERR error in command"}},
    });
    EXPECT_EQ(ask("list"), (Lines{"HINT d " + sizeOf(root_->exportDir + "/dir") + " dir", "OK list done"}));
}

TEST_F(CommandGroupsIT, ListWritersNamesTheSimulatedRecorders) {
    start();
    Lines writers = ask("listWriters");
    // Two recorders plus the closing OK. The assertion also keeps the indexing below in range.
    ASSERT_EQ(writers.size(), 3u);
    EXPECT_EQ(writers.back(), "OK ");
    for (size_t i = 0; i < 2; ++i) {
        const std::string& w = writers[i];
        ASSERT_TRUE(w.starts_with("HINT " + std::to_string(i + 1) + " ")) << w;
        // The text after the number may have at most 27 characters, so a whole line is at most 7 +
        // 27 = 34.
        EXPECT_LE(w.size(), std::string("HINT 1 ").size() + 27) << w;
    }
}

// Covers both sides of the limits, such as 10 copies accepted but 0 and 11 refused, and shows that
// command names ignore case and that setWriter tolerates extra words.
TEST_F(CommandGroupsIT, SetCommandsAnswerWithTheirTexts) {
    start();
    run({
        {"setSpeed 52", {"OK "}},
        {"setSpeed", {"ERR missing or invalid argument"}},
        {"setSpeed 8x", {"ERR missing or invalid argument"}},
        {"setCopies 0", {"ERR missing or invalid argument"}},
        {"setCopies 11", {"ERR missing or invalid argument"}},
        {"setCopies 10", {"OK "}},
        {"setMedium", {"ERR setMedium [CD-R | CD-RW | DVD-RW | DVD-R | DVD+RW | DVD+R | DVD+R%20DL]"}},
        {"setMedium CD-R", {"OK "}},
        {"setMedium DVD+R", {"OK "}},  // the simulated DVD writer writes it
        {"setMedium DVD-RAM", {"ERR No DVD-RAM writer available!"}},
        {"setMedium R", {"ERR No R writer available!"}},  // a piece of a name is no name
        {"setVerify", {"OK "}},
        {"setOverburn", {"OK "}},
        {"setAcceptKey", {"ERR setAcceptKey <key>"}},
        {"setVolumeID", {"ERR setVolumeID <ID>"}},
        {"setWriteProtection a b", {"ERR setWriteProtection <key>"}},
        {"setBootImage", {"ERR setBootImage <filename>"}},
        {"setBootImage ../boot.img", {"ERR file name contains /../"}},
        {"setProjectInfo a b c", {"ERR setProjectInfo <from> <to> <label> <contents>"}},
        {"setProjectInfo a b c d", {"OK "}},
        {"SETDAO", {"OK "}},
        {"setJoliet on", {"ERR error in command"}},
        {"setWriter 2 extra words", {"OK "}},
    });
}

TEST_F(CommandGroupsIT, SetCommandsFollowTheConfiguration) {
    // With these overrides setVerify is refused, though it succeeds under the default
    // configuration. Protocol 4 is set first so that "%20" in the medium name is decoded; the
    // reply then shows the space as an underscore.
    start({{"DVDSupport", "off"}, {"verify", "0"}});
    run({
        {"setProtocol 4", {"OK "}},
        {"setmedium DVD+R%20DL", {"ERR DVD+R_DL support disabled!"}},
        {"setMedium CD-RW", {"OK "}},
        {"setVerify", {"ERR not supported"}},
    });
}

TEST_F(CommandGroupsIT, RecordingCommandsCheckTheirRequirements) {
    start({{"importImageSupport", "off"}, {"copySupport", "off"}});
    // burnCopy with an extra word gets the syntax error, not the "not supported" reply, so
    // arguments are checked before the setting. The closing noop shows that the connection still
    // works after the refusals.
    run({
        {"burnSession", {"ERR no open session"}},
        {"burnSession multi offline", {"ERR no open session"}},
        {"createImage", {"ERR no open session"}},
        {"readImage", {"ERR error in command"}},
        {"burnCopy extra", {"ERR error in command"}},
        // Blanking needs no session; a text without a blank type is refused at once.
        {"blank", {"ERR unknown blank type: all, fast or session expected"}},
        // Copying is switched off here: refused before any drive is reserved.
        {"burnCopy", {"ERR not supported"}},
        {"noop", {"OK "}},
    });
}

// Before system and user are sent, listProjects looks in a directory called "unknown", which does
// not exist here. Afterwards the directory name is built from system, user and host, giving
// "Linux-ann-host".
TEST_F(CommandGroupsIT, ProjectsOfAnAnonymousConnection) {
    start();
    run({
        {"saveProject p", {"ERR Not logged in."}},
        {"loadProject p", {"ERR Not logged in."}},
        {"listProjects", {"ERR Cannot open the directory " + root_->projectsDir + "/unknown"}},
        {"system Linux", {"OK "}},
        {"user ann host", {"OK "}},
    });
    root_->writeFile("projects/Linux-ann-host/holiday photos", "add a b\n");
    Lines listed = ask("listProjects");
    ASSERT_EQ(listed.size(), 2u);
    // Only the start of the line is compared, as the rest is not fixed by this test. The space in
    // the file name must arrive as "%20" to keep the fields separable.
    EXPECT_TRUE(listed[0].starts_with("HINT holiday%20photos 0 0 0 ")) << listed[0];
    EXPECT_EQ(listed[1], "OK ");
}

}  // namespace
