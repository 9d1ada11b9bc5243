// The monitoring workers' life: the registry of every task's workers, how
// they start and stop, their thread states, the exit hook and the fork
// handlers. The contract is stated in RTSWorker.h.
#include "RTSWorker.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <unistd.h>

#include "RelGILLock.h"

namespace {

// Far more than an interpreter thread state: once given back, the C library
// cuts one from it without asking the system for memory.
constexpr std::size_t kRoom = 16384;

// Leaked on purpose: workers may still look at it while static objects are
// destroyed.
struct Registry {
    std::mutex lock;
    std::condition_variable leftPython;
    std::vector<std::shared_ptr<RTSMonWorkers>> all;
    // Workers told to stop inside a publication that have not left it yet.
    int stoppedInPublication = 0;
    // Raised as the interpreter is torn down: no thread state is made after.
    bool tornDown = false;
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

bool roomLeft()
{
    void* room = std::malloc(kRoom);
    std::free(room);
    return room != nullptr;
}

// Room for a small block of any size up to kSmallest * kSmallSizes, kept in
// this thread's own cache of freed blocks, from which no other thread takes:
// one freed block of each size. False when there is none.
constexpr std::size_t kSmallest = 8;
constexpr std::size_t kSmallSizes = 128;

bool roomInOwnCache()
{
    void* blocks[kSmallSizes];
    bool all = true;
    for (std::size_t i = 0; i < kSmallSizes; ++i) {
        blocks[i] = std::malloc((i + 1) * kSmallest);
        all = all && blocks[i];
    }
    for (void* block : blocks)
        std::free(block);
    return all;
}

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

// The child has none of the parent's workers: nothing to stop or wait for.
void forgetWorkersInChild()
{
    Registry& reg = registry();
    forkGeneration.fetch_add(1);
    for (const auto& workers : reg.all)
        workers->running.clear();
    reg.stoppedInPublication = 0;
    unlockAllAfterFork();
}

const bool forkHandlersInstalled =
    pthread_atfork(lockAllForFork, unlockAllAfterFork, forgetWorkersInChild) == 0;

// Whether a worker told to stop in its pause is woken there to end now, or
// left in it, as Python leaves a daemon thread at exit: it then ends at its
// next look, if the process lives that long. Waking costs the unwinding of
// every worker at once.
enum class Pause { Cut, Left };

// Tells a worker taken off its task's list to stop: the only way a worker is
// stopped. Under the registry and the table lock, which a listed worker
// needs before it can end: it is detached while it surely lives, and only
// then cancelled (the C library's detach may touch a thread that is ending
// after it was freed).
void tell(Registry& reg, RTSWorker& worker, Pause pause)
{
    pthread_detach(worker.thread);
    if (worker.state == RTSWorkerState::Publishing) {
        worker.state = RTSWorkerState::StoppedInPublication;
        ++reg.stoppedInPublication;
    } else {
        worker.state = RTSWorkerState::Stopped;
        if (pause == Pause::Cut)
            pthread_cancel(worker.thread);
    }
}

// Stops every worker of a task: the only way a set is stopped.
void tellAll(RTSMonWorkers& workers, Pause pause)
{
    Registry& reg = registry();
    std::lock_guard<std::mutex> regGuard(reg.lock);
    std::lock_guard<std::mutex> guard(*workers.lock);
    workers.stopping = true;
    for (const std::shared_ptr<RTSWorker>& worker : workers.running)
        tell(reg, *worker, pause);
    workers.running.clear();
}

// Waits, without the interpreter lock, until every worker told to stop
// inside a publication left it or the grace is over; SIGINT ends the wait.
// False when it did, with the KeyboardInterrupt set.
bool waitForPublicationsToEnd()
{
    Registry& reg = registry();
    const auto deadline = std::chrono::steady_clock::now() + kExitGrace;
    for (;;) {
        bool allLeft;
        {
            PyRelinquishGIL unlocked;
            std::unique_lock<std::mutex> guard(reg.lock);
            const auto slice = std::min(deadline, std::chrono::steady_clock::now()
                                                      + std::chrono::milliseconds(20));
            allLeft = reg.leftPython.wait_until(
                guard, slice, [&reg] { return reg.stoppedInPublication <= 0; });
        }
        if (allLeft || std::chrono::steady_clock::now() >= deadline)
            return true;
        if (PyErr_CheckSignals() < 0)
            return false;
    }
}

// The interpreter's per-interpreter dictionary holds it, and drops it as the
// interpreter is torn down (see RTSWorker.h).
void tearDown(PyObject* /*capsule*/)
{
    std::lock_guard<std::mutex> guard(registry().lock);
    registry().tornDown = true;
}

} // namespace

namespace rtsWorkers {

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

bool start(RTSMonWorkers& workers, const std::shared_ptr<RTSWorker>& worker,
           void* (*run)(void*), void* argument)
{
    // A worker started now would reach for the interpreter lock while the
    // interpreter is finalized.
    if (rtsExitBegan.load() || rtsInterpreterFinalizing())
        return false;
    std::lock_guard<std::mutex> guard(*workers.lock);
    std::vector<std::shared_ptr<RTSWorker>>& running = workers.running;
    if (running.size() == running.capacity())
        running.reserve(std::max<std::size_t>(8, 2 * running.capacity()));
    if (workers.stopping || pthread_create(&worker->thread, nullptr, run, argument) != 0)
        return false;
    running.push_back(worker); // room reserved: cannot throw
    return true;
}

void stop(RTSMonWorkers& workers, const std::shared_ptr<RTSWorker>& worker)
{
    Registry& reg = registry();
    std::lock_guard<std::mutex> regGuard(reg.lock);
    std::lock_guard<std::mutex> guard(*workers.lock);
    auto listed = std::find(workers.running.begin(), workers.running.end(), worker);
    // Not listed: the whole task was stopped meanwhile, or it ended itself.
    if (listed == workers.running.end())
        return;
    workers.running.erase(listed);
    tell(reg, *worker, Pause::Cut);
}

void stopAll(RTSMonWorkers& workers) { tellAll(workers, Pause::Cut); }

bool stopAllAtExit()
{
    rtsExitBegan.store(true);
    std::vector<std::shared_ptr<RTSMonWorkers>> all;
    {
        std::lock_guard<std::mutex> guard(registry().lock);
        all = registry().all;
    }
    for (const auto& workers : all)
        tellAll(*workers, Pause::Left);
    return waitForPublicationsToEnd();
}

bool guardTeardown()
{
    static const char kName[] = "rt_service.teardown";
    PyObject* dict = PyInterpreterState_GetDict(PyInterpreterState_Main());
    if (!dict) {
        PyErr_NoMemory();
        return false;
    }
    PyObject* guard = PyCapsule_New(const_cast<char*>(kName), kName, &tearDown);
    if (!guard)
        return false;
    const int set = PyDict_SetItemString(dict, kName, guard);
    Py_DECREF(guard);
    return set == 0;
}

bool begin(RTSMonWorkers& workers, RTSWorker& worker)
{
    worker.forkGeneration = forkGeneration.load();
    // The C library makes a thread's C++ runtime data (its exception state
    // among them, a few tens of bytes) on the thread's first use of it and,
    // finding no memory for it, ends the whole process (status 127). Made
    // now, from room that no other thread can take meanwhile (or, where the
    // thread could not make its own cache, from room just given back), so
    // that a worker that later runs out of memory can throw and report it.
    if (roomInOwnCache() && roomLeft()) {
        volatile int uncaught = std::uncaught_exceptions();
        (void)uncaught;
        return true;
    }
    std::lock_guard<std::mutex> guard(*workers.lock);
    auto listed = std::find_if(workers.running.begin(), workers.running.end(),
                               [&worker](const auto& one) { return one.get() == &worker; });
    // Not listed: a stop came first, and detached it.
    if (listed != workers.running.end()) {
        workers.running.erase(listed);
        pthread_detach(worker.thread);
    }
    return false;
}

bool leavePublication(RTSMonWorkers& workers, RTSWorker& worker)
{
    {
        std::lock_guard<std::mutex> guard(*workers.lock);
        if (worker.state == RTSWorkerState::Publishing) {
            worker.state = RTSWorkerState::Passing;
            return true;
        }
    }
    Registry& reg = registry();
    std::lock_guard<std::mutex> guard(reg.lock);
    if (worker.forkGeneration == forkGeneration.load()) {
        --reg.stoppedInPublication;
        reg.leftPython.notify_all();
    }
    return false;
}

PyThreadState* enterPython()
{
    PyThreadState* state;
    {
        Registry& reg = registry();
        std::unique_lock<std::mutex> guard(reg.lock);
        if (reg.tornDown || rtsInterpreterFinalizing()) {
            guard.unlock();
            rtsParkUntilExit();
        }
        // Python 3.11 binds the state it made without looking whether it
        // made one: there must be room for it.
        if (!roomLeft())
            return nullptr;
        // Making it takes no interpreter lock.
        state = PyThreadState_New(PyInterpreterState_Main());
    }
    if (!state)
        return nullptr;
    if (rtsPythonWouldStop(state))
        rtsParkUntilExit();
    rtsRunPython([state] { PyEval_RestoreThread(state); });
    return state;
}

void leavePython(PyThreadState* state)
{
    // Clearing runs what the thread kept (threading.local() data), which may
    // give the lock away: a thread that Python then ends parks, and one that
    // has the lock back holds it with the interpreter not finalizing, so the
    // state is still there to delete, with the lock, as the interpreter's
    // own threads end.
    rtsRunPython([state] { PyThreadState_Clear(state); });
    PyThreadState_DeleteCurrent();
}

} // namespace rtsWorkers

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

void rtsWorkers::endIfForkedChild(const RTSWorker& worker, PyObject* callback)
{
    if (worker.forkGeneration == forkGeneration.load())
        return;
    const int status = PyErr_Occurred() ? forkedChildStatus(callback) : 0;
    std::fflush(nullptr);
    _exit(status);
}
