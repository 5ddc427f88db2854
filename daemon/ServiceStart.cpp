// What exists of the service start so far; the writer queues and the status server fill
// in their steps.
#include "daemon/ServiceStart.h"

#include "audio/AudioToWAV.h"
#include "config/Config.h"
#include "service/Accounts.h"
#include "spool/Store.h"

namespace serviceStart {

// The store is created again by the reload; the accounts object at once, on the
// accounts file of the configuration just loaded (also when that configuration is in
// error), and anew after every usable reload (which runs with no client connection).
void resetServiceObjects() {
    accounts.reset();
    theStore.reset();
    rebuildAccounts();
    theConfig.onReloaded([](Config&) { rebuildAccounts(); });
    // Uploaded MP3, Ogg and WAV tracks are converted to CD audio as they arrive.
    registerAudioConverters();
}

// No connection exists yet: the reload runs at once (its listeners rebuild the rest).
void reloadConfiguration() { theConfig.reload(); }
void setUpWriterQueues() {}
void startStatusServer() {}

}  // namespace serviceStart
