// The waiting loop of a connection that stands in a Queue: for a recorder (the writer
// queues, maxRank 0) or for a spool session (the store's admission queue, maxRank =
// maxOpenSessions - 1).
#pragma once

#include <cstdint>

class ClientLink;
class Queue;

// Waits until id's rank in `queue` is at most maxRank. Whenever the rank has improved
// (and on the first pass) the client receives "HINT rank <rank - maxRank>". Between polls
// the connection sends its recorder listing and waits up to a second for a client line
// (link.wasCancelled(1)); a connection that burns offline sleeps a second instead.
// Returns true when the wait was cancelled; id then stays in the queue and removing it
// is the caller's job. Runs on the waiting thread and holds no lock between polls.
bool waitForService(const Queue& queue, int maxRank, int32_t id, ClientLink& link);
