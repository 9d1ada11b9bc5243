#pragma once

// How long the monitoring workers live: what the code must keep so that
// the rules users are given (docs/lifetime.md) hold.
//
// - Joining: a worker is joined only where it cannot be waiting for the
//   interpreter lock: in its pause, the one place where it can be cancelled,
//   or between passes. From its copy-out until it is done with Python
//   (inPublication) it is detached instead, and so is every worker that a
//   worker thread stops: a worker never joins anyone.
// - A stopped task: once `stopping` is set (under the table lock) a worker
//   touches nothing of its task but what it shares by shared_ptr (its
//   RTSMonWorkers and RTSWorker): the task may be gone.
// - Exit: the hook raises rtsExitBegan before anything else (RelGILLock.h
//   says why the guards may read it relaxed), asks every worker of every
//   task to stop before it joins any, then waits kExitGrace for the detached
//   ones, a wait that SIGINT ends. No worker starts once the flag is up.
// - Python code: it runs on the module's behalf only inside a guard and
//   through rtsRunPython (a callback, a reference dropped, a thread state
//   cleared, a report), so that a thread that Python ends during
//   finalization parks and never unwinds through the module.
// - Kept thread states: each worker makes one at its start (or at its first
//   publication) and reserves room for it among the orphaned states then,
//   since a worker that ends must not allocate. A state is disposed of with
//   the interpreter lock held: by its detached worker as its current state
//   (endOwnThreadState), else by an interpreter thread from the orphaned
//   list; never once the interpreter finalizes, which disposes of every
//   thread state itself.
// - fork: the child forgets the parent's workers, their states and the
//   orphaned ones; a worker of another fork generation is the parent's.
// - The collector sees a service's callback and instance dictionary, so a
//   cycle through the service is collected and stops its workers.
//
// Locks, in this order: the registry lock, then a task's table lock. The
// interpreter lock is never awaited, and no Python code runs, while either
// is held.

#include <Python.h>
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "../utilities/RTSInterpreterExit.h"

constexpr std::chrono::milliseconds kExitGrace{1000};

// Raised by a new worker once it holds its thread's C++ runtime data, which
// the C library makes on the thread's first use of it and, failing that for
// want of memory, ends the whole process (status 127, "cannot allocate
// memory for thread-local data"). The starter waits for it, so that no
// worker comes to that first use later, when the memory may be exhausted;
// a worker that finds no memory for it ends at once (started false).
struct RTSWorkerReady {
    std::mutex lock;
    std::condition_variable raised;
    bool ready = false;
    bool started = false;

    void raise(bool workerStarted)
    {
        std::lock_guard<std::mutex> guard(lock);
        ready = true;
        started = workerStarted;
        raised.notify_all();
    }

    bool wait()
    {
        std::unique_lock<std::mutex> guard(lock);
        raised.wait(guard, [this] { return ready; });
        return started;
    }
};

// One worker, shared by the worker and its task. Guarded by the task's
// table lock, except threadState (the worker's own while it runs, then
// whoever disposes of it) and what the lifetime unit guards by its own lock.
struct RTSWorker {
    pthread_t thread{};
    // Set when its task stops it, or the registration that started it
    // failed: it ends at the next look.
    bool toldToStop = false;
    // From its copy-out until it is done with Python: it may wait for the
    // interpreter lock or block in its callback, so it is never joined.
    bool inPublication = false;
    bool detached = false;
    PyThreadState* threadState = nullptr;
    unsigned forkGeneration = 0;
    // Guarded by its own lock.
    RTSWorkerReady ready;
};

// The workers of one task and its stop request, under the table lock.
struct RTSMonWorkers {
    explicit RTSMonWorkers(std::shared_ptr<std::mutex> tableLock) : lock(std::move(tableLock)) {}

    std::shared_ptr<std::mutex> lock;
    bool stopping = false;
    std::vector<std::shared_ptr<RTSWorker>> running;
};

namespace rtsLifetime {

void enroll(const std::shared_ptr<RTSMonWorkers>& workers);
void withdraw(const std::shared_ptr<RTSMonWorkers>& workers);
// True once exit began or the interpreter finalizes: no worker may start.
bool startsRefused();
// Tells every worker of the task to stop and joins those that may be joined
// here (see above). The caller holds the interpreter lock.
void stop(RTSMonWorkers& workers);
// Stops one worker of the task, as stop() stops them all, when the
// registration that started it failed; the task's other workers go on. The
// caller holds the interpreter lock.
void stopOne(RTSMonWorkers& workers, const std::shared_ptr<RTSWorker>& worker);
// Stops a worker that found no memory for its thread's C++ runtime data
// and ends at once (it made no thread state). The caller does not hold the
// interpreter lock.
void withdrawUnstarted(RTSMonWorkers& workers, const std::shared_ptr<RTSWorker>& worker);
// The exit hook: stops every worker of every task. False when SIGINT ended
// the wait, with the Python error set.
bool stopAllAtExit();
// Called as the finalizing interpreter clears the module, before it frees
// its thread states and itself (also when no exit hook ran: atexit._clear()):
// returns once no worker is making its thread state; any worker that comes
// to make one later sees the interpreter finalizing, and parks.
void awaitThreadStatesBeingMade();

// Worker side.
void workerStarted(RTSWorker& worker);
// Every way a worker ends passes here (a return, cancellation): its kept
// thread state, if it still has one, is left for an interpreter thread to
// dispose of. Touches no Python object.
void workerEnded(RTSWorker& worker);
// Makes the worker's thread state the first time; false when it cannot be
// made (no memory). Parks for good if the interpreter finalizes.
bool keepThreadState(RTSWorker& worker);
// A detached worker that ends on its own, after its last PyLockGIL scope:
// takes the lock once more with its state, clears it and deletes it, the
// lock with it. Parks where Python would stop the thread.
void endOwnThreadState(RTSWorker& worker);
// In a child forked by this worker's callback: ends the child (see above)
// once the callback returned, with status 0, or when it raised (the error
// set, the interpreter lock held) as Python ends for that error: a
// SystemExit's status, else the error reported and 1.
void endIfForkedChild(const RTSWorker& worker, PyObject* callback);

} // namespace rtsLifetime
