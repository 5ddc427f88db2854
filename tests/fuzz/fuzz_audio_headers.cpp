// The WAV, MP3 and Ogg Vorbis header readers on arbitrary file contents.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "audio/AudioHeaders.h"
#include "base/Exception.h"

namespace {

// One private file, rewritten for every input and removed at exit.
const std::string& scratchPath() {
    static const std::string path = [] {
        char templ[] = "/tmp/fuzz_audio-XXXXXX";
        int fd = mkstemp(templ);
        if (fd < 0) abort();
        close(fd);
        std::string p = templ;
        static std::string forExit = p;
        atexit([] { unlink(forExit.c_str()); });
        return p;
    }();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& path = scratchPath();
    FILE* f = fopen(path.c_str(), "wbe");
    if (f == nullptr) abort();
    if (size > 0 && fwrite(data, 1, size, f) != size) abort();
    fclose(f);
    String name(path);
    for (AudioKind kind : {AudioKind::WAV, AudioKind::MP3, AudioKind::OGG}) {
        try {
            playingTime(name, kind);
        } catch (const Exception&) {
        }
    }
    try {
        readWAVHeader(name).isCDFormat();
    } catch (const Exception&) {
    }
    return 0;
}
