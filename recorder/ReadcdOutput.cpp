#include "recorder/ReadcdOutput.h"

#include <cstring>

namespace {

// Offsets in a primary volume descriptor.
constexpr size_t kTypeAt = 0;
constexpr size_t kIdentifierAt = 1;
constexpr size_t kVolumeIdAt = 40;
constexpr size_t kVolumeIdBytes = 32;
constexpr size_t kVolumeSpaceAt = 80;  // 32-bit little-endian blocks
constexpr size_t kBlockSizeAt = 128;   // 16-bit little-endian bytes per block

}  // namespace

std::optional<IsoVolume> primaryVolume(const unsigned char* s) {
    if (s[kTypeAt] != 1 || std::memcmp(s + kIdentifierAt, "CD001", 5) != 0) return std::nullopt;
    uint64_t blocks = static_cast<uint64_t>(s[kVolumeSpaceAt]) | static_cast<uint64_t>(s[kVolumeSpaceAt + 1]) << 8 |
                      static_cast<uint64_t>(s[kVolumeSpaceAt + 2]) << 16 |
                      static_cast<uint64_t>(s[kVolumeSpaceAt + 3]) << 24;
    uint64_t blockSize = static_cast<uint64_t>(s[kBlockSizeAt]) | static_cast<uint64_t>(s[kBlockSizeAt + 1]) << 8;
    IsoVolume volume;
    volume.sectors = static_cast<int64_t>(blocks * blockSize / kSectorBytes);
    const char* id = reinterpret_cast<const char*>(s + kVolumeIdAt);
    volume.volumeID.assign(id, strnlen(id, kVolumeIdBytes));
    return volume;
}

bool ReadcdMessageFilter::show(std::string_view line, time_t now) {
    if (line.substr(0, 5) != "addr:") return true;
    if (addrShown_ && now - lastAddr_ < 1) return false;
    addrShown_ = true;
    lastAddr_ = now;
    return true;
}
