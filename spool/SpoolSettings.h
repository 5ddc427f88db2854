// What the spool store needs from the rest of the daemon, gathered in one value so that a
// test builds a Store without the global configuration, the writer records or the writer
// state table.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "base/String.h"

class Config;

// Block statistics of the file system that holds a directory.
struct SpoolSpace {
    int64_t blockSize = 0;   // bytes per block
    int64_t freeBlocks = 0;  // blocks available to unprivileged users
};

// Seam for the file-system statistics of the spool (statvfs in the daemon; tests fake a
// small disk). Must be callable from any thread; it is called with the store lock held.
class SpaceProbe {
public:
    virtual ~SpaceProbe() = default;
    // False when the statistics cannot be read.
    virtual bool probe(const String& dir, SpoolSpace& out) const = 0;
};

// The real probe: statvfs, counted in fragment-size blocks.
class StatvfsProbe : public SpaceProbe {
public:
    bool probe(const String& dir, SpoolSpace& out) const override;
};

// One configured recorder as far as the spool is concerned: where its image file lies and
// whether it only has a generic "CD"/"DVD" speed (such a recorder never gets an image
// reserved in the spool).
struct SpoolWriter {
    String imageFile;
    bool genericOnly = false;
};

struct StoreSettings {
    String spoolDir;                 // trailing slashes are removed by the Store
    int maxOpenSessions = 3;
    int maxMBytesPerSession = 800;
    int maxMBytesInSpoolDir = 4000;
    int reservedMBytes = 100;
    bool imageOnTheFly = true;
    bool removeSessions = false;     // remove a session from the spool when it is closed
    std::vector<SpoolWriter> writers;  // at most 20 are looked at

    // File-system statistics; null means StatvfsProbe.
    std::shared_ptr<const SpaceProbe> spaceProbe;
    // True while some recorder writes with a fifo filled to at most 99 percent; spool disk
    // work then pauses (polled once a second with the store lock held). Null: never.
    std::function<bool()> recorderNeedsDisk;

    // The spool's part of a configuration: the items spoolDir, maxOpenSessions,
    // maxMBytesPerSession, maxMBytesInSpoolDir, reservedMBytes, imageOnTheFly, the
    // removeSessions field and the writer records (image file, generic-only speeds).
    // Throws the look-up exceptions ("spoolDir does not exist", "invalid item in
    // getActiveInt", ...). The seams are left for the caller: the daemon sets
    // recorderNeedsDisk from the writer state table.
    static StoreSettings fromConfig(const Config& config);
};
