#include "base/Clock.h"

#include <mutex>
#include <thread>

namespace {

std::mutex hooksMutex;  // guards nowHook and sleepHook
std::function<time_t()> nowHook;
std::function<void(long)> sleepHook;

}  // namespace

namespace Clock {

time_t now() {
    std::function<time_t()> f;
    {
        std::lock_guard<std::mutex> g(hooksMutex);
        f = nowHook;
    }
    return f ? f() : time(nullptr);
}

void sleepMs(long ms) {
    std::function<void(long)> f;
    {
        std::lock_guard<std::mutex> g(hooksMutex);
        f = sleepHook;
    }
    if (f) {
        f(ms);
        return;
    }
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void sleepSeconds(long s) { sleepMs(s * 1000); }

void setNowForTest(std::function<time_t()> f) {
    std::lock_guard<std::mutex> g(hooksMutex);
    nowHook = std::move(f);
}

void setSleepForTest(std::function<void(long ms)> f) {
    std::lock_guard<std::mutex> g(hooksMutex);
    sleepHook = std::move(f);
}

}  // namespace Clock
