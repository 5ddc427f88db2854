// The one seam for wall-clock time and sleeping, so tests of rotation, deadlines and
// time-outs can run on a fake clock. Thread-safe; the test hooks are for tests only.
#pragma once

#include <ctime>
#include <functional>

namespace Clock {

// Seconds since the epoch (time(nullptr) unless a test replaced it).
time_t now();
// Sleeps (really, unless a test replaced the sleeper).
void sleepMs(long ms);
void sleepSeconds(long s);

// Tests: replace the clock / the sleeper; pass an empty function to restore the real one.
void setNowForTest(std::function<time_t()> f);
void setSleepForTest(std::function<void(long ms)> f);

}  // namespace Clock
