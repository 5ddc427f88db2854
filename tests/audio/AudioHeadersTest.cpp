// The WAV, MP3 and Ogg Vorbis header readers and the playing time of the listings: files
// made by the real encoders, and hand-built files for the scanning rules and the errors.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <unistd.h>

#include "audio/AudioHeaders.h"
#include "base/Exception.h"
#include "AudioFixtures.h"
#include "tests/support/Thrown.h"

using namespace audiotest;

namespace {

// Checks the WAV, MP3 and Ogg readers and playingTime against two kinds of input: files produced
// by installed encoders, and short byte strings put together here. Each test walks a table of
// rows, writes or encodes a file in its own temporary directory, and compares the parsed fields
// and the seconds, or the exact error text. Error texts are fetched through errorOf, which yields
// "(no error)" when nothing is thrown, so a missing exception shows up as a text mismatch. The
// builders for Ogg data leave out parts of a real stream, and their results are meant to be joined
// and padded by fileOf.
std::string errorOf(const std::function<void()>& f) { return zedtest::thrownMessage(f, "(no error)"); }

TEST(AudioHeaders, EncodedFilesGiveTheirParametersAndPlayingTime) {
    TempDir dir;
    Encoders enc;
    // Rows hold functions instead of finished files, so an encoder runs only when its row is
    // reached. An empty path from make means that no file could be produced.
    struct Row {
        const char* label;
        std::function<std::string()> make;
        AudioKind kind;
        int64_t seconds;
        std::function<void(const std::string& path)> check;
    };
    const Row rows[] = {
        {"CD WAV, 10 s",
         [&] {
             // With sox missing the program name is empty, runTool fails and the row is skipped
             // like the others. The input is sox's null source cut to 10 seconds.
             std::string p = dir / "cd.wav";
             return runTool({enc.sox, "-n", "-r", "44100", "-c", "2", "-b", "16", p, "trim", "0", "10"}) ? p : "";
         },
         AudioKind::WAV, 10,
         [](const std::string& p) {
             WAVInfo w = readWAVHeader(p);
             EXPECT_EQ(w.formatTag, 1);
             EXPECT_EQ(w.channels, 2);
             EXPECT_EQ(w.samplesPerSecond, 44100);
             // 44100 samples times 2 channels times 2 bytes give 176400 bytes per second, and ten
             // seconds of that give the data size 1764000.
             EXPECT_EQ(w.bytesPerSecond, 176400);
             EXPECT_EQ(w.blockAlign, 4);
             EXPECT_EQ(w.dataSize, 1764000u);
             EXPECT_TRUE(w.isCDFormat());
         }},
        {"22.05 kHz mono WAV, 3 s", [&] { return enc.wav(dir / "m22.wav", 22050, 1, 3); }, AudioKind::WAV, 3,
         [](const std::string& p) {
             WAVInfo w = readWAVHeader(p);
             EXPECT_EQ(w.channels, 1);
             EXPECT_EQ(w.samplesPerSecond, 22050);
             EXPECT_EQ(w.bytesPerSecond, 44100);
             // One channel of 16-bit samples takes 2 bytes per sample frame, hence 22050 * 2 =
             // 44100 bytes per second above.
             EXPECT_EQ(w.blockAlign, 2);
             EXPECT_FALSE(w.isCDFormat());
         }},
        {"8-bit stereo 44.1 kHz WAV", [&] { return enc.wav(dir / "u8.wav", 44100, 2, 2, 8); }, AudioKind::WAV, 2,
         [](const std::string& p) { EXPECT_FALSE(readWAVHeader(p).isCDFormat()); }},
        {"MP3 128 kbit/s stereo, 3 s", [&] { return enc.mp3(dir / "a.mp3", enc.wav(dir / "a.wav", 44100, 2, 3), {"-b", "128"}); },
         AudioKind::MP3, 3,
         [](const std::string& p) {
             MP3Info m = readMP3Header(p);
             EXPECT_EQ(m.version, 1);
             EXPECT_EQ(m.layer, 3);
             EXPECT_EQ(m.bitrate, 128);
             // 128 kbit/s is 128000 bits, or 16000 bytes, per second; kilo means 1000 here, not
             // 1024.
             EXPECT_EQ(m.bytesPerSecond, 16000);
             EXPECT_EQ(m.samplesPerSecond, 44100);
             EXPECT_EQ(m.channels, 2);
             // The encoder was given no tags, so the first frame is expected at the very start of
             // the file.
             EXPECT_EQ(m.firstFrameOffset, 0);
             EXPECT_EQ(m.fileSize, fileSize(p));
         }},
        {"MP3 MPEG-2 mono 32 kbit/s, 3 s",
         [&] { return enc.mp3(dir / "b.mp3", enc.wav(dir / "b.wav", 22050, 1, 3), {"-m", "m", "-b", "32"}); },
         AudioKind::MP3, 3,
         [](const std::string& p) {
             MP3Info m = readMP3Header(p);
             // lame writes MPEG-2 frames for a rate of 22050 Hz, so this row covers the other
             // version with real data.
             EXPECT_EQ(m.version, 2);
             EXPECT_EQ(m.layer, 3);
             EXPECT_EQ(m.bitrate, 32);
             EXPECT_EQ(m.samplesPerSecond, 22050);
             EXPECT_EQ(m.channels, 1);
         }},
        {"Ogg stereo, 1 s (small: searched from the identification header)",
         [&] { return enc.ogg(dir / "a.ogg", enc.wav(dir / "c.wav", 44100, 2, 1)); }, AudioKind::OGG, 1,
         [](const std::string& p) {
             OggInfo o = readOggHeader(p);
             // Guards the purpose of the row: the file must stay below 16 KiB, or it would take
             // the same search path as the large one.
             EXPECT_LT(o.fileSize, 16384);
             EXPECT_EQ(o.vorbisVersion, 0);
             EXPECT_EQ(o.channels, 2);
             EXPECT_EQ(o.samplesPerSecond, 44100);
             // One second at 44100 Hz. The count is per channel, so stereo does not double it.
             EXPECT_EQ(o.totalSamples, 44100);
         }},
        {"Ogg mono 22.05 kHz, 12 s (large: only its end is searched)",
         [&] { return enc.ogg(dir / "b.ogg", enc.wav(dir / "d.wav", 22050, 1, 12), {"-q", "8"}); }, AudioKind::OGG, 12,
         [](const std::string& p) {
             OggInfo o = readOggHeader(p);
             // The counterpart of the small file: 12 seconds at the higher quality setting have to
             // exceed 16 KiB, otherwise the search limited to the end of the file would not be
             // exercised.
             EXPECT_GT(o.fileSize, 16384);
             EXPECT_EQ(o.channels, 1);
             EXPECT_EQ(o.samplesPerSecond, 22050);
             EXPECT_EQ(o.totalSamples, 12 * 22050);
         }},
    };
    // Counts the rows that really ran. A missing tool drops only its own rows, and the test is
    // reported as skipped only when not a single file was made.
    int made = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        std::string path = row.make();
        if (path.empty()) continue;  // encoder missing
        ++made;
        // The result is in whole seconds, so the padding an encoder adds does not matter as long
        // as it stays below one second.
        EXPECT_EQ(playingTime(String(path), row.kind), row.seconds);
        row.check(path);
    }
    if (made == 0) GTEST_SKIP() << "sox, lame and oggenc are not installed";
}

TEST(AudioHeaders, WAVHeaderFieldsAndErrors) {
    TempDir dir;
    struct Row {
        const char* label;
        std::string content;
        std::string error;      // "" when the header is read
        bool cdFormat;
        int64_t seconds;
    };
    // The readable rows are bare 44-byte headers with no samples behind them, so the seconds can
    // come only from the data size field. 0xFFFFFFF0 is 4294967280; divided by 176400 this is
    // 24347.9, cut to 24347, and a signed 32-bit size would turn negative. A byte rate of 0 must
    // give 0 seconds and no division.
    const Row rows[] = {
        // Only block align decides the sample size: the bits field says 8 here.
        {"CD parameters, bits field 8", wavHeader(1, 2, 44100, 176400, 4, 8, 176400 * 3), "", true, 3},
        {"4 channels", wavHeader(1, 4, 44100, 352800, 8, 16, 0), "", false, 0},
        {"48 kHz", wavHeader(1, 2, 48000, 192000, 4, 16, 192000), "", false, 1},
        {"0 bytes per second", wavHeader(1, 2, 44100, 0, 4, 16, 176400), "", true, 0},
        {"data size above 2 GiB", wavHeader(1, 2, 44100, 176400, 4, 16, 0xFFFFFFF0u), "", true, 24347},
        {"43 bytes", wavHeader(1, 2, 44100, 176400, 4, 16, 0).substr(0, 43), "is not a WAV", false, 0},
        {"RIFX", "RIFX" + wavHeader(1, 2, 44100, 176400, 4, 16, 0).substr(4), "is not a WAV", false, 0},
        {"no WAVE", wavHeader(1, 2, 44100, 176400, 4, 16, 0).replace(8, 4, "AVI "), "is not a WAV", false, 0},
        {"text file", std::string(100, 'x'), "is not a WAV", false, 0},
        {"empty file", "", "is not a WAV", false, 0},
        {"IEEE float", wavHeader(3, 2, 44100, 352800, 8, 32, 0), "has an invalid format", false, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        std::string path = dir / "t.wav";
        // The same path is reused; writeBytes truncates, so nothing of a longer earlier row is
        // left behind.
        writeBytes(path, row.content);
        if (!row.error.empty()) {
            // Both entry points must report the same text, as playingTime passes the header error
            // on unchanged.
            EXPECT_EQ(errorOf([&] { readWAVHeader(String(path)); }), row.error);
            EXPECT_EQ(errorOf([&] { playingTime(String(path), AudioKind::WAV); }), row.error);
            // The checks below would throw again for this file.
            continue;
        }
        EXPECT_EQ(readWAVHeader(String(path)).isCDFormat(), row.cdFormat);
        EXPECT_EQ(playingTime(String(path), AudioKind::WAV), row.seconds);
    }
    std::string missing = dir / "missing.wav";
    // Only the failure to open names the path; the format errors above come without it.
    EXPECT_EQ(errorOf([&] { readWAVHeader(String(missing)); }), "Cannot open " + missing);
}

TEST(AudioHeaders, MP3FrameScan) {
    TempDir dir;
    const std::string frame128 = bytes({0xFF, 0xFB, 0x90, 0x64});  // MPEG-1 layer 3, 128 kbit/s, 44.1 kHz, joint stereo
    struct Row {
        const char* label;
        std::string content;
        std::string error;
        // In rows with an error these numbers are placeholders, since the loop leaves before it
        // compares them.
        int version, layer, bitrate, rate, channels;
        int64_t offset;
    };
    // The offset column counts the bytes passed over: "ID3abc" gives 6, the four bytes of the MPEG
    // 2.5 row give 4, and the three bytes with the invalid bitrate give 3. The last rows end
    // inside the four header bytes; a sync without a complete header counts as no frame, not as a
    // read error.
    const Row rows[] = {
        {"frame at the start", frame128, "", 1, 3, 128, 44100, 2, 0},
        {"junk before the frame", "ID3abc" + frame128, "", 1, 3, 128, 44100, 2, 6},
        // MPEG 2.5 sync (0xFF 0xE3) is no frame start: the scan goes on behind it.
        {"MPEG 2.5 sync first", bytes({0xFF, 0xE3, 0x10, 0x20}) + frame128, "", 1, 3, 128, 44100, 2, 4},
        {"invalid bitrate index skipped", bytes({0xFF, 0xFB, 0xF4}) + bytes({0xFF, 0xF3, 0x40, 0xC0}), "", 2, 3, 32,
         22050, 1, 3},
        {"MPEG-1 layer 2, 48 kHz", bytes({0xFF, 0xFD, 0xA4, 0x00}), "", 1, 2, 192, 48000, 2, 0},
        {"MPEG-1 layer 1, 32 kHz", bytes({0xFF, 0xFF, 0xE8, 0x80}), "", 1, 1, 448, 32000, 2, 0},
        {"MPEG-2 layer 1", bytes({0xFF, 0xF7, 0xE4, 0x40}), "", 2, 1, 256, 24000, 2, 0},
        {"MPEG-2 layer 2, 16 kHz", bytes({0xFF, 0xF5, 0x18, 0x00}), "", 2, 2, 8, 16000, 2, 0},
        {"free format, reserved rate", bytes({0xFF, 0xFB, 0x0C, 0xC0}), "", 1, 3, 1, -1, 1, 0},
        {"no frame", "just some text, no frame sync at all", "is not a MP3", 0, 0, 0, 0, 0, 0},
        {"only MPEG 2.5 syncs", bytes({0xFF, 0xE3, 0x90, 0x64, 0xFF, 0xE2}), "is not a MP3", 0, 0, 0, 0, 0, 0},
        {"empty file", "", "is not a MP3", 0, 0, 0, 0, 0, 0},
        {"sync at the very end", "abc" + bytes({0xFF}), "is not a MP3", 0, 0, 0, 0, 0, 0},
        {"header cut after 2 bytes", "abc" + bytes({0xFF, 0xFB}), "is not a MP3", 0, 0, 0, 0, 0, 0},
        {"header cut after 3 bytes", bytes({0xFF, 0xFB, 0x90}), "is not a MP3", 0, 0, 0, 0, 0, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        std::string path = dir / "t.mp3";
        writeBytes(path, row.content);
        if (!row.error.empty()) {
            EXPECT_EQ(errorOf([&] { readMP3Header(String(path)); }), row.error);
            continue;
        }
        MP3Info m = readMP3Header(String(path));
        EXPECT_EQ(m.version, row.version);
        EXPECT_EQ(m.layer, row.layer);
        EXPECT_EQ(m.bitrate, row.bitrate);
        // One kbit/s is 1000 / 8 = 125 bytes per second: 128 gives 16000, and the free format row,
        // which reports bitrate 1, gives 125. That keeps the value above zero for a later
        // division.
        EXPECT_EQ(m.bytesPerSecond, row.bitrate * 125);
        // A reserved rate is reported as -1 and does not make the header invalid.
        EXPECT_EQ(m.samplesPerSecond, row.rate);
        EXPECT_EQ(m.channels, row.channels);
        EXPECT_EQ(m.firstFrameOffset, row.offset);
        // The size is that of the whole file, including any junk in front of the first frame.
        EXPECT_EQ(m.fileSize, static_cast<int64_t>(row.content.size()));
    }

    // The playing time comes from the file size: 4 000 000 bytes at 128 kbit/s.
    std::string big = dir / "big.mp3";
    writeBytes(big, frame128);
    // Extends the four-byte file with zeros. Only the first frame is real, which is enough because
    // the rest is not parsed for the playing time.
    ASSERT_EQ(truncate(big.c_str(), 4000000), 0);
    // 4000000 bytes / 16000 bytes per second = 250 seconds.
    EXPECT_EQ(playingTime(String(big), AudioKind::MP3), 250);

    // A file named like an MP3 that holds no frame: the listing drops this error.
    std::string fake = dir / "x.mp3";
    // Zero bytes contain no 0xFF, so the scan runs through all 5000 bytes and has to end with the
    // error.
    writeBytes(fake, std::string(5000, '\0'));
    EXPECT_EQ(errorOf([&] { playingTime(String(fake), AudioKind::MP3); }), "is not a MP3");
    std::string missing = dir / "missing.mp3";
    EXPECT_EQ(errorOf([&] { playingTime(String(missing), AudioKind::MP3); }), "Cannot open " + missing);
}

// The Vorbis identification header: 0x01 "vorbis", version, channels, rate.
std::string idHeader(uint32_t version, int channels, uint32_t rate) {
    // The escape \x01 ends by itself because 'v' is not a hex digit. The last three numbers fill
    // the bitrate fields; what follows them in a real header is left out, so the result is 28
    // bytes long.
    return "\x01vorbis" + le32(version) + std::string(1, static_cast<char>(channels)) + le32(rate) + le32(0) +
           le32(128000) + le32(0);
}
// An Ogg page header with the given type and granule position (segment table omitted).
std::string page(int type, uint64_t granule) {
    // The length 5 is needed to keep the zero byte after "OggS", the structure version; built from
    // the bare literal, the string would stop before it. The twelve 'p' bytes fill the place of
    // serial number, sequence number and checksum, so the checksum is not valid and the reader
    // must not depend on it. One page header is 5 + 1 + 8 + 12 = 26 bytes.
    return std::string("OggS\0", 5) + std::string(1, static_cast<char>(type)) + le64(granule) + std::string(12, 'p');
}
// `head` at the start, `tail` at the end, zero bytes in between, `size` bytes in all.
std::string fileOf(const std::string& head, const std::string& tail, size_t size) {
    // `size` must be at least the length of head and tail together, as the unsigned subtraction
    // would wrap around to a huge count. For a 54-byte head, an empty tail and size 10000 it adds
    // 9946 zeros.
    std::string s = head + std::string(size - head.size() - tail.size(), '\0');
    return s + tail;
}

TEST(AudioHeaders, OggIdentificationAndLength) {
    TempDir dir;
    // A first page (type 2) with position 0, followed by the identification header: 26 + 28 = 54
    // bytes. Rows in which no later page counts therefore expect 0 samples.
    const std::string id = page(2, 0) + idHeader(0, 2, 44100);
    struct Row {
        const char* label;
        std::string content;
        std::string error;
        int64_t totalSamples;
    };
    // Types 2 and 4 mark a first and a last page. In the row with four pages the types are 4, 0,
    // 2, 0, so the last one that counts is the third, with 700, and neither 999 nor the final 3.
    // In the row of 1000000 bytes with only an early page, that page starts at byte 54, far before
    // the last 16384 bytes, which begin at 983616. A page header cut off by the end of the file
    // must leave the earlier 22050 in place.
    const Row rows[] = {
        {"10 000 bytes: searched from the identification header", fileOf(id + page(4, 88200), "", 10000), "", 88200},
        {"1 000 000 bytes: a page outside the last 16 KiB is not seen", fileOf(id + page(4, 88200), "", 1000000), "", 0},
        {"1 000 000 bytes: the page in the last 16 KiB", fileOf(id + page(4, 1), page(4, 441000), 1000000), "", 441000},
        {"the last first/last page wins, others do not count",
         fileOf(id, page(4, 500) + page(0, 999) + page(2, 700) + page(0, 3), 20000), "", 700},
        {"page right after an 'O'", fileOf(id, "O" + page(4, 132300), 9000), "", 132300},
        {"page header cut by the end", fileOf(id + page(4, 22050), std::string("OggS\0\x04\x01\x02", 8), 5000), "",
         22050},
        {"capture pattern of another structure version", id + "OggS\x01\x04" + le64(5) + "xxxx", "", 0},
        {"version 1", page(2, 0) + idHeader(1, 2, 44100) + page(4, 10), "unknown vorbis_version 1", 0},
        {"no 0x01 before vorbis", "OggS\0\x02" + std::string("\x02vorbis") + le32(0) + "\x02" + le32(44100),
         "no Vorbis identification header", 0},
        {"not an Ogg at all", std::string(3000, 'v'), "no Vorbis identification header", 0},
        {"identification header cut short", page(2, 0) + "\x01vorbis" + le32(0) + "\x02\x44\xAC",
         "Unexpected end of input stream", 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        std::string path = dir / "t.ogg";
        writeBytes(path, row.content);
        if (!row.error.empty()) {
            EXPECT_EQ(errorOf([&] { readOggHeader(String(path)); }), row.error);
            continue;
        }
        OggInfo o = readOggHeader(String(path));
        EXPECT_EQ(o.vorbisVersion, 0);
        // Constant here because each row that can be read starts with the same identification
        // header; only the sample count differs.
        EXPECT_EQ(o.channels, 2);
        EXPECT_EQ(o.samplesPerSecond, 44100);
        EXPECT_EQ(o.fileSize, static_cast<int64_t>(row.content.size()));
        EXPECT_EQ(o.totalSamples, row.totalSamples);
        // Integer division on both sides: 132300 samples give 3 seconds, while 22050 and 700 give
        // 0.
        EXPECT_EQ(playingTime(String(path), AudioKind::OGG), row.totalSamples / 44100);
    }

    // A rate of 0 gives the playing time 0 instead of a division by zero.
    std::string zero = dir / "zero.ogg";
    // The page still carries 1000 samples, so the zero result below comes from the rate and not
    // from an empty length.
    writeBytes(zero, page(2, 0) + idHeader(0, 1, 0) + page(4, 1000));
    EXPECT_EQ(playingTime(String(zero), AudioKind::OGG), 0);
    std::string missing = dir / "missing.ogg";
    EXPECT_EQ(errorOf([&] { readOggHeader(String(missing)); }), "Cannot open " + missing);
}

}  // namespace
