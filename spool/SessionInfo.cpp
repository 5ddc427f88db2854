#include "spool/SessionInfo.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "base/AtomicFile.h"
#include "base/Exception.h"
#include "base/Path.h"
#include "config/ConfigLine.h"
#include "spool/SpoolFiles.h"

namespace sessioninfo {

String path(const String& dir) { return joinPath(dir.view(), fileName); }

bool exists(const String& dir) {
    struct stat st;
    return ::stat(path(dir).cStr(), &st) == 0;
}

namespace {

// "%d": optional blanks, sign, digits; false when no digit follows.
bool scanInt(std::string_view text, int64_t& out) {
    std::string s(text);
    const char* p = s.c_str();
    char* end = nullptr;
    errno = 0;
    long long v = std::strtoll(p, &end, 10);
    if (end == p) return false;
    if (v > INT_MAX) v = INT_MAX;
    if (v < INT_MIN) v = INT_MIN;
    out = v;
    return true;
}

}  // namespace

void read(const String& dir, SessionInfo& info, const char* openError) {
    UniqueFd fd(::open(path(dir).cStr(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) throw Exception(openError);
    std::string text;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
        if (text.size() > (1u << 20)) break;  // an info file is three short lines
    }
    size_t pos = 0;
    while (pos < text.size()) {
        // A line is at most 1023 characters; a longer one reads as several.
        size_t nl = text.find('\n', pos);
        size_t end = nl == std::string::npos ? text.size() : nl;
        if (end - pos > static_cast<size_t>(kMaxConfigLine)) end = pos + kMaxConfigLine;
        std::string_view line(text.data() + pos, end - pos);
        pos = (nl != std::string::npos && end == nl) ? nl + 1 : end;
        ConfigLine entry;
        if (!splitConfigLine(line, entry)) continue;
        int64_t v;
        if (!scanInt(entry.value.view(), v)) continue;
        if (entry.key == "sizeInKBytes") info.sizeInKBytes = v;
        else if (entry.key == "files") info.files = static_cast<int>(v);
        else if (entry.key == "tracks") info.tracks = static_cast<int>(v);
    }
}

String format(const SessionInfo& info) {
    return emptyString + "sizeInKBytes=" + static_cast<long long>(info.sizeInKBytes) + "\n" + "files=" +
           info.files + "\n" + "tracks=" + info.tracks + "\n";
}

void write(const String& dir, const SessionInfo& info) {
    writeFileAtomically(path(dir), format(info).view(), 0644);
}

}  // namespace sessioninfo
