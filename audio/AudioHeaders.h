// Readers of the headers of WAV, MP3 and Ogg Vorbis files, and the playing time that the
// file listings print.
//
// The readers look only at the first bytes of a file (and, for Ogg, its last 16 KiB);
// they never load a whole file. Every failure is an Exception with the texts given below;
// end of file is never anything else. They keep no state and may be called from any
// thread.
#pragma once

#include <cstdint>

#include "base/String.h"

// The parameters of a RIFF/WAVE file's first 44 bytes.
struct WAVInfo {
    int formatTag = 0;         // 1 = PCM (the only one accepted)
    int channels = 0;
    int32_t samplesPerSecond = 0;
    int32_t bytesPerSecond = 0;
    int blockAlign = 0;
    uint32_t dataSize = 0;     // the 32-bit field at offset 40

    // CD audio: 2 channels, 16 bits per sample as computed from block align × 8 ÷
    // channels (the bits-per-sample field is not trusted), 44 100 samples per second.
    bool isCDFormat() const;
};

// The first MPEG audio frame header of a file.
struct MP3Info {
    int channels = 0;              // 1 for single channel mode, else 2
    int32_t samplesPerSecond = 0;  // -1 for the reserved rate code
    int32_t bytesPerSecond = 0;    // bitrate × 125
    int64_t fileSize = 0;          // 0 when the file's status is unavailable
    int64_t firstFrameOffset = 0;  // bytes skipped before the frame
    int version = 0;               // MPEG 1 or 2
    int layer = 0;                 // 1 to 3; 0 for the reserved layer code
    int bitrate = 0;               // kbit/s; 1 for free format; 0 for the reserved layer
};

// The Vorbis identification header and the length of an Ogg Vorbis file.
struct OggInfo {
    int32_t vorbisVersion = 0;
    int channels = 0;               // -1 when the file ends there
    int32_t samplesPerSecond = 0;
    int64_t fileSize = 0;           // 0 when the file's status is unavailable
    int64_t totalSamples = 0;       // granule position of the last first/last page; 0 if none
};

// Throws "Cannot open " + path, "is not a WAV" (shorter than 44 bytes, no "RIFF" ...
// "WAVE"), "has an invalid format" (format tag not 1).
WAVInfo readWAVHeader(const String& path);

// Scans for the first frame sync (0xFF followed by a byte of 0xF0 or more, so MPEG 2.5 is
// not taken) with a valid bitrate index. Throws "Cannot open " + path, "is not a MP3"
// (no complete frame header before the end of the file).
MP3Info readMP3Header(const String& path);

// Throws "Cannot open " + path, "no Vorbis identification header", "unknown
// vorbis_version " + number, "Unexpected end of input stream" (header cut short).
OggInfo readOggHeader(const String& path);

enum class AudioKind { MP3, OGG, WAV };

// Whole seconds of playing time: MP3 file size ÷ bytes per second, Ogg total samples ÷
// samples per second, WAV data size ÷ bytes per second; 0 when the divisor is below 1.
// Throws what the header reader throws. The listings catch that, leave the audio part
// out of the line and drop the error: a file named like an audio file need not be one.
int64_t playingTime(const String& path, AudioKind kind);
