#include "spool/AudioConverter.h"

#include <fcntl.h>
#include <mutex>
#include <unistd.h>

#include "base/Exception.h"

namespace {
std::mutex factoryLock;  // guards theFactory
AudioConverterFactory theFactory;
}  // namespace

void setAudioConverterFactory(AudioConverterFactory factory) {
    std::lock_guard<std::mutex> guard(factoryLock);
    theFactory = std::move(factory);
}

std::unique_ptr<AudioConverter> makeAudioConverter(const String& type) {
    AudioConverterFactory factory;
    {
        std::lock_guard<std::mutex> guard(factoryLock);
        factory = theFactory;
    }
    if (!factory) return nullptr;
    return factory(type);
}

bool WAVFormat::isCDFormat() const {
    return channels == 2 && blockAlign * 8 / channels == 16 && samplesPerSecond == 44100;
}

WAVFormat readWAVFormat(const String& path) {
    int fd = ::open(path.cStr(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw Exception(emptyString + "Cannot open " + path);
    unsigned char h[44];
    int got = 0;
    while (got < 44) {
        ssize_t n = ::read(fd, h + got, 44 - got);
        if (n <= 0) break;
        got += static_cast<int>(n);
    }
    ::close(fd);
    auto le16 = [&](int at) { return h[at] | (h[at + 1] << 8); };
    auto le32 = [&](int at) {
        return static_cast<int>(static_cast<uint32_t>(h[at]) | (static_cast<uint32_t>(h[at + 1]) << 8) |
                                (static_cast<uint32_t>(h[at + 2]) << 16) |
                                (static_cast<uint32_t>(h[at + 3]) << 24));
    };
    if (got < 44 || std::string_view(reinterpret_cast<char*>(h), 4) != "RIFF" ||
        std::string_view(reinterpret_cast<char*>(h) + 8, 4) != "WAVE")
        throw Exception("is not a WAV");
    if (le16(20) != 1) throw Exception("has an invalid format");
    WAVFormat f;
    f.channels = le16(22);
    f.samplesPerSecond = le32(24);
    f.blockAlign = le16(32);
    return f;
}
