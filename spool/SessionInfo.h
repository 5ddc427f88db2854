// The info file "ZEDozadoz.info" of a session directory: three lines
// "sizeInKBytes=<n>", "files=<n>", "tracks=<n>". Its presence is what makes a directory
// a stored session. Read with the line syntax of the configuration file (key, a run of
// blanks, tabs and "=", value; "#" in the first column starts a comment); unknown keys are
// ignored. Written atomically (temporary file, flush, rename), so a crash leaves either
// the old or the new counts.
#pragma once

#include <cstdint>
#include "base/String.h"

struct SessionInfo {
    int files = 0;
    int tracks = 0;
    int64_t sizeInKBytes = 0;
    bool operator==(const SessionInfo&) const = default;
};

namespace sessioninfo {

inline constexpr const char* fileName = "ZEDozadoz.info";

String path(const String& dir);
bool exists(const String& dir);
// The values present in the file replace those of `info`; others stay. A file that cannot
// be opened throws `openError`.
void read(const String& dir, SessionInfo& info, const char* openError);
// Replaces the file atomically; throws when it cannot be written.
void write(const String& dir, const SessionInfo& info);
// The text written by write().
String format(const SessionInfo& info);

}  // namespace sessioninfo
