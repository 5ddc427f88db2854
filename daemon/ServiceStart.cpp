// What exists of the service start so far; the writer queues and the status server fill
// in their steps.
#include "daemon/ServiceStart.h"

#include "audio/AudioToWAV.h"
#include "config/Config.h"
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

// No connection exists yet: the reload runs at once (its listeners rebuild the rest).
void reloadConfiguration() { theConfig.reload(); }
void setUpWriterQueues() {}
void startStatusServer() {}

}  // namespace serviceStart
