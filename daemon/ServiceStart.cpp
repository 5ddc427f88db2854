// What exists of the service start so far; the reload, the writer queues and the status
// server fill in their steps.
#include "daemon/ServiceStart.h"

#include "base/Exception.h"
#include "base/Log.h"
#include "config/Config.h"
#include "service/Accounts.h"
#include "spool/Store.h"

namespace serviceStart {

// Both are created again on demand / by the reload.
void resetServiceObjects() {
    accounts.reset();
    theStore.reset();
}

void reloadConfiguration() {
    // The spool store from the configuration as loaded; without it no session opens.
    try {
        rebuildStore(StoreSettings::fromConfig(theConfig));
    } catch (const Exception& e) {
        theLog.log(1, e.getMessage());
    }
}
void setUpWriterQueues() {}
void startStatusServer() {}

}  // namespace serviceStart
