#pragma once

// A monitoring worker's life, and the registry of every task's workers. What
// users are told of it is docs/lifetime.md; what the code keeps is stated
// here, once.
//
// States (RTSWorkerState), written under the task's table lock:
// - Passing: its passes and pauses. A stop cancels it, so that it ends in its
//   pause (the one place where it may be cancelled) or at its next look; at
//   exit it is left in its pause, as Python leaves a daemon thread.
// - Publishing: from its copy-out until it is done with Python. It may wait
//   for the interpreter lock or block in its callback, so a stop only marks
//   it, and it ends as the publication ends.
// - Stopped, StoppedInPublication: told to stop in one of the two above.
//   From then on it touches nothing of its task but what it shares by
//   shared_ptr (RTSMonWorkers, RTSWorker): the task may be gone.
// A worker is detached as it is told to stop and never joined, by anyone:
// stopping a worker costs what telling it costs, as leaving a Python daemon
// thread does.
//
// Thread states: each publication (withThreadState) makes one, takes the
// interpreter lock with it, and clears and deletes it at its end: between
// publications a worker has none. It is made under the registry lock, which
// the finalizing interpreter takes as it clears its own data, after every
// module and before it frees the thread states and itself, whether or not the
// exit hook ran (a program may clear the hooks away: atexit._clear()); a
// worker that comes to make one later, or once the interpreter finalizes,
// parks. What the interpreter clears there is its per-interpreter dictionary,
// which Python code cannot reach.
//
// Exit: the hook (stopAllAtExit) raises rtsExitBegan, stops every worker of
// every task, then waits kExitGrace for those still inside a publication; a
// SIGINT ends that wait. No worker starts once it ran.
//
// Python code runs on a worker only inside withThreadState and through
// rtsRunPython, so that a thread that Python ends during finalization parks
// and never unwinds through the module.
//
// fork: the child forgets the parent's workers; a worker of another fork
// generation is the parent's (endIfForkedChild).
//
// Locks, in this order: the registry lock, then a task's table lock. The
// interpreter lock is never awaited, and no Python code runs, while either is
// held.

#include <Python.h>
#include <pthread.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "../utilities/RTSInterpreterExit.h"

constexpr std::chrono::milliseconds kExitGrace{1000};

enum class RTSWorkerState { Passing, Publishing, Stopped, StoppedInPublication };

// One worker, shared by the worker and its task.
struct RTSWorker {
    pthread_t thread{};
    RTSWorkerState state = RTSWorkerState::Passing;
    unsigned forkGeneration = 0;
};

// The workers of one task, under its table lock: `stopping` once the task
// stopped them all (no worker starts then).
struct RTSMonWorkers {
    explicit RTSMonWorkers(std::shared_ptr<std::mutex> tableLock) : lock(std::move(tableLock)) {}

    std::shared_ptr<std::mutex> lock;
    bool stopping = false;
    std::vector<std::shared_ptr<RTSWorker>> running;
};

namespace rtsWorkers {

// The task side.
void enroll(const std::shared_ptr<RTSMonWorkers>& workers);
void withdraw(const std::shared_ptr<RTSMonWorkers>& workers);
// Starts `worker` as a thread running `run(argument)` and lists it; false
// when the system refused the thread, the task stopped, or exit began.
bool start(RTSMonWorkers& workers, const std::shared_ptr<RTSWorker>& worker,
           void* (*run)(void*), void* argument);
// Stops one worker (a registration failed after it started it); the task's
// others go on.
void stop(RTSMonWorkers& workers, const std::shared_ptr<RTSWorker>& worker);
// Stops every worker of the task. Allocates nothing: it runs as a service
// goes, also with no memory left.
void stopAll(RTSMonWorkers& workers);
// The exit hook: stops every worker of every task and waits for those inside
// a publication. False when SIGINT ended the wait, with the Python error set.
// With the interpreter lock held.
bool stopAllAtExit();
// Called once at import, with the interpreter lock held: sets up what holds
// the last thread states back as the interpreter is torn down (see above).
// False with a Python error set when it cannot.
bool guardTeardown();

// The worker side.
// First thing on a new worker: makes what the worker needs to report a
// failure later, when memory may be exhausted. False when there is no memory
// for it: the worker is no longer listed and must end at once.
bool begin(RTSMonWorkers& workers, RTSWorker& worker);
// Whether the worker goes on, at the start of a pass; under the table lock.
inline bool goesOn(const RTSWorker& worker) { return worker.state == RTSWorkerState::Passing; }
// Once the worker is done with Python: answers whether it goes on (it was
// not told to stop meanwhile).
bool leavePublication(RTSMonWorkers& workers, RTSWorker& worker);
// In a child forked by this worker's callback: ends the child once the
// callback returned, with status 0, or when it raised (the error set, the
// interpreter lock held) as Python ends for that error: a SystemExit's
// status, else the error reported and 1.
void endIfForkedChild(const RTSWorker& worker, PyObject* callback);

// Makes a thread state for the calling worker and takes the interpreter lock
// with it; null when no state can be made (no memory). Parks for good where
// Python would end the thread.
PyThreadState* enterPython();
// Clears the state that enterPython made (its threading.local() data goes)
// and deletes it, giving the lock away.
void leavePython(PyThreadState* state);

// Runs `code` with the interpreter lock held, inside a thread state made for
// it alone. False when no state could be made.
template <class Code>
bool withThreadState(Code&& code)
{
    PyThreadState* const state = enterPython();
    if (!state)
        return false;
    rtsRunPython(code);
    leavePython(state);
    return true;
}

} // namespace rtsWorkers
