// Kept apart from Store.cpp so that programs which build their own settings do not need
// the configuration store.
#include <algorithm>

#include "config/Config.h"
#include "spool/SpoolSettings.h"

StoreSettings StoreSettings::fromConfig(const Config& config) {
    Config::ReadLock hold(config);
    StoreSettings s;
    s.spoolDir = config.getActiveValue("spoolDir");
    s.maxOpenSessions = config.getActiveInt("maxOpenSessions");
    s.maxMBytesPerSession = config.getActiveInt("maxMBytesPerSession");
    s.maxMBytesInSpoolDir = config.getActiveInt("maxMBytesInSpoolDir");
    s.reservedMBytes = config.getActiveInt("reservedMBytes");
    s.imageOnTheFly = config.getActiveBoolean("imageOnTheFly");
    s.removeSessions = config.removeSessions;
    int count = std::min(config.writerCount, Config::kMaxWriters);
    for (int i = 0; i < count; ++i) {
        const WriterRecord& w = config.writers[i];
        // speeds[0] is the generic "CD" speed, speeds[3] the generic "DVD" speed; the
        // other eight are the medium-specific ones.
        bool generic = w.speeds[0] != 0 || w.speeds[3] != 0;
        bool specific = false;
        for (int c = 0; c < 10; ++c)
            if (c != 0 && c != 3 && w.speeds[c] != 0) specific = true;
        s.writers.push_back({w.imageFile, generic && !specific});
    }
    return s;
}
