// Initialisation of the service after the privileges are dropped and the log is open,
// in this order. Each step is one function so the subsystem that owns it fills it in.
#pragma once

namespace serviceStart {

// Spool store pointer cleared (created by the reload); the accounts object created anew.
void resetServiceObjects();
// Configuration reload with its environment and tool checks, writer detection.
void reloadConfiguration();
// The writer queues.
void setUpWriterQueues();
// The status-port thread.
void startStatusServer();

inline void initialiseService() {
    resetServiceObjects();
    reloadConfiguration();
    setUpWriterQueues();
    startStatusServer();
}

}  // namespace serviceStart
