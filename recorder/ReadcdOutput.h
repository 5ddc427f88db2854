// What readcd delivers, read without the child: the ISO 9660 primary volume descriptor
// among the probed sectors (the image's size and name), and which of its messages a
// client is shown.
//
// Pure; a ReadcdMessageFilter belongs to the thread that reads one readcd's messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

constexpr size_t kSectorBytes = 2048;

struct IsoVolume {
    int64_t sectors = 0;   // volume space size x logical block size / 2048
    std::string volumeID;  // the 32 bytes of the volume identifier, up to a NUL
};

// The volume a sector of kSectorBytes describes when it is a primary volume descriptor
// (type 1 and the identifier "CD001"); none otherwise. The size is computed in 64 bits,
// so no volume (up to 2^32 blocks of up to 64 KiB) wraps.
std::optional<IsoVolume> primaryVolume(const unsigned char* sector);

// readcd's messages for the client: every line, except that its "addr:" progress lines
// (one per read) are shown at most once a second.
class ReadcdMessageFilter {
public:
    bool show(std::string_view line, time_t now);

private:
    bool addrShown_ = false;
    time_t lastAddr_ = 0;
};
