#include "base/Path.h"

#include <cstring>

String stripTrailingSlashes(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    return String(path);
}

String joinPath(std::string_view dir, std::string_view name) {
    if (dir.empty()) return stripTrailingSlashes(name);
    while (!dir.empty() && dir.back() == '/') dir.remove_suffix(1);
    while (!name.empty() && name.front() == '/') name.remove_prefix(1);
    String r(dir);
    r += '/';
    r += name;
    return stripTrailingSlashes(r.view());
}

String errnoText(int errnum) {
    char text[256];
    // The GNU form returns either text or a static string.
    return String(strerror_r(errnum, text, sizeof text));
}
