// VLXverify's ISO 9660 reader on a disc image held in memory: the volume descriptors and
// the whole tree with every file's data. The input is the image from block 16 on (the 16
// blocks of the system area before it are zeros), so that a small input reaches the
// descriptors.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tools/verify/IsoImage.h"

using namespace isoverify;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const size_t systemArea = 16 * kBlock;
    std::vector<unsigned char> disc(systemArea + size, 0);
    if (size > 0) memcpy(disc.data() + systemArea, data, size);
    MemorySource source(disc.data(), disc.size());

    try {
        if (std::optional<VolumeInfo> info = readVolumeInfo(source, 0)) (void)info->volumeId.size();
    } catch (const IsoError&) {
    }

    // The reader is stopped after a bounded amount of work, as a cancel would stop it, so
    // that a volume claiming terabytes of zeros ends.
    int64_t reads = 0;
    IsoReader reader(source, 0, [&reads] { return ++reads > 4096; });
    try {
        reader.open();
        IsoEntry entry;
        int entries = 0;
        while (entries++ < 10000 && reader.next(entry)) {
            // Relative, without a leading "./" or a trailing "/".
            const std::string& p = entry.path;
            if (p.empty() || p.front() == '/' || p.back() == '/' || p.rfind("./", 0) == 0) __builtin_trap();
            if (entry.type != IsoEntry::Type::File) continue;
            const char* bytes = nullptr;
            size_t len = 0;
            while (reader.readData(bytes, len)) {
                if (len > 0 && bytes == nullptr) __builtin_trap();
            }
        }
    } catch (const IsoError&) {
    } catch (const IsoCancelled&) {
    }
    return 0;
}
