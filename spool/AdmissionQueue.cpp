#include "spool/AdmissionQueue.h"

#include <algorithm>

#include "base/Exception.h"
#include "base/Log.h"
#include "service/ClientLink.h"

void AdmissionQueue::add(int32_t id) {
    std::lock_guard<std::mutex> guard(idsLock_);
    if (static_cast<int>(ids_.size()) >= capacity_) throw Exception("too many users at the same time");
    ids_.push_back(id);
}

int AdmissionQueue::getRank(int32_t id) const {
    std::lock_guard<std::mutex> guard(idsLock_);
    auto it = std::find(ids_.begin(), ids_.end(), id);
    return it == ids_.end() ? 1000 : static_cast<int>(it - ids_.begin());
}

void AdmissionQueue::remove(int32_t id) {
    std::lock_guard<std::mutex> guard(idsLock_);
    auto it = std::find(ids_.begin(), ids_.end(), id);
    if (it != ids_.end()) ids_.erase(it);
}

int AdmissionQueue::size() const {
    std::lock_guard<std::mutex> guard(idsLock_);
    return static_cast<int>(ids_.size());
}

bool waitForService(const AdmissionQueue& queue, int maxRank, int32_t id, ClientLink& link) {
    theLog.write(2, emptyString + "Server::waitForService " + maxRank);
    int rank = queue.getRank(id);
    int previous = rank + 1;
    bool cancelled = false;
    while (rank > maxRank) {
        if (rank < previous) {
            theLog.write(3, emptyString + "Server::waitForService" + " until " + (maxRank + 1) +
                                " now " + (rank + 1));
            link.sendMessage("HINT", emptyString + "rank " + (rank - maxRank));
        }
        cancelled = link.wasCancelled(1);
        previous = rank;
        rank = queue.getRank(id);
        if (rank <= maxRank) break;
        if (cancelled) {
            theLog.write(2, "Server::waitForService cancelled");
            return true;
        }
    }
    if (cancelled) {
        theLog.write(2, "Server::waitForService cancelled");
        return true;
    }
    theLog.write(2, emptyString + "Server::waitForService " + rank + " <= " + maxRank);
    return false;
}
