// The converters behind a session's audio tracks: uploads in pieces become CD-format
// track files, through the converter factory the session uses.
#include <gtest/gtest.h>

#include "../spool/SpoolFixture.h"
#include "AudioFixtures.h"
#include "audio/AudioHeaders.h"
#include "audio/AudioToWAV.h"
#include "config/ConfigItem.h"

using spooltest::SpoolTest;

namespace {

class SessionAudioTest : public SpoolTest {
protected:
    void SetUp() override {
        SpoolTest::SetUp();
        for (auto [key, value] : {std::pair<const char*, std::string>{"logDir", "/tmp"}, {"debug", ""},
                                  {"soxPath", audiotest::findProgram("sox")},
                                  {"mpg123Path", audiotest::findProgram("mpg123")},
                                  {"mpg123Args", "-q -r 44100 -s --stereo -"},
                                  {"ogg123Path", audiotest::findProgram("ogg123")}}) {
            if (theConfig.findItem(key) < 0) theConfig.registerItem(ConfigItem(key, String(value)));
        }
        registerAudioConverters();
    }
    void TearDown() override {
        setAudioConverterFactory({});
        SpoolTest::TearDown();
    }
};

TEST_F(SessionAudioTest, UploadedTracksAreStoredAsCDAudio) {
    audiotest::Encoders enc;
    if (enc.sox.empty() || enc.lame.empty() || audiotest::findProgram("mpg123").empty())
        GTEST_SKIP() << "sox, lame or mpg123 is not installed";
    std::string mp3 = enc.mp3(root + "/a.mp3", enc.wav(root + "/a.wav", 44100, 2, 1), {"-b", "128"});
    std::string wav = enc.wav(root + "/m.wav", 22050, 1, 1);
    ASSERT_FALSE(mp3.empty());
    ASSERT_FALSE(wav.empty());

    EXPECT_EQ(makeAudioConverter(String("iso")), nullptr);
    Store store(settings());
    {
        auto s = open(store, "bob", "cd");
        struct Upload {
            const char* type;
            std::string path;
        };
        for (const Upload& up : {Upload{"mp3", mp3}, Upload{"wav", wav}}) {
            SCOPED_TRACE(up.type);
            s->newTrack(String(up.type), false);
            // Two upload pieces, the second as "putTrack continue" sends it.
            std::string bytes = audiotest::readBytes(up.path);
            size_t half = bytes.size() / 2;
            auto first = spooltest::streamOf(bytes.substr(0, half) + "next");
            s->putTrack(*first, static_cast<int64_t>(half));
            EXPECT_EQ(spooltest::rest(*first), "next");
            auto second = spooltest::streamOf(bytes.substr(half));
            s->putTrack(*second, static_cast<int64_t>(bytes.size() - half));
        }
        s->newTrack(String("iso"), false);  // closes the last audio track
        for (const char* name : {"track001.wav", "track002.wav"}) {
            SCOPED_TRACE(name);
            std::string track = spool + "/bob-cd/" + name;
            WAVInfo w = readWAVHeader(String(track));
            EXPECT_TRUE(w.isCDFormat());
            EXPECT_EQ(static_cast<int64_t>(w.dataSize) + 44, audiotest::fileSize(track));
            EXPECT_NEAR(static_cast<double>(w.dataSize), 176400.0, 17640.0);
            EXPECT_EQ(playingTime(String(track), AudioKind::WAV), 1);
        }
    }
}

}  // namespace
