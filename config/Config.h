// The process-wide configuration store: the sorted, case-insensitive table of typed items
// (the keys of the configuration file), a few settings held in plain fields, the paths of
// the configuration directory and files, the daemon's identity, and the current
// configuration error.
//
// Locking: `lock()` is a reader-writer lock. Reload and the editor's write-back hold it
// exclusively; the getActive* look-ups take it shared themselves. Code that reads several
// items or the writer records as one picture holds a std::shared_lock on it.
//
// This header is the contract the other subsystems code against; the configuration
// subsystem owns and extends it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <sys/types.h>
#include <vector>

#include "base/Log.h"
#include "base/String.h"
#include "base/Values.h"

class Config {
public:
    Config();
    ~Config();

    // Typed look-ups of active values. Missing: Exception "<key> does not exist";
    // wrong type: "invalid item in getActiveBoolean" / "getActiveInt" / "getActiveValue".
    bool getActiveBoolean(std::string_view key) const;
    int32_t getActiveInt(std::string_view key) const;
    String getActiveValue(std::string_view key) const;

    // Records an error or notice when `level` is above the current level
    // (95 = a reload is pending, 100 = the configuration is in error).
    void setError(int level, String text, String help);
    int errorLevel() const;
    String errorText() const;
    String errorHelp() const;
    bool inError() const { return errorLevel() > 99; }

    std::shared_mutex& lock() const { return lock_; }

    String configDir;
    String configFile;
    String accountsFile;
    uid_t uid = 0;
    gid_t gid = 0;

private:
    mutable std::shared_mutex lock_;
    mutable std::mutex errorLock_;  // guards the error fields
    String errorText_;
    String errorHelp_;
    int errorLevel_ = 0;
};

// The daemon's configuration store.
extern Config theConfig;
