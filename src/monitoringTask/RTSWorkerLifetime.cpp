// The workers' lifetime: the registry of every task's workers, stopping and
// joining, the exit hook, the fork handlers and the kept thread states. The
// contract is stated in RTSWorkerLifetime.h.
#include "RTSWorkerLifetime.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <new>
#include <unistd.h>

#include "RelGILLock.h"

namespace {

// Leaked on purpose: workers may still look at it while static objects are
// destroyed.
struct Registry {
    std::mutex lock;
    std::condition_variable detachedEnded;
    std::vector<std::shared_ptr<RTSMonWorkers>> all;
    // Detached workers that have not ended yet.
    int liveDetached = 0;
    // Kept states of workers that ended without the interpreter lock. A
    // worker that ends must not allocate: room for every kept state is made
    // when the state is made (keptStates of them, not yet disposed of).
    std::vector<PyThreadState*> orphanedStates;
    std::size_t keptStates = 0;
    std::vector<std::mutex*> heldForFork;
};

Registry& registry()
{
    static Registry* instance = new Registry;
    return *instance;
}

// Raised in every forked child; a worker started in another generation is
// not this process's worker.
std::atomic<unsigned> forkGeneration{0};

// Marks the threads that are workers: they never join anyone.
pthread_key_t workerKey;
const bool workerKeyMade = pthread_key_create(&workerKey, nullptr) == 0;

bool onWorkerThread() { return workerKeyMade && pthread_getspecific(workerKey) != nullptr; }

// A fork must not copy a table lock held by a worker into the child, where
// no thread would ever give it back: hold them all across the fork.
void lockAllForFork()
{
    Registry& reg = registry();
    reg.lock.lock();
    reg.heldForFork.clear();
    for (const auto& workers : reg.all)
        reg.heldForFork.push_back(workers->lock.get());
    // Copies of a task share one lock: take each lock once.
    std::sort(reg.heldForFork.begin(), reg.heldForFork.end());
    reg.heldForFork.erase(std::unique(reg.heldForFork.begin(), reg.heldForFork.end()),
                          reg.heldForFork.end());
    for (std::mutex* lock : reg.heldForFork)
        lock->lock();
}

void unlockAllAfterFork()
{
    Registry& reg = registry();
    for (std::mutex* lock : reg.heldForFork)
        lock->unlock();
    reg.lock.unlock();
}

// The child has none of the parent's workers: nothing to stop, join or wait
// for. Their thread states went with the interpreter's own after-fork
// clean-up.
void forgetWorkersInChild()
{
    Registry& reg = registry();
    forkGeneration.fetch_add(1);
    for (const auto& workers : reg.all)
        workers->running.clear();
    reg.liveDetached = 0;
    reg.orphanedStates.clear();
    reg.keptStates = 0;
    unlockAllAfterFork();
}

const bool forkHandlersInstalled =
    pthread_atfork(lockAllForFork, unlockAllAfterFork, forgetWorkersInChild) == 0;

#if PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030C0000
// Python 3.11's PyThreadState_New binds the state it made without looking
// whether it made one, and so dereferences null when no memory is left. It
// is these two steps, which the interpreter exports for its own threads.
extern "C" PyAPI_FUNC(void) _PyThreadState_SetCurrent(PyThreadState* state);

PyThreadState* newThreadState(PyInterpreterState* interpreter)
{
    PyThreadState* state = _PyThreadState_Prealloc(interpreter);
    if (state)
        _PyThreadState_SetCurrent(state);
    return state;
}
#else
PyThreadState* newThreadState(PyInterpreterState* interpreter)
{
    return PyThreadState_New(interpreter);
}
#endif

using RTSWorkerList = std::vector<std::shared_ptr<RTSWorker>>;

// Tells a worker taken off its task's list to stop. One outside a
// publication is cancelled (it ends in its pause, or before its next pass);
// answers true when it may be joined here, else it is detached. On a worker
// thread every worker is detached. Under the registry and table locks.
bool tellToStop(Registry& reg, RTSWorker& worker, bool joinAllowed)
{
    worker.toldToStop = true;
    if (!worker.inPublication)
        pthread_cancel(worker.thread);
    if (joinAllowed && !worker.inPublication)
        return true;
    worker.detached = true;
    ++reg.liveDetached;
    pthread_detach(worker.thread);
    return false;
}

// Sets the stop request and tells every worker: those that may be joined
// here are handed back, the others left out (null). Allocates nothing: it
// runs when a service goes, also with no memory left.
RTSWorkerList askToStop(RTSMonWorkers& workers, bool joinAllowed)
{
    Registry& reg = registry();
    std::lock_guard<std::mutex> regGuard(reg.lock);
    std::lock_guard<std::mutex> guard(*workers.lock);
    workers.stopping = true;
    RTSWorkerList toJoin;
    toJoin.swap(workers.running);
    for (std::shared_ptr<RTSWorker>& worker : toJoin) {
        if (!tellToStop(reg, *worker, joinAllowed))
            worker.reset();
    }
    return toJoin;
}

// Joins workers that are in their pause or outside Python: none of them
// waits for the interpreter lock, which is given away meanwhile all the same
// so that other Python threads run.
void joinAll(const RTSWorkerList& toJoin)
{
    if (toJoin.empty())
        return;
    PyRelinquishGIL unlocked;
    for (const auto& worker : toJoin) {
        if (worker)
            pthread_join(worker->thread, nullptr);
    }
}

// Clearing a state runs what its thread kept (threading.local() data), which
// may give the lock away: a thread that Python then ends parks, and one that
// has the lock back holds it with the interpreter not finalizing, so the
// state is still there to delete.
void disposeState(PyThreadState* state)
{
    rtsRunPython([state] { PyThreadState_Clear(state); });
    PyThreadState_Delete(state);
}

// With the interpreter lock held. One at a time, so that the room made for
// them stays. Once the interpreter finalizes, it disposes of every thread
// state itself, these included (it may have already): none is the module's
// to touch any more.
void disposeOrphanedStates()
{
    Registry& reg = registry();
    for (;;) {
        PyThreadState* state;
        {
            std::lock_guard<std::mutex> guard(reg.lock);
            if (reg.orphanedStates.empty() || rtsInterpreterFinalizing())
                return;
            state = reg.orphanedStates.back();
            reg.orphanedStates.pop_back();
            --reg.keptStates;
        }
        disposeState(state);
    }
}

// Waits, without the interpreter lock, until every detached worker ended
// or the grace is over; SIGINT ends the wait. False when it did, with the
// KeyboardInterrupt set.
bool waitForDetachedWorkers()
{
    Registry& reg = registry();
    const auto deadline = std::chrono::steady_clock::now() + kExitGrace;
    for (;;) {
        bool allEnded;
        {
            PyRelinquishGIL unlocked;
            std::unique_lock<std::mutex> guard(reg.lock);
            const auto slice = std::min(deadline, std::chrono::steady_clock::now()
                                                      + std::chrono::milliseconds(20));
            allEnded = reg.detachedEnded.wait_until(guard, slice,
                                                    [&reg] { return reg.liveDetached <= 0; });
        }
        if (allEnded || std::chrono::steady_clock::now() >= deadline)
            return true;
        if (PyErr_CheckSignals() < 0)
            return false;
    }
}

} // namespace

namespace rtsLifetime {

void enroll(const std::shared_ptr<RTSMonWorkers>& workers)
{
    std::lock_guard<std::mutex> guard(registry().lock);
    registry().all.push_back(workers);
}

void withdraw(const std::shared_ptr<RTSMonWorkers>& workers)
{
    std::lock_guard<std::mutex> guard(registry().lock);
    auto& all = registry().all;
    all.erase(std::remove(all.begin(), all.end(), workers), all.end());
}

bool startsRefused()
{
    // A worker started now would reach for the interpreter lock while the
    // interpreter is finalized. A task enrolled after the exit hook took its
    // list sees the flag: both take the registry lock.
    return rtsExitBegan.load() || rtsInterpreterFinalizing();
}

void stop(RTSMonWorkers& workers)
{
    const bool onWorker = onWorkerThread();
    RTSWorkerList toJoin = askToStop(workers, !onWorker);
    if (onWorker)
        return;
    joinAll(toJoin);
    disposeOrphanedStates();
}

namespace {

// Takes one worker off its task's list and tells it to stop; answers
// whether the caller joins it (see tellToStop). Allocates nothing: a
// registration fails this way when no memory is left.
bool withdrawOne(RTSMonWorkers& workers, const std::shared_ptr<RTSWorker>& worker)
{
    Registry& reg = registry();
    std::lock_guard<std::mutex> regGuard(reg.lock);
    std::lock_guard<std::mutex> guard(*workers.lock);
    auto listed = std::find(workers.running.begin(), workers.running.end(), worker);
    // Not listed: the whole task was stopped meanwhile.
    if (listed == workers.running.end())
        return false;
    workers.running.erase(listed);
    return tellToStop(reg, *worker, !onWorkerThread());
}

} // namespace

void stopOne(RTSMonWorkers& workers, const std::shared_ptr<RTSWorker>& worker)
{
    const bool join = withdrawOne(workers, worker);
    if (onWorkerThread())
        return;
    if (join) {
        PyRelinquishGIL unlocked;
        pthread_join(worker->thread, nullptr);
    }
    disposeOrphanedStates();
}

void withdrawUnstarted(RTSMonWorkers& workers, const std::shared_ptr<RTSWorker>& worker)
{
    if (withdrawOne(workers, worker))
        pthread_join(worker->thread, nullptr);
}

bool stopAllAtExit()
{
    rtsExitBegan.store(true);
    std::vector<std::shared_ptr<RTSMonWorkers>> all;
    {
        std::lock_guard<std::mutex> guard(registry().lock);
        all = registry().all;
    }
    // Every worker of every service is asked first, so that none goes on
    // publishing while the others are joined.
    std::vector<RTSWorkerList> toJoin;
    toJoin.reserve(all.size());
    for (const auto& workers : all)
        toJoin.push_back(askToStop(*workers, true));
    for (const RTSWorkerList& list : toJoin)
        joinAll(list);
    const bool waited = waitForDetachedWorkers();
    disposeOrphanedStates();
    return waited;
}

void workerStarted(RTSWorker& worker)
{
    if (workerKeyMade)
        pthread_setspecific(workerKey, &worker);
    worker.forkGeneration = forkGeneration.load();
}

void workerEnded(RTSWorker& worker)
{
    Registry& reg = registry();
    std::lock_guard<std::mutex> guard(reg.lock);
    if (worker.forkGeneration != forkGeneration.load())
        return;
    if (worker.threadState) {
        reg.orphanedStates.push_back(worker.threadState);
        worker.threadState = nullptr;
    }
    if (worker.detached) {
        worker.detached = false;
        --reg.liveDetached;
        reg.detachedEnded.notify_all();
    }
}

bool keepThreadState(RTSWorker& worker)
{
    if (worker.threadState)
        return true;
    Registry& reg = registry();
    // The check and the making under one lock, which the finalizing
    // interpreter takes before it frees the states and itself (see
    // awaitThreadStatesBeingMade): a state is never made from an interpreter
    // freed meanwhile.
    std::unique_lock<std::mutex> guard(reg.lock);
    if (rtsInterpreterFinalizing()) {
        guard.unlock();
        rtsParkUntilExit();
    }
    // Room for it among the orphaned states now, while a failure can still
    // be reported.
    try {
        reg.orphanedStates.reserve(reg.keptStates + 1);
    } catch (const std::bad_alloc&) {
        return false;
    }
    // Bound to this thread for PyGILState_Ensure with a count of its own, so
    // that the PyLockGIL scopes of the publications take it up and never
    // discard it. Making it takes no interpreter lock.
    worker.threadState = newThreadState(PyInterpreterState_Main());
    if (!worker.threadState)
        return false;
    ++reg.keptStates;
    return true;
}

void awaitThreadStatesBeingMade()
{
    // No holder of the registry lock waits for the interpreter lock, which
    // the caller holds.
    std::lock_guard<std::mutex> guard(registry().lock);
}

void endOwnThreadState(RTSWorker& worker)
{
    PyThreadState* const state = worker.threadState;
    if (!state)
        return;
    // Finalization disposes of it, and would end this thread at the lock.
    if (rtsPythonWouldStop(state))
        rtsParkUntilExit();
    rtsRunPython([state] { PyEval_RestoreThread(state); });
    rtsRunPython([state] { PyThreadState_Clear(state); });
    // Deleted with the lock held, which goes with it, as the interpreter's
    // own threads end: finalization, which deletes every thread state,
    // holds the lock, so the two never meet.
    PyThreadState_DeleteCurrent();
    worker.threadState = nullptr;
    std::lock_guard<std::mutex> guard(registry().lock);
    --registry().keptStates;
}

namespace {

// The status a child forked by a callback ends with when the callback
// raised, with that error set: what Python gives for a SystemExit (its
// code; None 0; anything else printed and 1); any other error is reported
// as the worker reports callback errors, and 1.
int forkedChildStatus(PyObject* callback)
{
    if (!PyErr_ExceptionMatches(PyExc_SystemExit)) {
        PyErr_WriteUnraisable(callback);
        return 1;
    }
    PyObject* type = nullptr;
    PyObject* error = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &error, &traceback);
    PyErr_NormalizeException(&type, &error, &traceback);
    PyObject* code = error ? PyObject_GetAttrString(error, "code") : nullptr;
    PyErr_Clear();
    int status = 0;
    if (code && code != Py_None) {
        if (PyLong_Check(code)) {
            status = static_cast<int>(PyLong_AsLong(code));
        } else {
            status = 1;
            PyObject* stream = PySys_GetObject("stderr");
            if (stream && stream != Py_None && PyFile_WriteObject(code, stream, Py_PRINT_RAW) == 0
                && PyFile_WriteString("\n", stream) == 0) {
                PyObject* flushed = PyObject_CallMethod(stream, "flush", nullptr);
                Py_XDECREF(flushed);
            }
        }
        PyErr_Clear();
    }
    Py_XDECREF(code);
    Py_XDECREF(type);
    Py_XDECREF(error);
    Py_XDECREF(traceback);
    return status;
}

} // namespace

void endIfForkedChild(const RTSWorker& worker, PyObject* callback)
{
    if (worker.forkGeneration == forkGeneration.load())
        return;
    const int status = PyErr_Occurred() ? forkedChildStatus(callback) : 0;
    std::fflush(nullptr);
    _exit(status);
}

} // namespace rtsLifetime
