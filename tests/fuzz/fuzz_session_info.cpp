// A session's info file as the spool reads it; what it writes back reads the same.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/Exception.h"
#include "spool/SessionInfo.h"
#include "tests/fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const String dir(fuzzsupport::scratchDir());
    static const std::string file = sessioninfo::path(dir).str();
    fuzzsupport::writeFile(file, std::string_view(reinterpret_cast<const char*>(data), size));
    SessionInfo info;
    sessioninfo::read(dir, info, "cannot open");
    // The counts written for what was read are read back unchanged.
    fuzzsupport::writeFile(file, sessioninfo::format(info).view());
    SessionInfo again;
    again.files = -7;
    sessioninfo::read(dir, again, "cannot open");
    if (!(again == info)) __builtin_trap();
    return 0;
}
