#include "recorder/JobCounters.h"

#include <atomic>

namespace {

std::atomic<uint64_t> jobTable[kJobKinds][kJobResults];
std::atomic<uint64_t> uploaded{0};
std::atomic<uint64_t> written{0};
std::atomic<uint64_t> retries{0};

}  // namespace

const char* jobKindName(JobKind kind) {
    switch (kind) {
        case JobKind::Data: return "data";
        case JobKind::Audio: return "audio";
        case JobKind::Copy: return "copy";
        case JobKind::Blank: return "blank";
        case JobKind::Image: return "image";
        case JobKind::Verify: return "verify";
    }
    return "data";
}

const char* jobResultName(JobResult result) {
    switch (result) {
        case JobResult::Ok: return "ok";
        case JobResult::Error: return "error";
        case JobResult::Cancelled: return "cancelled";
    }
    return "error";
}

JobKind jobKindOfCode(std::string_view jobCode) {
    if (jobCode.empty()) return JobKind::Data;
    switch (jobCode.front()) {
        case 'A': return JobKind::Audio;
        case 'I': return JobKind::Image;
        case 'C': return JobKind::Copy;
        case 'B': return JobKind::Blank;
        case 'V': return JobKind::Verify;
        default: return JobKind::Data;
    }
}

JobResult jobResultOfText(std::string_view result) {
    if (result == "OK") return JobResult::Ok;
    if (result.find("cancelled") != std::string_view::npos) return JobResult::Cancelled;
    return JobResult::Error;
}

namespace jobCounters {

void countJob(JobKind kind, JobResult result) {
    jobTable[static_cast<int>(kind)][static_cast<int>(result)].fetch_add(1, std::memory_order_relaxed);
}

void addUploadedBytes(int64_t bytes) {
    if (bytes > 0) uploaded.fetch_add(static_cast<uint64_t>(bytes), std::memory_order_relaxed);
}

void addWrittenBytes(int64_t bytes) {
    if (bytes > 0) written.fetch_add(static_cast<uint64_t>(bytes), std::memory_order_relaxed);
}

void countBurnRetry() { retries.fetch_add(1, std::memory_order_relaxed); }

uint64_t jobs(JobKind kind, JobResult result) {
    return jobTable[static_cast<int>(kind)][static_cast<int>(result)].load(std::memory_order_relaxed);
}
uint64_t uploadedBytes() { return uploaded.load(std::memory_order_relaxed); }
uint64_t writtenBytes() { return written.load(std::memory_order_relaxed); }
uint64_t burnRetries() { return retries.load(std::memory_order_relaxed); }

}  // namespace jobCounters
