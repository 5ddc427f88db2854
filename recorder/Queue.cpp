#include "recorder/Queue.h"

#include <algorithm>

#include "base/Exception.h"

void Queue::add(int32_t id) {
    std::lock_guard<std::mutex> guard(idsLock_);
    if (static_cast<int>(ids_.size()) >= capacity_) throw Exception("too many users at the same time");
    ids_.push_back(id);
}

int Queue::getRank(int32_t id) const {
    std::lock_guard<std::mutex> guard(idsLock_);
    auto it = std::find(ids_.begin(), ids_.end(), id);
    return it == ids_.end() ? kNotQueued : static_cast<int>(it - ids_.begin());
}

void Queue::remove(int32_t id) {
    std::lock_guard<std::mutex> guard(idsLock_);
    auto it = std::find(ids_.begin(), ids_.end(), id);
    if (it != ids_.end()) ids_.erase(it);
}

int Queue::size() const {
    std::lock_guard<std::mutex> guard(idsLock_);
    return static_cast<int>(ids_.size());
}
