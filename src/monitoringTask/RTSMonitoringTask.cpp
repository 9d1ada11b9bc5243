#include "RTSMonitoringTask.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include <boost/python/handle.hpp>
#include <cxxabi.h>

#include <exception>
#include <new>

#include "GILLock.h"
#include "RTSWorker.h"

namespace bp = boost::python;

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
constexpr std::size_t kFrameKeys = 5;

// What a new worker is handed: the task and what outlives it.
struct WorkerStart {
    RTSMonitoringTask* task;
    std::shared_ptr<RTSMonWorkers> workers;
    std::shared_ptr<RTSWorker> worker;
};

// Marks the worker as inside a publication (so that a stop leaves it to end
// by itself); false when it was told to stop.
bool enterPublication(RTSMonWorkers& workers, RTSWorker& worker)
{
    std::lock_guard<std::mutex> guard(*workers.lock);
    if (!rtsWorkers::goesOn(worker))
        return false;
    worker.state = RTSWorkerState::Publishing;
    return true;
}

// A pass that failed in native code (no memory for an item or the copy-out)
// skips its publication; the worker goes on. Reported as Python reports what
// it cannot raise to anyone, or in one line when not even a thread state can
// be made. Answers whether the worker goes on.
bool reportWorkerError(RTSMonWorkers& workers, RTSWorker& worker, PyObject* type,
                       const char* what)
{
    if (!enterPublication(workers, worker))
        return false;
    const bool reported = rtsWorkers::withThreadState([type, what] {
        if (type == PyExc_MemoryError)
            PyErr_NoMemory();
        else
            PyErr_SetString(type, what);
        PyErr_WriteUnraisable(nullptr);
    });
    if (!reported) {
        std::printf("CA7 : monitoring worker skipped a publication: %s\n", what);
        std::fflush(stdout);
    }
    return rtsWorkers::leavePublication(workers, worker);
}

PyObject* toStr(const std::string& text)
{
    return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr);
}

// The frame dictionary's keys in their order, as interned str made on first
// use and kept for the life of the process, as Boost.Python keeps the
// module's class objects: a publication then makes no key of its own. Null
// with a Python error set when they cannot be made. Under the interpreter
// lock only.
PyObject* const* frameKeys()
{
    static const char* const names[kFrameKeys] = {"id", "samplerate", "sampleperiod",
                                                  "downtime", "items"};
    static PyObject* keys[kFrameKeys] = {};
    for (std::size_t i = 0; i < kFrameKeys; ++i) {
        if (!keys[i] && !(keys[i] = PyUnicode_InternFromString(names[i])))
            return nullptr;
    }
    return keys;
}

// Builds the frame dictionary: "id", "samplerate", "sampleperiod",
// "downtime", "items", in this order. A run of equal items is one str that
// stands in the list once for each of them. Null with a Python error set on
// failure.
PyObject* frameDictionary(const RTSMonSnapshot& frame)
{
    using bp::allow_null;
    PyObject* const* keys = frameKeys();
    if (!keys)
        return nullptr;
    Py_ssize_t itemCount = 0;
    for (const RTSMonItemRun& run : frame.runs)
        itemCount += static_cast<Py_ssize_t>(run.count);
    bp::handle<> list(allow_null(PyList_New(itemCount)));
    if (!list)
        return nullptr;
    Py_ssize_t index = 0;
    for (const RTSMonItemRun& run : frame.runs) {
        bp::handle<> text(allow_null(toStr(run.text)));
        if (!text)
            return nullptr;
        for (std::size_t i = 0; i < run.count; ++i)
            PyList_SET_ITEM(list.get(), index++, bp::incref(text.get()));
    }
    bp::handle<> dict(allow_null(PyDict_New()));
    if (!dict)
        return nullptr;
    const bp::handle<> values[kFrameKeys] = {
        bp::handle<>(allow_null(toStr(frame.id))),
        bp::handle<>(allow_null(PyLong_FromLong(frame.samplerate))),
        bp::handle<>(allow_null(PyLong_FromLong(frame.sampleperiod))),
        bp::handle<>(allow_null(PyLong_FromLong(frame.downtime))),
        list,
    };
    for (std::size_t i = 0; i < kFrameKeys; ++i) {
        if (!values[i] || PyDict_SetItem(dict.get(), keys[i], values[i].get()) < 0)
            return nullptr;
    }
    return dict.release();
}

// One write of the whole line, also where standard output is unbuffered (no
// memory for its buffer): a worker that cannot begin prints it beside the
// program's own output.
void reportNoWorker()
{
    std::fputs("CA7 : virtual_tty_thread creation fails\n", stdout);
    std::fflush(stdout);
}

} // namespace

RTSMonitoringTask::RTSMonitoringTask()
    : mFdRpmsg{-1, -1}, rtsMonFramesLock(std::make_shared<std::mutex>()),
      workers(std::make_shared<RTSMonWorkers>(rtsMonFramesLock))
{
    rtsWorkers::enroll(workers);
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
    rtsWorkers::enroll(workers);
}

// The callback is released first, where Python may end this thread (a
// daemon thread, as the interpreter finalizes) inside what its release
// runs: a destructor must not be left that way. Then the frame table goes
// (and with it every frame that no other task refers to), then the helper.
RTSMonitoringTask::~RTSMonitoringTask()
{
    rtsWorkers::withdraw(workers);
    rtsWorkers::stopAll(*workers);
    rtsRunPython([this] { callback = bp::object(); });
}

bool RTSMonitoringTask::Init() { return StartWorker() != nullptr; }

std::shared_ptr<RTSWorker> RTSMonitoringTask::StartWorker()
{
    // Whatever can throw comes before the thread starts: from then on the
    // start record is the new worker's.
    auto start = std::make_unique<WorkerStart>(
        WorkerStart{this, workers, std::make_shared<RTSWorker>()});
    std::shared_ptr<RTSWorker> started = start->worker;
    if (!rtsWorkers::start(*workers, started, &RTSMonitoringTask::Run, start.get())) {
        reportNoWorker();
        return nullptr;
    }
    start.release();
    std::lock_guard<std::mutex> guard(*rtsMonFramesLock);
    monThread = started->thread;
    return started;
}

void RTSMonitoringTask::StopWorker(const std::shared_ptr<RTSWorker>& worker)
{
    rtsWorkers::stop(*workers, worker);
}

bool RTSMonitoringTask::CreateMonitoring(std::string id, std::int32_t samplerate,
                                         std::int32_t sampleperiod, std::int32_t downtime,
                                         std::string /*status*/,
                                         const boost::python::object& newCallback)
{
    // The frame and its table entry are made first, outside the lock: a
    // registration that runs out of memory stores nothing, not even the
    // callback.
    decltype(rtsMonFrames) made;
    made.emplace(id, std::make_shared<RTSMonFrame>(id, samplerate, sampleperiod, downtime));
    auto entry = made.extract(made.begin());
    {
        PyLockGIL locked;
        if (callback.is_none())
            callback = newCallback;
    }
    std::shared_ptr<RTSMonFrame> replaced;
    {
        std::lock_guard<std::mutex> guard(*rtsMonFramesLock);
        // std::string orders by unsigned bytes, an identifier before any
        // longer one that it begins.
        auto filed = rtsMonFrames.find(entry.key());
        if (filed == rtsMonFrames.end()) {
            rtsMonFrames.insert(std::move(entry));
        } else {
            replaced = std::move(filed->second);
            filed->second = std::move(entry.mapped());
        }
    }
    // A replaced frame is released here, outside the lock.
    return true;
}

int RTSMonitoringTask::Traverse(visitproc visit, void* arg)
{
    Py_VISIT(callback.ptr());
    return 0;
}

void RTSMonitoringTask::Clear()
{
    rtsWorkers::stopAll(*workers);
    rtsRunPython([this] { callback = bp::object(); });
}

bool RTSMonitoringTask::StopAllWorkers() { return rtsWorkers::stopAllAtExit(); }

bool RTSMonitoringTask::GuardTeardown() { return rtsWorkers::guardTeardown(); }

void* RTSMonitoringTask::Run(void* obj)
{
    // Cancellation is allowed only during the pause (see RTSWorker.h).
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
    const std::unique_ptr<WorkerStart> start(static_cast<WorkerStart*>(obj));
    RTSMonitoringTask* const task = start->task;
    RTSMonWorkers& workers = *start->workers;
    RTSWorker& worker = *start->worker;
    std::mutex& tableLock = *workers.lock;
    if (!rtsWorkers::begin(workers, worker)) {
        reportNoWorker();
        return nullptr;
    }

    // Every pass counts, over an empty table too, and the count starts again
    // after a pass over an empty table: however long a worker spun before its
    // frame was filed, it publishes on its 199th pass over it, then on every
    // 200th.
    int passes = 1;
    for (;;) {
        const bool publishing = ++passes == kPublishEvery;
        if (publishing)
            passes = 0;
        // A native error is reported once its handler has ended: Python may
        // end this thread inside the report, and that unwind, caught while
        // another exception is being handled, would end the process.
        PyObject* failure = nullptr;
        char message[256];
        try {
            // Gone before the pause: a worker keeps no second copy of the
            // frame while it sleeps.
            RTSMonSnapshot snapshot;
            {
                std::lock_guard<std::mutex> guard(tableLock);
                if (!rtsWorkers::goesOn(worker))
                    return nullptr;
                // Straight to the next pass: a worker started before any
                // frame was filed must not sleep out a whole pause first.
                if (task->rtsMonFrames.empty()) {
                    passes = 1;
                    continue;
                }
                RTSMonFrame& first = *task->rtsMonFrames.begin()->second;
                first.Add(kNewItem);
                if (publishing) {
                    snapshot.copyFrom(first);
                    worker.state = RTSWorkerState::Publishing;
                }
            }
            if (publishing && !task->Publish(snapshot, workers, worker))
                return nullptr;
        } catch (abi::__forced_unwind&) {
            throw;
        } catch (const std::bad_alloc&) {
            failure = PyExc_MemoryError;
            std::snprintf(message, sizeof message, "%s", "out of memory");
        } catch (const std::exception& error) {
            failure = PyExc_RuntimeError;
            std::snprintf(message, sizeof message, "%s", error.what());
        } catch (...) {
            failure = PyExc_RuntimeError;
            std::snprintf(message, sizeof message, "%s", "unknown native error");
        }
        if (failure && !reportWorkerError(workers, worker, failure, message))
            return nullptr;

        pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
        sleep(kPauseSeconds);
        pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
    }
}

// Hands the frame dictionary to the callback, inside a thread state made for
// this publication. Errors of the callback (or of a stored callback that is
// None or cannot be called) are reported as Python reports what it cannot
// raise to anyone, and the worker goes on. Answers false when the worker was
// told to stop (its task may be gone then), in which case it ends.
bool RTSMonitoringTask::Publish(const RTSMonSnapshot& snapshot, RTSMonWorkers& workers,
                                RTSWorker& worker)
{
    // Python may end this thread inside the call (a callback that waits
    // while the interpreter finalizes): no destructor may then run without
    // the lock. The objects live outside and are dropped inside; a thread
    // that Python ends parks there.
    bp::handle<> target;
    bp::handle<> dict;
    bp::handle<> result;
    const bool published = rtsWorkers::withThreadState([&] {
        {
            std::lock_guard<std::mutex> guard(*workers.lock);
            if (worker.state == RTSWorkerState::Publishing)
                target = bp::handle<>(bp::borrowed(callback.ptr()));
        }
        if (!target)
            return;
        dict = bp::handle<>(bp::allow_null(frameDictionary(snapshot)));
        if (dict)
            result = bp::handle<>(bp::allow_null(PyObject_CallOneArg(target.get(), dict.get())));
        rtsWorkers::endIfForkedChild(worker, target.get());
        if (!result)
            PyErr_WriteUnraisable(target.get());
        result.reset();
        dict.reset();
        target.reset();
    });
    if (!rtsWorkers::leavePublication(workers, worker))
        return false;
    // No thread state could be made: reported as a native error.
    if (!published)
        throw std::bad_alloc();
    return true;
}
