#include "service/SessionImageSink.h"

#include "base/Exception.h"
#include "spool/Session.h"

SessionImageSink::SessionImageSink(Session& session) : session_(session), track_(session.getCurrentTrack()) {}

void SessionImageSink::expect(int64_t bytes) {
    if (session_.wouldExceedLimit(bytes)) throw Exception("session too big");
}

void SessionImageSink::append(const char* data, size_t length) {
    session_.appendToTrack(track_, data, static_cast<int64_t>(length));
}

void SessionImageSink::discard() { session_.discardTrack(track_); }
