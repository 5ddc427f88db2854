// The wait queues of the recorders: one Queue per configured recorder, in the order of
// the writer records, and the rules by which a burning flow joins them and takes a
// recorder.
//
// A flow joins the queues of every recorder it could use (joinSuitable by medium and
// speed, joinNamed by the recorder the client chose), waits until its identifier heads
// one of them (getRank == 0, see waitForService), take()s that recorder, which drops it
// from the other queues, and remove()s its identifier when it is done with the recorder;
// only then does the next flow in that queue reach the head.
//
// The object is built from a copy of the writer records and never changes its set of
// recorders; after a configuration reload a new one replaces it (see
// publishWriterQueues).
//
// Locking: queuesLock_ serialises the walks over the per-writer queues (joins, take,
// getRank, remove), so a flow never sees another one half-joined or half-taken. Each
// per-writer Queue has its own lock, taken inside. Lock order: queuesLock_ before any
// per-writer queue's lock, never the other way round. A caller that also holds the
// writer state table's queueMutex takes that one first (see WriterState.h).
#pragma once

#include <climits>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/String.h"
#include "config/Config.h"
#include "recorder/Queue.h"

// A recorder that has only a generic "CD" or "DVD" speed: at least one of those two is
// non-zero and every medium-specific speed is 0.
bool isGenericOnly(const WriterRecord& writer);

// Whether `writer` can write `medium` at `speed`. An empty medium means "CD-R", speed 0
// means 1. A request for the generic media "CD" or "DVD" goes only to generic-only
// recorders when `someGenericOnly` (some configured recorder is generic-only). Unknown
// medium names are never writable.
bool canWrite(const WriterRecord& writer, std::string_view medium, int speed, bool someGenericOnly);

class WriterQueues : public Queue {
public:
    // One queue per record, in this order. Logs "numOfQueues = <n>" at level 5.
    explicit WriterQueues(std::span<const WriterRecord> writers);

    int numOfQueues() const { return static_cast<int>(writers_.size()); }
    const WriterRecord& writer(int index) const { return writers_.at(static_cast<size_t>(index)); }

    // The recorder's name as clients choose it: number, a blank and the description,
    // cut to 27 characters.
    static String displayName(const WriterRecord& writer);

    // canWrite for recorder `index` of this object.
    bool canWrite(int index, std::string_view medium, int speed) const;
    // How many recorders canWrite(medium, speed).
    int countWriters(std::string_view medium, int speed) const;

    // Adds id to the queue of every recorder that canWrite(medium, speed) and returns the
    // number of queues joined. None: throws "No <speed>x <medium> writer available!"
    // (speed and medium as passed). A full queue throws "too many users at the same
    // time"; id is then in none of the queues this call had joined.
    int joinSuitable(int32_t id, std::string_view medium, int speed);
    // Adds id to the queue of every recorder whose displayName is exactly `name`.
    // None: throws Writer "<name>" not available!. Full queues as joinSuitable.
    int joinNamed(int32_t id, std::string_view name);

    // The first recorder (in order) whose queue has id at its head: id stays there and
    // leaves every other queue. Returns its index, or -1 when id heads no queue.
    int take(int32_t id);

    // Smallest rank of id over all per-writer queues; kNotQueued when it waits in none.
    int getRank(int32_t id) const override;
    // Removes id from every per-writer queue.
    void remove(int32_t id) override;

    // The rank of id in recorder index's queue (tests, status page).
    int rankIn(int index, int32_t id) const;
    // How many flows are in recorder index's queue, the one at its head included (status
    // page); 0 for an index out of range.
    int queueLength(int index) const;

    // The queue identifier of a connection's burning flow: serial * 100 + worker (worker
    // 0 for a burn on one recorder).
    static constexpr int kFlowsPerConnection = 100;
    static int32_t flowId(int serial, int worker) { return serial * kFlowsPerConnection + worker; }
    // The identifier under which the same flow queues for the reading device of a copy:
    // the negated flow identifier, except for flow 0 (the first connection), whose
    // negation would be the writing flow itself.
    static int32_t readerFlowId(int serial, int worker) {
        int32_t id = flowId(serial, worker);
        return id == 0 ? INT32_MIN : -id;
    }
    // Removes every flow identifier of the connection (and their negations) from every
    // queue: what a connection still held when it ended.
    void removeConnection(int serial);

private:
    bool canWriteLocked(int index, std::string_view medium, int speed) const;

    // Fixed after construction.
    const std::vector<WriterRecord> writers_;
    const bool someGenericOnly_;
    const std::unique_ptr<Queue[]> queues_;  // one per writer record

    mutable std::mutex queuesLock_;  // serialises walks over queues_ (taken before theirs)
};

// The daemon's writer queues; null until the first build. A caller keeps the returned
// pointer for as long as it uses the object, so a rebuild never frees it under a reader.
std::shared_ptr<WriterQueues> currentWriterQueues();
// Makes `queues` the current object (atomically); the previous one lives on while a
// caller still holds it.
void publishWriterQueues(std::shared_ptr<WriterQueues> queues);
// Builds new queues from a snapshot of config's writer records (under its read lock) and
// publishes them.
void rebuildWriterQueues(const Config& config);
