#include "base/Thread.h"

#include <cxxabi.h>
#include <semaphore.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <mutex>
#include <vector>

#include "base/Exception.h"
#include "base/Log.h"

namespace {

// The thread registry. registryMutex guards nextId and mainObject; liveThreads is also
// only changed under it, but is atomic so that current() can read it without the lock
// (the log asks for the current thread on every line).
std::mutex registryMutex;
std::atomic<int> liveThreads{0};
int nextId = 0;
Thread* mainObject = nullptr;

// Each thread's own Thread object.
thread_local Thread* currentObject = nullptr;

int kernelTaskId() { return static_cast<int>(syscall(SYS_gettid)); }

// The idle threads of start(). An idle thread waits on a semaphore of its own for the next
// object until the keep time has passed; start() takes it out of idleWorkers, stores the
// object in `next` and releases the semaphore after dropping poolMutex, so the woken thread
// never has to wait for that lock. poolMutex guards idleWorkers; `next` is written by the
// one starter that took the worker out of the list, before the release. The newest idle
// thread is taken first (its stack is still warm).
struct IdleWorker {
    IdleWorker() { sem_init(&ready, 0, 0); }
    ~IdleWorker() { sem_destroy(&ready); }
    IdleWorker(const IdleWorker&) = delete;
    IdleWorker& operator=(const IdleWorker&) = delete;
    // Waits up to ms for the release; false on time-out.
    bool waitFor(int ms) {
        struct timespec until;
        clock_gettime(CLOCK_MONOTONIC, &until);
        until.tv_sec += ms / 1000;
        until.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
        if (until.tv_nsec >= 1000000000L) {
            until.tv_sec += 1;
            until.tv_nsec -= 1000000000L;
        }
        for (;;) {
            if (sem_clockwait(&ready, CLOCK_MONOTONIC, &until) == 0) return true;
            if (errno != EINTR) return false;
        }
    }
    void wait() {
        while (sem_wait(&ready) != 0) {
        }
    }
    // POSIX semaphores may be destroyed as soon as the waiter returns, so the starter's
    // post may still be finishing while the woken thread goes on.
    sem_t ready;
    Thread* next = nullptr;
};
constexpr size_t kMaxIdleThreads = 64;
std::mutex poolMutex;
std::vector<IdleWorker*> idleWorkers;
std::atomic<int> idleKeepMs{5000};

// A fork while another thread holds the registry would leave the child's copy locked.
// The child has none of the parent's idle threads: it forgets them.
void lockRegistryForFork() {
    poolMutex.lock();
    registryMutex.lock();
}
void unlockRegistryAfterFork() {
    registryMutex.unlock();
    poolMutex.unlock();
}
void unlockRegistryInChild() {
    registryMutex.unlock();
    idleWorkers.clear();
    poolMutex.unlock();
}

struct MainThreadSetup {
    MainThreadSetup() {
        pthread_atfork(lockRegistryForFork, unlockRegistryAfterFork, unlockRegistryInChild);
        {
            std::lock_guard<std::mutex> g(registryMutex);
            nextId = static_cast<int>(getpid());
        }
        Thread* t = new Thread();
        {
            std::lock_guard<std::mutex> g(registryMutex);
            mainObject = t;
        }
        currentObject = t;
    }
};

// Created before main so that the initial thread has its object (id = process id).
MainThreadSetup mainThreadSetup __attribute__((init_priority(102)));

}  // namespace

Thread::Thread() : handle_(pthread_self()) {
    std::lock_guard<std::mutex> g(registryMutex);
    liveThreads.fetch_add(1);
    id_ = nextId++;
}

Thread::~Thread() {
    {
        std::lock_guard<std::mutex> g(registryMutex);
        liveThreads.fetch_sub(1);
        if (mainObject == this) mainObject = nullptr;
    }
    if (currentObject == this) currentObject = nullptr;
}

bool Thread::start() {
    IdleWorker* worker = nullptr;
    {
        std::lock_guard<std::mutex> g(poolMutex);
        if (!idleWorkers.empty()) {
            worker = idleWorkers.back();
            idleWorkers.pop_back();
        }
    }
    if (worker) {
        worker->next = this;
        sem_post(&worker->ready);
        return true;
    }
    pthread_t h;
    if (pthread_create(&h, nullptr, pooledRoutine, this) != 0) return false;
    pthread_detach(h);
    return true;
}

void* Thread::pooledRoutine(void* self) {
    Thread* t = static_cast<Thread*>(self);
    int tid = kernelTaskId();
    IdleWorker me;
    for (;;) {
        runObject(t, tid);
        {
            std::lock_guard<std::mutex> g(poolMutex);
            if (idleWorkers.size() >= kMaxIdleThreads) return nullptr;
            idleWorkers.push_back(&me);
        }
        if (!me.waitFor(idleKeepMs.load())) {
            std::unique_lock<std::mutex> lock(poolMutex);
            auto it = std::find(idleWorkers.begin(), idleWorkers.end(), &me);
            if (it != idleWorkers.end()) {
                idleWorkers.erase(it);
                return nullptr;
            }
            // A starter took this thread just as the keep time ended: its object comes.
            lock.unlock();
            me.wait();
        }
        t = me.next;
    }
}

int Thread::idleThreadCount() {
    std::lock_guard<std::mutex> g(poolMutex);
    return static_cast<int>(idleWorkers.size());
}

void Thread::setIdleKeepMs(int ms) { idleKeepMs.store(ms); }

bool Thread::startJoinable() {
    joinable_ = true;
    if (pthread_create(&joinHandle_, nullptr, startRoutine, this) != 0) {
        joinable_ = false;
        return false;
    }
    started_ = true;
    return true;
}

void Thread::join() {
    if (!started_) return;
    pthread_join(joinHandle_, nullptr);
    started_ = false;
}

void* Thread::startRoutine(void* self) {
    runObject(static_cast<Thread*>(self), kernelTaskId());
    return nullptr;
}

void Thread::runObject(Thread* t, int tid) {
    currentObject = t;
    t->handle_ = pthread_self();
    {
        std::lock_guard<std::mutex> g(registryMutex);
        if (!mainObject || tid != mainObject->id_) t->id_ = tid;
    }
    // Nothing may escape run(): an exception leaving a thread would end the process.
    try {
        t->run();
    } catch (abi::__forced_unwind&) {
        throw;  // thread cancellation must unwind
    } catch (const Exception& e) {
        theLog.write(1, emptyString + "Thread " + t->id_ + ": " + e.getMessage());
    } catch (const std::exception& e) {
        theLog.write(1, emptyString + "Thread " + t->id_ + ": " + e.what());
    } catch (...) {
        theLog.write(1, emptyString + "Thread " + t->id_ + ": unknown exception");
    }
    if (!t->joinable_) delete t;
    currentObject = nullptr;
}

Thread* Thread::current() {
    if (liveThreads.load() == 0) return nullptr;
    return currentObject;
}

int Thread::threadCount() { return liveThreads.load(); }

Thread* Thread::mainThreadObject() {
    std::lock_guard<std::mutex> g(registryMutex);
    return mainObject;
}

void Thread::restartMain(int pid) {
    Thread* old;
    {
        std::lock_guard<std::mutex> g(registryMutex);
        if (liveThreads.load() != 1 || !mainObject || mainObject->id_ == pid) return;
        old = mainObject;
        mainObject = nullptr;
        nextId = pid;
    }
    delete old;
    Thread* t = new Thread();
    {
        std::lock_guard<std::mutex> g(registryMutex);
        mainObject = t;
    }
    currentObject = t;
}
