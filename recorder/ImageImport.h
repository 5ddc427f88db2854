// Importing a disc as an ISO image into the session (readcd reads its ISO 9660 track into
// the session's image track), and the test read of a written disc's first sector before
// a verification.
//
// Threads: the runners work on the thread that holds the reading drive and write its
// writer state (state, progress) and medium record; every child they start is ended and
// reaped whatever way they leave.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/String.h"

class ClientLink;
struct JobRequest;
struct Recorder;
struct RecorderContext;

// Where the imported sectors go: the session's image track, with the spool's limits. The
// protocol layer implements it on its session; tests give their own.
class ImageTrackSink {
public:
    virtual ~ImageTrackSink() = default;
    // Before the copy: the image is `bytes` long. Throws "session too big" when the
    // session cannot take it.
    virtual void expect(int64_t bytes) = 0;
    // Appends the bytes to the track. Throws the spool's errors ("session too big", "out
    // of disk space", ...).
    virtual void append(const char* data, size_t length) = 0;
    // The import has failed: the track and what it holds so far are removed.
    virtual void discard() = 0;
};

// run_readcd: reads sectors start .. start + count of the disc in the reserved drive with
// readcd. A probe (count 0, `sink` unused) reads the first sectors and returns the size
// of the ISO 9660 image its primary volume descriptor names, in sectors (0 when there is
// none; "HINT size/KB <n>" and "HINT volumeID <id>" tell the client). A copy appends the
// `count` sectors to `sink`, with "HINT percentDone" as it goes, and returns the sectors
// copied. In simulation mode nothing is run and 0 is returned. Throws "readcd timeout"
// (120 seconds without anything from readcd), "readcd failed" (readcd ended with another
// status than 0, was cancelled by the client, or delivered fewer sectors than asked for)
// and the sink's errors.
int64_t runReadcd(Recorder& reader, int64_t start, int64_t count, ImageTrackSink* sink);

// testRead: readcd reads the first sector of the disc into a file of the private
// directory (see PrivateDir.h), which is removed again. Nothing in simulation mode.
// Throws "readcd timeout", "readcd failed".
void testRead(Recorder& recorder);

// The import command: reserves a reading drive (the reading queue, medium "CD"), waits
// for a medium, probes it and copies its ISO 9660 image into `sink`, ejects it. Returns
// the final reply text ("readcd success"); throws "No ISO 9660 image" for a disc without
// one. Whatever happens the drive is freed and its queue left; after a failure the sink
// has been told to discard the track and the medium is ejected when ejectOnDone is on.
String importImage(RecorderContext& context, const JobRequest& job, ClientLink& connection, ImageTrackSink& sink);
