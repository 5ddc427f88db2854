// A first-come-first-served list of waiting identifiers. The spool admits connections
// to its sessions through one (keyed by connection serial), and every recorder has one
// inside WriterQueues (keyed by the burning flow's queue identifier).
//
// Identifiers are chosen by the caller; an identifier is normally in a list at most once.
// Every operation is safe from any thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

class Queue {
public:
    static constexpr int kCapacity = 1000;
    // The rank reported for an identifier that waits in no list.
    static constexpr int kNotQueued = 1000;

    explicit Queue(int capacity = kCapacity) : capacity_(capacity) {}
    virtual ~Queue() = default;
    Queue(const Queue&) = delete;
    Queue& operator=(const Queue&) = delete;

    // Appends id. A full list throws "too many users at the same time" and stays as it was.
    virtual void add(int32_t id);
    // Index of the first entry equal to id (0 = head), kNotQueued when absent.
    virtual int getRank(int32_t id) const;
    // Deletes the first entry equal to id and closes the gap; nothing when absent.
    virtual void remove(int32_t id);

    int size() const;
    int capacity() const { return capacity_; }

private:
    // Fixed after construction.
    const int capacity_;

    mutable std::mutex idsLock_;  // guards ids_
    std::vector<int32_t> ids_;    // arrival order; index 0 is the head
};
