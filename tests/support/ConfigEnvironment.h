// The environment the daemon's configuration reads, replaced for a test: only the given
// variables are set (CONFIGDIR, LOGDIR, SPOOLDIR, ...), so theConfig.load("") reads a
// private configuration directory.
//
//   zedtest::setConfigEnvironment({{"CONFIGDIR", dir.path()}, {"LOGDIR", dir.path()}});
//   theConfig.load("");
#pragma once

#include <map>
#include <string>

namespace zedtest {

// theConfig.environment answers these variables and nothing else.
void setConfigEnvironment(std::map<std::string, std::string> variables);
// theConfig.environment reads the process environment again.
void resetConfigEnvironment();

}  // namespace zedtest
