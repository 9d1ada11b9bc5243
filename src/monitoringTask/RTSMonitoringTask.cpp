#include "RTSMonitoringTask.h"

#include <algorithm>
#include <cstdio>
#include <unistd.h>

#include "GILLock.h"
#include "RelGILLock.h"

// What a publication hands over, copied out of the first frame under the
// table lock: the frame's figures and its items as runs of equal texts. The
// frame keeps its runs up to date itself, so the copy holds the table lock
// for the items appended since the frame was last published and for its few
// runs, however many items the frame holds.
struct RTSMonSnapshot {
    std::string id;
    std::int32_t samplerate = 0;
    std::int32_t sampleperiod = 0;
    std::int32_t downtime = 0;
    std::vector<RTSMonItemRun> runs;

    void copyFrom(RTSMonFrame& frame)
    {
        id = frame.GetId();
        samplerate = frame.GetSampleRate();
        sampleperiod = frame.GetSamplePeriod();
        downtime = frame.GetDownTime();
        runs = frame.GetItemRuns();
    }
};

namespace {

constexpr unsigned kPauseSeconds = 2000;
constexpr int kPublishEvery = 200;
const char kNewItem[] = "New Item";

// Every task's workers, so that all of them can be stopped before the
// interpreter finalizes and forgotten in a forked child. Leaked on purpose:
// workers may still look at it while static objects are destroyed.
struct WorkerRegistry {
    std::mutex lock;
    std::vector<std::shared_ptr<RTSMonWorkers>> all;
    bool shuttingDown = false;
    std::vector<std::mutex*> heldForFork;
};

WorkerRegistry& registry()
{
    static WorkerRegistry* instance = new WorkerRegistry;
    return *instance;
}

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

// A fork must not copy a table lock held by a worker into the child, where
// no thread would ever give it back: hold them all across the fork.
void lockAllForFork()
{
    WorkerRegistry& reg = registry();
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
    WorkerRegistry& reg = registry();
    for (std::mutex* lock : reg.heldForFork)
        lock->unlock();
    reg.lock.unlock();
}

// The child has none of the parent's workers: nothing to stop or join.
void forgetWorkersInChild()
{
    for (const auto& workers : registry().all)
        workers->threads.clear();
    unlockAllAfterFork();
}

const bool forkHandlersInstalled =
    pthread_atfork(lockAllForFork, unlockAllAfterFork, forgetWorkersInChild) == 0;

void joinAll(const std::vector<pthread_t>& threads)
{
    for (pthread_t thread : threads)
        pthread_join(thread, nullptr);
}

// Asks every worker to end and waits for them. A worker is cancelled only in
// its pause, never while it holds the table lock or is inside Python; one
// that is on its way into Python sees the stop request there and skips the
// publication. If the caller is itself one of the workers (its callback
// dropped the service), it is detached and ends once its callback returns.
void stopWorkers(RTSMonWorkers& workers)
{
    std::vector<pthread_t> threads;
    {
        std::lock_guard<std::mutex> guard(*workers.lock);
        workers.stopping = true;
        threads.swap(workers.threads);
    }
    const pthread_t self = pthread_self();
    auto isSelf = [self](pthread_t t) { return pthread_equal(t, self) != 0; };
    if (std::any_of(threads.begin(), threads.end(), isSelf)) {
        pthread_detach(self);
        threads.erase(std::remove_if(threads.begin(), threads.end(), isSelf), threads.end());
    }
    for (pthread_t thread : threads)
        pthread_cancel(thread);
    if (threads.empty())
        return;
    // A worker may be waiting for the interpreter lock: give it away while
    // joining.
    if (Py_IsInitialized() && PyGILState_Check()) {
        PyRelinquishGIL unlocked;
        joinAll(threads);
    } else {
        joinAll(threads);
    }
}

struct PyRef {
    explicit PyRef(PyObject* object) : ptr(object) {}
    ~PyRef() { Py_XDECREF(ptr); }
    PyRef(const PyRef&) = delete;
    PyRef& operator=(const PyRef&) = delete;
    PyObject* ptr;
};

PyObject* toStr(const std::string& text)
{
    return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr);
}

// Builds the frame dictionary: "id", "samplerate", "sampleperiod",
// "downtime", "items", in this order. A run of equal items is one str that
// stands in the list once for each of them. Null with a Python error set on
// failure.
PyObject* frameDictionary(const RTSMonSnapshot& frame)
{
    Py_ssize_t itemCount = 0;
    for (const RTSMonItemRun& run : frame.runs)
        itemCount += static_cast<Py_ssize_t>(run.count);
    PyRef list(PyList_New(itemCount));
    if (!list.ptr)
        return nullptr;
    Py_ssize_t index = 0;
    for (const RTSMonItemRun& run : frame.runs) {
        PyRef text(toStr(run.text));
        if (!text.ptr)
            return nullptr;
        for (std::size_t i = 0; i < run.count; ++i) {
            Py_INCREF(text.ptr);
            PyList_SET_ITEM(list.ptr, index++, text.ptr);
        }
    }
    PyRef dict(PyDict_New());
    PyRef id(toStr(frame.id));
    PyRef samplerate(PyLong_FromLong(frame.samplerate));
    PyRef sampleperiod(PyLong_FromLong(frame.sampleperiod));
    PyRef downtime(PyLong_FromLong(frame.downtime));
    if (!dict.ptr || !id.ptr || !samplerate.ptr || !sampleperiod.ptr || !downtime.ptr)
        return nullptr;
    if (PyDict_SetItemString(dict.ptr, "id", id.ptr) < 0
        || PyDict_SetItemString(dict.ptr, "samplerate", samplerate.ptr) < 0
        || PyDict_SetItemString(dict.ptr, "sampleperiod", sampleperiod.ptr) < 0
        || PyDict_SetItemString(dict.ptr, "downtime", downtime.ptr) < 0
        || PyDict_SetItemString(dict.ptr, "items", list.ptr) < 0)
        return nullptr;
    PyObject* result = dict.ptr;
    dict.ptr = nullptr;
    return result;
}

} // namespace

RTSMonitoringTask::RTSMonitoringTask()
    : mFdRpmsg{-1, -1}, rtsMonFramesLock(std::make_shared<std::mutex>()),
      workers(std::make_shared<RTSMonWorkers>(rtsMonFramesLock))
{
    enroll(workers);
}

RTSMonitoringTask::RTSMonitoringTask(const RTSMonitoringTask& other)
    : mFdRpmsg{other.mFdRpmsg[0], other.mFdRpmsg[1]}, coproHelper(other.coproHelper),
      callback(other.callback), monThread(other.monThread),
      rtsMonFramesLock(other.rtsMonFramesLock),
      workers(std::make_shared<RTSMonWorkers>(rtsMonFramesLock))
{
    {
        std::lock_guard<std::mutex> guard(*rtsMonFramesLock);
        rtsMonFrames = other.rtsMonFrames;
    }
    enroll(workers);
}

RTSMonitoringTask::~RTSMonitoringTask()
{
    withdraw(workers);
    stopWorkers(*workers);
    // The members go now, the callback first, then the frame table (and with
    // it every frame that no other task refers to), then the helper.
}

bool RTSMonitoringTask::Init()
{
    bool started = false;
    {
        // After the interpreter began to exit no worker may start: it would
        // reach for the interpreter lock while the interpreter is finalized.
        // The registry lock is never taken under a table lock.
        bool refused;
        {
            std::lock_guard<std::mutex> regGuard(registry().lock);
            refused = registry().shuttingDown;
        }
        std::lock_guard<std::mutex> guard(*rtsMonFramesLock);
        refused = refused || workers->stopping;
        pthread_t thread;
        if (!refused && pthread_create(&thread, nullptr, &RTSMonitoringTask::Run, this) == 0) {
            monThread = thread;
            workers->threads.push_back(thread);
            started = true;
        }
    }
    if (!started) {
        std::puts("CA7 : virtual_tty_thread creation fails");
        std::fflush(stdout);
    }
    return started;
}

bool RTSMonitoringTask::CreateMonitoring(std::string id, std::int32_t samplerate,
                                         std::int32_t sampleperiod, std::int32_t downtime,
                                         std::string /*status*/,
                                         const boost::python::object& newCallback)
{
    {
        PyLockGIL locked;
        if (callback.is_none())
            callback = newCallback;
    }
    auto frame = std::make_shared<RTSMonFrame>(id, samplerate, sampleperiod, downtime);
    std::shared_ptr<RTSMonFrame> replaced;
    {
        std::lock_guard<std::mutex> guard(*rtsMonFramesLock);
        // std::string orders by unsigned bytes, an identifier before any
        // longer one that it begins.
        std::shared_ptr<RTSMonFrame>& entry = rtsMonFrames[id];
        replaced = std::move(entry);
        entry = std::move(frame);
    }
    // A replaced frame is released here, outside the lock.
    return true;
}

void RTSMonitoringTask::StopAllWorkers()
{
    std::vector<std::shared_ptr<RTSMonWorkers>> all;
    {
        std::lock_guard<std::mutex> guard(registry().lock);
        registry().shuttingDown = true;
        all = registry().all;
    }
    for (const auto& workers : all)
        stopWorkers(*workers);
}

void* RTSMonitoringTask::Run(void* obj)
{
    // Cancellation is allowed only during the pause (see stopWorkers).
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
    auto* task = static_cast<RTSMonitoringTask*>(obj);
    // The task stays alive at least until this worker has been joined or has
    // seen the stop request, so these copies can be taken without the lock.
    const std::shared_ptr<RTSMonWorkers> workers = task->workers;
    std::mutex& tableLock = *workers->lock;

    // Every pass counts, over an empty table too. The counter starts again
    // each time it comes round, so that a worker that spun over an empty
    // table before its frame was filed still publishes every 200th pass.
    int passes = 1;
    for (;;) {
        const bool publishing = ++passes == kPublishEvery;
        if (publishing)
            passes = 0;
        {
            // Gone before the pause: a worker keeps no second copy of the
            // frame while it sleeps.
            RTSMonSnapshot snapshot;
            {
                std::lock_guard<std::mutex> guard(tableLock);
                if (workers->stopping)
                    return nullptr;
                if (task->rtsMonFrames.empty())
                    continue;
                RTSMonFrame& first = *task->rtsMonFrames.begin()->second;
                first.Add(kNewItem);
                if (publishing)
                    snapshot.copyFrom(first);
            }
            if (publishing && !task->Publish(snapshot, *workers))
                return nullptr;
        }

        pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
        sleep(kPauseSeconds);
        pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
    }
}

// Hands the frame dictionary to the callback. Errors of the callback (or of a
// stored callback that is None or cannot be called) are reported as Python
// reports what it cannot raise to anyone, and the worker goes on. Answers
// false when the task is being stopped, in which case `this` may be gone.
bool RTSMonitoringTask::Publish(const RTSMonSnapshot& snapshot, const RTSMonWorkers& workers)
{
    PyLockGIL locked;
    PyObject* target = nullptr;
    {
        std::lock_guard<std::mutex> guard(*workers.lock);
        if (workers.stopping)
            return false;
        target = callback.ptr();
        Py_INCREF(target);
    }
    PyRef ownTarget(target);
    PyRef dict(frameDictionary(snapshot));
    PyRef result(dict.ptr ? PyObject_CallOneArg(target, dict.ptr) : nullptr);
    if (!result.ptr)
        PyErr_WriteUnraisable(target);
    return true;
}
