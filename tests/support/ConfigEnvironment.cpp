#include "tests/support/ConfigEnvironment.h"

#include <cstdlib>
#include <memory>

#include "config/Config.h"

namespace zedtest {

void setConfigEnvironment(std::map<std::string, std::string> variables) {
    // Shared, so that the texts handed out stay where they are when the function is copied.
    auto vars = std::make_shared<const std::map<std::string, std::string>>(std::move(variables));
    theConfig.environment = [vars](const char* name) -> const char* {
        auto it = vars->find(name);
        return it == vars->end() ? nullptr : it->second.c_str();
    };
}

void resetConfigEnvironment() {
    theConfig.environment = [](const char* name) -> const char* { return ::getenv(name); };
}

}  // namespace zedtest
