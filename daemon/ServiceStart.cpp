// What exists of the service start so far; the reload, the writer queues and the status
// server fill in their steps.
#include "daemon/ServiceStart.h"

#include "service/Accounts.h"
#include "spool/Store.h"

namespace serviceStart {

// Both are created again on demand / by the reload.
void resetServiceObjects() {
    accounts.reset();
    theStore.reset();
}

void reloadConfiguration() {}
void setUpWriterQueues() {}
void startStatusServer() {}

}  // namespace serviceStart
