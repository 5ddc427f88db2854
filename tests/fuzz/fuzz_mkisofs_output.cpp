// What the image runners read from mkisofs: its progress lines, and the sectors of the
// image stream, where a client's file may look like a placeholder sector.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "recorder/MkisofsOutput.h"
#include "tests/fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    for (std::string_view line : fuzzsupport::lines(text)) {
        std::string copy(line);
        (void)parseMkisofsProgress(copy.c_str());
    }
    // Every whole sector, then the tail padded with zeros as in the image.
    std::vector<char> sector(kSectorSize, 0);
    for (size_t at = 0; at < size; at += kSectorSize) {
        size_t n = std::min<size_t>(kSectorSize, size - at);
        std::fill(sector.begin(), sector.end(), 0);
        std::copy(data + at, data + at + n, sector.begin());
        if (auto placeholder = parsePlaceholderSector(sector.data())) {
            if (placeholder->length < 0 || placeholder->name.empty()) __builtin_trap();
            if (placeholderFollowingSectors(placeholder->length) < 0) __builtin_trap();
        }
    }
    return 0;
}
