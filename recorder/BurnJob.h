// The flow of a burn: how many recorders work in parallel, the wait in the recorder
// queues, the reservation, the medium wait, image and write per copy, verification,
// ejection, release and the sessions log; the copies shared by parallel workers.
#pragma once

#include <cstdint>
#include <functional>

#include "base/String.h"

class ClientLink;
struct JobRequest;
struct Recorder;
struct RecorderContext;

// Burns the job's copies. Returns the final reply text ("cdrecord success") when every
// requested copy was written; throws Exception otherwise (a multi-copy burn names how
// many copies failed and the first failure). Every recorder the job took is released,
// its queue place left and its image file emptied whatever happens; every worker thread
// has ended when this returns.
String burnSession(RecorderContext& context, const JobRequest& job, ClientLink& connection);

// The reservation a recorder job starts with: joins the writer queues as `flow` (the
// recorder the job names, else every recorder that writes the job's medium at its speed),
// waits for the turn (the client sees its rank; a cancel ends the wait with "waiting for
// writer cancelled"), reserves the recorder the queues give and runs `work` on it. The
// queues are left whatever happens; once `work` runs, freeing the recorder is its part
// (a reservation that fails before has freed it).
void withReservedRecorder(RecorderContext& context, const JobRequest& job, ClientLink& connection, int32_t flow,
                          bool onWorker, const std::function<void(Recorder&)>& work);

// The same for a reading drive (a copy's master, a disc to import): joins the queues of
// every recorder that reads CDs as `flow` (a reading-queue identifier, see
// WriterQueues::readerFlowId), waits for the turn (a cancel ends the wait with "waiting
// for reader cancelled") and reserves it. The queues are left whatever happens; once
// `work` runs, freeing the drive is its part.
void withReservedReader(RecorderContext& context, const JobRequest& job, ClientLink& connection, int32_t flow,
                        const std::function<void(Recorder&)>& work);

// A job on one medium of a reserved recorder (a blank, a verification): the start time,
// the client's cancel cleared, the medium awaited, `work`, the medium ejected when
// ejectOnDone; after a failure a medium still present is ejected when ejectOnDone. The
// recorder is freed either way; the failure is passed on.
void runOnMedium(Recorder& recorder, const std::function<void()>& work);
