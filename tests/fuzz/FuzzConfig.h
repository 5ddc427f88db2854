// The system a fuzz target's configuration sees, below a scratch root: an account file and
// a group file with root and the daemon's user, and an environment from a map.
#pragma once

#include <map>
#include <string>

#include "config/Config.h"
#include "tests/fuzz/FuzzSupport.h"

namespace fuzzsupport {

// Writes <root>/passwd and <root>/group and points `config` at them and at `env` for its
// environment; `env` must live as long as `config` is used.
inline void useScratchSystem(Config& config, const std::string& root, const std::map<std::string, std::string>& env) {
    writeFile(root + "/passwd", "root:x:0:0:root:/root:/bin/sh\nvlxserve:x:901:902::/home/v:/bin/sh\n");
    writeFile(root + "/group", "root:x:0:\nvlxserve:x:902:\n");
    config.environment = [&env](const char* name) -> const char* {
        auto it = env.find(name);
        return it == env.end() ? nullptr : it->second.c_str();
    };
    config.passwdFile = (root + "/passwd").c_str();
    config.groupFile = (root + "/group").c_str();
}

}  // namespace fuzzsupport
