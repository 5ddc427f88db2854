// dvd+rw-mediainfo's output, line by line, as the medium inspection reads it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "recorder/DvdWriter.h"
#include "tests/fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    DvdMediumInfo info;
    for (std::string_view line : fuzzsupport::lines(text)) readMediumInfoLine(line, info);
    if (info.mediumName) (void)dvdStartBlocks(*info.mediumName);
    if (info.tracks < 0) __builtin_trap();  // a count of lines seen
    return 0;
}
