// The first-come-first-served list of connections that want a spool session, and the
// waiting loop that sends a waiting client its rank.
//
// The recorder queues follow the same rules; this small class serves the spool admission
// until the recorder subsystem's general queue takes its place.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

class ClientLink;

class AdmissionQueue {
public:
    explicit AdmissionQueue(int capacity = 1000) : capacity_(capacity) {}
    virtual ~AdmissionQueue() = default;

    // Appends id; a full queue throws "too many users at the same time".
    virtual void add(int32_t id);
    // Index of the first entry equal to id, 1000 when absent.
    virtual int getRank(int32_t id) const;
    // Deletes the first entry equal to id; nothing when absent.
    virtual void remove(int32_t id);
    int size() const;

private:
    const int capacity_;
    mutable std::mutex idsLock_;  // guards ids_
    std::vector<int32_t> ids_;
};

// Waits until id's rank in queue is at most maxRank. Whenever the rank has improved the
// client receives "HINT rank <rank - maxRank>"; between polls link.wasCancelled(1) waits
// for a client line. Returns true when the wait was cancelled (the id stays in the queue;
// removing it is the caller's job). Runs on the connection's thread, holding no lock.
bool waitForService(const AdmissionQueue& queue, int maxRank, int32_t id, ClientLink& link);
