// What exists of the service start so far; the reload, the writer queues and the status
// server fill in their steps.
#include "daemon/ServiceStart.h"

#include "audio/AudioToWAV.h"
#include "recorder/ServiceRebuild.h"
#include "service/Accounts.h"
#include "spool/Store.h"

namespace serviceStart {

// Both are created again on demand / by the reload.
void resetServiceObjects() {
    accounts.reset();
    theStore.reset();
    // Uploaded MP3, Ogg and WAV tracks are converted to CD audio as they arrive.
    registerAudioConverters();
}

void reloadConfiguration() {}
// Writer queues, spool store and accounts from the configuration just loaded (nothing
// while it is in error).
void setUpWriterQueues() { rebuildServices(); }
void startStatusServer() {}

}  // namespace serviceStart
