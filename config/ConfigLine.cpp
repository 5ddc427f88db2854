#include "config/ConfigLine.h"

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

bool splitConfigLine(std::string_view line, ConfigLine& out) {
    out.key = String();
    out.value = String();
    if (!line.empty() && line[0] == '#') return false;
    // Only the line's own text counts; a line feed ends it.
    if (size_t nl = line.find('\n'); nl != std::string_view::npos) line = line.substr(0, nl);

    size_t i = 0;
    while (i < line.size() && isBlank(line[i])) ++i;
    size_t keyStart = i;
    while (i < line.size() && !isBlank(line[i]) && line[i] != '=') ++i;
    std::string_view key = line.substr(keyStart, i - keyStart);
    while (i < line.size() && (isBlank(line[i]) || line[i] == '=')) ++i;
    std::string_view value = line.substr(i);
    while (!value.empty() && isBlank(value.back())) value.remove_suffix(1);

    if (key.empty() && value.empty()) return false;
    out.key = String(key);
    out.value = String(value);
    return true;
}
