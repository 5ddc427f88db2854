// One line of a configuration file (also the syntax of session info files).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/Values.h"
#include "config/ConfigLine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view line(reinterpret_cast<const char*>(data), size);
    ConfigLine out;
    if (splitConfigLine(line, out)) {
        try { parseBoolean(out.value.view()); } catch (const Exception&) {}
        try { parseInteger(out.value.view()); } catch (const Exception&) {}
    }
    return 0;
}
