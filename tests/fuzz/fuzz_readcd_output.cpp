// What a disc import and a DVD blank read from their programs: the sectors readcd delivers
// (every whole sector through the volume descriptor reader), readcd's messages and
// growisofs's lines during a blank.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "recorder/DvdBlank.h"
#include "recorder/ReadcdOutput.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    for (size_t at = 0; at + kSectorBytes <= size; at += kSectorBytes) {
        if (std::optional<IsoVolume> v = primaryVolume(data + at)) (void)v->volumeID.size();
    }
    // A last piece shorter than a sector is read as a sector padded with zeros.
    std::vector<unsigned char> padded(kSectorBytes, 0);
    size_t tail = size % kSectorBytes;
    std::copy(data + size - tail, data + size, padded.begin());
    (void)primaryVolume(padded.data());

    std::string text(reinterpret_cast<const char*>(data), size);
    ReadcdMessageFilter filter;
    DvdBlankOutput blank;
    time_t now = 0;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        (void)filter.show(line, now++ / 3);
        (void)blank.feed(line);
        start = end + 1;
    }
    (void)blank.errorText().size();
    return 0;
}
