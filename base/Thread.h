// Base of the program's thread classes (connection threads, recording workers, the
// status-port thread). A started Thread runs run() on a detached POSIX thread of its own and
// deletes itself when run() returns: create it with new, start it, never touch it again.
// The POSIX threads behind start() are kept for a while after their object is done and
// take the next started object (a connection rate of thousands a second would otherwise
// spend most of its time creating threads and unmapping their stacks); one thread still
// runs one object at a time, so every started object has a thread of its own while it
// runs.
// A thread started with startJoinable() (the workers of a multi-recorder burn) belongs to
// its creator instead, who joins it and then deletes it.
// Its id (the kernel task id of the running thread; the process id for the initial thread)
// is printed on every log line.
#pragma once

#include <pthread.h>

class Thread {
public:
    Thread();
    virtual ~Thread();
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // Starts the object on a detached thread: an idle one when there is one, else a new
    // one. Returns false when no thread could be created; the object then still belongs to
    // the caller, who must delete it.
    bool start();
    // Starts a joinable thread instead: the object stays the caller's, who join()s it
    // before deleting it (the destructor does not join). Returns false when no thread
    // could be created.
    bool startJoinable();
    // Waits until run() of a thread started with startJoinable() has returned; nothing
    // for a thread that was not started that way or was joined already.
    void join();
    virtual void run() {}

    int getId() const { return id_; }
    pthread_t handle() const { return handle_; }

    // The calling thread's object (the main thread object for the initial thread), or
    // null when no Thread object exists at all.
    static Thread* current();
    // Live Thread objects (including the main thread object).
    static int threadCount();
    // After fork(): give the child's initial thread a fresh object whose id is `pid`,
    // when only the main thread object exists and its id differs.
    static void restartMain(int pid);
    static Thread* mainThreadObject();

    // Idle threads of start(): how many wait for an object now, and how long one waits
    // before it ends (default 5000 ms; at most 64 wait at a time, more end at once).
    static int idleThreadCount();
    static void setIdleKeepMs(int ms);

private:
    static void* startRoutine(void* self);
    static void* pooledRoutine(void* self);
    // Runs this object's run() on the calling thread and, unless joinable, deletes it.
    static void runObject(Thread* t, int tid);
    pthread_t handle_;
    int id_;
    bool joinable_ = false;   // started by startJoinable(): not deleted when run() ends
    bool started_ = false;    // joinable and not yet joined
    pthread_t joinHandle_{};
};
