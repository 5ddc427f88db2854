// One run of VLXclient against the server: greeting, login, the command, the job and
// its final reply, turned into the exit status.
#pragma once

#include <string>

#include "tools/client/Display.h"
#include "tools/client/Options.h"

namespace vlxclient {

enum ExitStatus {
    kExitOk = 0,
    kExitServerFailure = 1,
    kExitUsage = 2,
    kExitConnection = 3,
    kExitAuthentication = 4,
    kExitInterrupted = 130,
};

// Runs the request; `password` is used only when request.user is set. `interruptFd` is
// the read end of the SIGINT self-pipe.
int runRequest(const Request& request, const std::string& password, Display& display, int interruptFd);

}  // namespace vlxclient
