#include "service/Commands.h"

#include <strings.h>

namespace {

// The groups in look-up order; a new group is one more entry here.
using GroupFunction = std::span<const CommandSpec> (*)();
constexpr GroupFunction groups[] = {
    basicCommands,
    accountCommands,
    sessionCommands,
};

}  // namespace

const std::string& Command::arg(int i) const {
    static const std::string none;
    return i >= 0 && i < static_cast<int>(words.size()) ? words[i] : none;
}

const CommandSpec* findCommand(std::string_view name) {
    std::string key(name);
    for (GroupFunction group : groups)
        for (const CommandSpec& row : group())
            if (strcasecmp(row.name, key.c_str()) == 0) return &row;
    return nullptr;
}
