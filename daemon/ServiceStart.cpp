// What exists of the service start so far; the reload, the writer queues and the status
// server fill in their steps.
#include "daemon/ServiceStart.h"

#include "audio/AudioToWAV.h"
#include "service/Accounts.h"
#include "spool/Store.h"

namespace serviceStart {

// The store is created again by the reload; the accounts object at once, on the
// accounts file of the configuration just loaded.
void resetServiceObjects() {
    accounts.reset();
    theStore.reset();
    rebuildAccounts();
    // Uploaded MP3, Ogg and WAV tracks are converted to CD audio as they arrive.
    registerAudioConverters();
}

void reloadConfiguration() {}
void setUpWriterQueues() {}
void startStatusServer() {}

}  // namespace serviceStart
