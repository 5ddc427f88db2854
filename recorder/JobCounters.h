// Process-wide counters of what the server has done since it started: finished jobs by
// kind and result, bytes received into the spool, bytes written to media and burn
// retries. Monitoring reads them (the metrics page); every thread may count.
//
// All counters are relaxed atomics: each is a single monotonic number, and a reader
// needs no consistency between two of them.
#pragma once

#include <cstdint>
#include <string_view>

enum class JobKind : int { Data, Audio, Copy, Blank, Image, Verify };
enum class JobResult : int { Ok, Error, Cancelled };

constexpr int kJobKinds = 6;
constexpr int kJobResults = 3;

// The label texts: "data", "audio", "copy", "blank", "image", "verify" and "ok",
// "error", "cancelled".
const char* jobKindName(JobKind kind);
const char* jobResultName(JobResult result);

// The kind of a recording job from its job code (the kind letters of the sessions log:
// "S" files, "A" audio, "I" an image file, "C" a copy, each with "D" for a DVD), and the
// result from its result text ("OK", else an error; a text naming "cancelled" is a
// cancellation).
JobKind jobKindOfCode(std::string_view jobCode);
JobResult jobResultOfText(std::string_view result);

namespace jobCounters {

void countJob(JobKind kind, JobResult result);
void addUploadedBytes(int64_t bytes);
void addWrittenBytes(int64_t bytes);
void countBurnRetry();

uint64_t jobs(JobKind kind, JobResult result);
uint64_t uploadedBytes();
uint64_t writtenBytes();
uint64_t burnRetries();

}  // namespace jobCounters
