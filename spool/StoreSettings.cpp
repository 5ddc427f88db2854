// Kept apart from Store.cpp so that programs which build their own settings do not need
// the configuration store.
#include "config/Config.h"
#include "spool/SpoolSettings.h"

StoreSettings StoreSettings::fromConfig(const Config& config) {
    StoreSettings s;
    s.spoolDir = config.getActiveValue("spoolDir");
    s.maxOpenSessions = config.getActiveInt("maxOpenSessions");
    s.maxMBytesPerSession = config.getActiveInt("maxMBytesPerSession");
    s.maxMBytesInSpoolDir = config.getActiveInt("maxMBytesInSpoolDir");
    s.reservedMBytes = config.getActiveInt("reservedMBytes");
    s.imageOnTheFly = config.getActiveBoolean("imageOnTheFly");
    return s;
}

