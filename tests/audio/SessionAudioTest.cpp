// The converters behind a session's audio tracks: uploads in pieces become CD-format
// track files, through the converter factory the session uses.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "../spool/SpoolFixture.h"
#include "AudioFixtures.h"
#include "audio/AudioHeaders.h"
#include "audio/AudioToWAV.h"
#include "base/Exception.h"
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

namespace {

// A decoder that takes the whole upload and then fails must not leave a track whose header
// claims a complete conversion: the track goes, its number is given back, and the error
// names it (it reaches the client with the command that closed the track).
TEST_F(SessionAudioTest, FailingDecoderTakesItsTrackOut) {
    struct Row {
        const char* label;
        const char* script;
        const char* error;
    };
    const Row rows[] = {
        {"exits with an error", "cat >/dev/null\nprintf 'abcdefgh'\necho 'sox FAIL formats: broken' >&2\nexit 2\n",
         "track001.wav: cannot decode the track: sox FAIL formats: broken"},
        {"killed", "cat >/dev/null\nprintf 'abcdefgh'\nkill -9 $$\n", "track001.wav: cannot decode the track"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        std::string script = root + "/decoder";
        audiotest::writeBytes(script, std::string("#!/bin/sh\n") + row.script);
        ASSERT_EQ(chmod(script.c_str(), 0700), 0);
        Config config;
        config.registerItem(ConfigItem("soxPath", String(script)));
        config.registerItem(ConfigItem("logDir", String("/tmp")));
        setAudioConverterFactory([&](const String&) -> std::unique_ptr<AudioConverter> {
            auto converter = std::make_unique<WAVToWAV>(config);
            converter->checkInputStart();
            return converter;
        });
        Store store(settings());
        auto s = open(store, "bob", row.label[0] == 'e' ? "one" : "two");
        ASSERT_EQ(s->newTrack(String("wav"), false), 1);
        std::string upload = audiotest::wavHeader(1, 2, 44100, 176400, 4, 16, 4000) + std::string(4000, '\x01');
        auto in = spooltest::streamOf(upload + "next");
        s->putTrack(*in, static_cast<int64_t>(upload.size()));
        EXPECT_EQ(spooltest::rest(*in), "next");
        std::string error;
        try {
            s->newTrack(String("iso"), false);
        } catch (const Exception& e) {
            error = e.getMessage().str();
        }
        EXPECT_EQ(error, row.error);
        EXPECT_FALSE(audiotest::fileSize(s->getDir().str() + "/track001.wav") >= 0);
        EXPECT_EQ(s->newTrack(String("iso"), false), 1) << "the number is given back";
    }
}

}  // namespace
