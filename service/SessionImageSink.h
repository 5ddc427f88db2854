// The image track of the connection's session as the target of a disc import: what
// readcd reads is stored like an upload (the session's size limit, the spool's room), and
// a failed import leaves no partial track behind.
//
// Used by the connection's thread only, for the duration of one import; the session must
// outlive it.
#pragma once

#include "recorder/ImageImport.h"

class Session;

class SessionImageSink : public ImageTrackSink {
public:
    // The target is the session's current track, the image track newTrack has just made
    // (the job request walks the tracks afterwards; the sink keeps its number).
    explicit SessionImageSink(Session& session);

    // "session too big" when the session cannot take `bytes` more.
    void expect(int64_t bytes) override;
    void append(const char* data, size_t length) override;
    void discard() override;

private:
    Session& session_;
    const int track_;
};
