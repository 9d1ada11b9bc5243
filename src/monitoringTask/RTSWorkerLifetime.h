#pragma once

// How long the monitoring workers live, and what each way of ending a
// service, a worker or the process does to them. The README repeats this.
//
// - del (the last reference to an RT_Service goes): its workers are told to
//   stop. On an interpreter thread, a worker in its pause is cancelled there
//   and joined, so the call returns with those threads gone; a worker inside
//   a publication (waiting for the interpreter lock, or in its callback) is
//   detached, skips the rest of the publication or ends as soon as its
//   callback returns, and touches nothing of the destroyed service. On a
//   worker thread (a callback dropped a service, its own or another's) no
//   worker is ever joined: all of them are detached, the paused ones
//   cancelled. A worker never waits for another worker.
// - A cycle (an application holding its service, the service holding a
//   bound method of the application): the collector sees the service's
//   callback and its instance dictionary, so the cycle is collected and its
//   workers are stopped as on del.
// - Exit: before the interpreter finalizes, every worker of every service is
//   asked to stop first, then the paused ones are joined. A worker inside its
//   callback gets kExitGrace to finish; Ctrl-C (SIGINT) ends that wait with
//   KeyboardInterrupt. After it the worker is left running, as a daemon
//   thread is. No worker starts once exit began.
// - Finalization: a thread that Python itself would stop (a worker, a daemon
//   thread inside the module) and that reaches for the interpreter lock
//   while the interpreter finalizes parks there for good, holding nothing;
//   it runs no destructor that would touch a Python object. The finalizing
//   thread's own calls into the module return their answers.
// - fork: the child has none of the parent's workers. A worker that forked
//   in its callback stops being a worker in the child: once the callback
//   returns there, the child ends with status 0 without running Python
//   again (unless the callback ended or replaced the child itself).
// - Each worker's interpreter thread state is made when the worker starts
//   (or, where it could not be made then, at its first publication) and
//   kept until the worker ends, however it ends; a forked child keeps none
//   of the parent's.
//
// Locks, in this order: the registry lock, then a task's table lock. The
// interpreter lock is never awaited while either is held.

#include <Python.h>
#include <pthread.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "../utilities/RTSInterpreterExit.h"

constexpr std::chrono::milliseconds kExitGrace{1000};

// One worker, shared by the worker and its task. Guarded by the task's
// table lock, except threadState (the worker's own while it runs, then
// whoever disposes of it) and what the lifetime unit guards by its own lock.
struct RTSWorker {
    pthread_t thread{};
    // From its copy-out until it is done with Python: it may wait for the
    // interpreter lock or block in its callback, so it is never joined.
    bool inPublication = false;
    bool detached = false;
    PyThreadState* threadState = nullptr;
    unsigned forkGeneration = 0;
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
// The exit hook: stops every worker of every task. False when SIGINT ended
// the wait, with the Python error set.
bool stopAllAtExit();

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
// In a child forked by this worker's callback: ends the child (see above).
void endIfForkedChild(const RTSWorker& worker);

} // namespace rtsLifetime
