// The program's personalities and the daemon's command line.
#pragma once

#include <optional>
#include <string>

#include "service/AccountTools.h"

// The account tool selected by the program path (its end, not a part in the middle).
std::optional<AccountTool> accountToolFor(const char* programPath);

struct DaemonOptions {
    std::string configArgument;  // text after "--config=" (the last one wins); may be empty
    bool foreground = false;     // --fg
    bool logToStdout = false;    // --stdout
};

// Parses the daemon's arguments; none when an argument is not one of the three options.
std::optional<DaemonOptions> parseDaemonArguments(int argc, char** argv);

// The usage text, for the program path as started.
std::string usageText(const char* programPath);
