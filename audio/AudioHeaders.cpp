#include "audio/AudioHeaders.h"

#include <cstdio>
#include <memory>
#include <string_view>
#include <sys/stat.h>

#include "base/Exception.h"
#include "base/Streams.h"

namespace {

struct FileCloser {
    void operator()(FILE* f) const { fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

File openOrThrow(const String& path) {
    File f(fopen(path.cStr(), "rbe"));
    if (!f) throw Exception(emptyString + "Cannot open " + path);
    return f;
}

int64_t fileSizeOf(FILE* f) {
    struct stat st;
    if (fstat(fileno(f), &st) != 0) return 0;
    return static_cast<int64_t>(st.st_size);
}

// Little-endian fields assembled byte by byte, so the host's byte order never matters.
int le16(const unsigned char* p) { return p[0] | (p[1] << 8); }
uint32_t le32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// Bitrates in kbit/s by [MPEG-2][layer - 1][index]; index 0 (free format) reads as 1.
constexpr int kBitrates[2][3][15] = {
    {
        {1, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
        {1, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
        {1, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},
    },
    {
        {1, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
        {1, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
        {1, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
    },
};

constexpr int32_t kSampleRates[2][4] = {{44100, 48000, 32000, -1}, {22050, 24000, 16000, -1}};

int64_t divideOrZero(int64_t dividend, int64_t divisor) { return divisor < 1 ? 0 : dividend / divisor; }

}  // namespace

bool WAVInfo::isCDFormat() const {
    return channels == 2 && blockAlign * 8 / channels == 16 && samplesPerSecond == 44100;
}

WAVInfo readWAVHeader(const String& path) {
    File f = openOrThrow(path);
    unsigned char h[44];
    size_t got = fread(h, 1, sizeof h, f.get());
    std::string_view bytes(reinterpret_cast<const char*>(h), got);
    if (got < sizeof h || bytes.substr(0, 4) != "RIFF" || bytes.substr(8, 4) != "WAVE")
        throw Exception("is not a WAV");
    WAVInfo info;
    info.formatTag = le16(h + 20);
    if (info.formatTag != 1) throw Exception("has an invalid format");
    info.channels = le16(h + 22);
    info.samplesPerSecond = static_cast<int32_t>(le32(h + 24));
    info.bytesPerSecond = static_cast<int32_t>(le32(h + 28));
    info.blockAlign = le16(h + 32);
    info.dataSize = le32(h + 40);
    return info;
}

MP3Info readMP3Header(const String& path) {
    File f = openOrThrow(path);
    FILE* in = f.get();
    int64_t skipped = 0;
    for (;;) {
        int c = getc(in);
        if (c == EOF) throw Exception("is not a MP3");
        if (c != 0xFF) {
            skipped += 1;
            continue;
        }
        int b1 = getc(in);
        if (b1 < 0xF0) {  // no frame sync (also MPEG 2.5, 0xFF 0xE.), or the end
            skipped += 2;
            continue;
        }
        int b2 = getc(in);
        // A header cut short by the end of the file is no frame.
        if (b2 == EOF) throw Exception("is not a MP3");
        if (b2 >= 0xF0) {  // invalid bitrate index
            skipped += 3;
            continue;
        }
        int b3 = getc(in);
        if (b3 == EOF) throw Exception("is not a MP3");

        MP3Info info;
        bool mpeg1 = (b1 & 0x08) != 0;
        info.version = mpeg1 ? 1 : 2;
        switch ((b1 >> 1) & 3) {
            case 1: info.layer = 3; break;
            case 2: info.layer = 2; break;
            case 3: info.layer = 1; break;
            default: info.layer = 0; break;  // reserved: no bitrate defined
        }
        info.bitrate = info.layer == 0 ? 0 : kBitrates[mpeg1 ? 0 : 1][info.layer - 1][b2 >> 4];
        info.samplesPerSecond = kSampleRates[mpeg1 ? 0 : 1][(b2 >> 2) & 3];
        info.channels = (b3 >> 6) == 3 ? 1 : 2;
        info.fileSize = fileSizeOf(in);
        info.bytesPerSecond = info.bitrate * 125;
        info.firstFrameOffset = skipped;
        return info;
    }
}

OggInfo readOggHeader(const String& path) {
    File f = openOrThrow(path);
    FILE* in = f.get();
    OggInfo info;
    info.fileSize = fileSizeOf(in);

    // The identification header: 0x01 "vorbis". Only a "v" can start a match, and the
    // byte before it must be 0x01.
    static constexpr std::string_view kVorbis = "vorbis";
    int64_t bytesRead = 0;
    int before = -1;   // the byte before the current match attempt
    size_t matched = 0;
    int byteBeforeMatch = -1;
    for (;;) {
        int c = getc(in);
        if (c == EOF) throw Exception("no Vorbis identification header");
        ++bytesRead;
        if (c == kVorbis[matched]) {
            if (matched == 0) byteBeforeMatch = before;
            if (++matched == kVorbis.size()) {
                if (byteBeforeMatch == 0x01) break;
                matched = 0;
                before = c;
            }
        } else {
            // The breaking byte becomes the byte before the next attempt; it cannot
            // start one itself.
            matched = 0;
            before = c;
        }
    }

    info.vorbisVersion = static_cast<int32_t>(readLittleEndian32(in));
    bytesRead += 4;
    if (info.vorbisVersion != 0) throw Exception(emptyString + "unknown vorbis_version " + info.vorbisVersion);
    info.channels = getc(in);
    if (info.channels != EOF) bytesRead += 1;
    info.samplesPerSecond = static_cast<int32_t>(readLittleEndian32(in));
    bytesRead += 4;

    // The length is in the granule position of the last page; only the file's last
    // 16 KiB are searched. A small file (or one that cannot seek) is searched from here.
    int64_t target = info.fileSize - 16384;
    if (target >= 0) fseeko(in, static_cast<off_t>(target - bytesRead), SEEK_CUR);

    // Pages: "OggS" with stream structure version 0, then the header type and the
    // 64-bit granule position. A byte that breaks a partial match may itself begin the
    // capture pattern ("OOggS"): the page right after an 'O' must not be missed.
    static constexpr char kCapture[5] = {'O', 'g', 'g', 'S', '\0'};
    size_t m = 0;
    for (;;) {
        int c = getc(in);
        if (c == EOF) break;
        if (c != static_cast<unsigned char>(kCapture[m])) {
            m = c == 'O' ? 1 : 0;
            continue;
        }
        if (++m < sizeof kCapture) continue;
        m = 0;
        int type = getc(in);
        if (type == EOF) break;
        unsigned char g[8];
        if (fread(g, 1, sizeof g, in) != sizeof g) break;
        uint64_t granule = static_cast<uint64_t>(le32(g)) | (static_cast<uint64_t>(le32(g + 4)) << 32);
        if ((type & 6) != 0) info.totalSamples = static_cast<int64_t>(granule);
    }
    return info;
}

int64_t playingTime(const String& path, AudioKind kind) {
    switch (kind) {
        case AudioKind::MP3: {
            MP3Info info = readMP3Header(path);
            return divideOrZero(info.fileSize, info.bytesPerSecond);
        }
        case AudioKind::OGG: {
            OggInfo info = readOggHeader(path);
            return divideOrZero(info.totalSamples, info.samplesPerSecond);
        }
        case AudioKind::WAV: {
            WAVInfo info = readWAVHeader(path);
            return divideOrZero(info.dataSize, info.bytesPerSecond);
        }
    }
    return 0;
}
