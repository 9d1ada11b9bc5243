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
#include "RTSWorkerLifetime.h"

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
// Far more than the C++ runtime's thread-local data (tens of bytes): once
// given back, the C library cuts that data from it without asking the
// system for memory.
constexpr std::size_t kRuntimeDataRoom = 4096;
constexpr std::size_t kFrameKeys = 5;

// What a new worker is handed: the task and what outlives it.
struct WorkerStart {
    RTSMonitoringTask* task;
    std::shared_ptr<RTSMonWorkers> workers;
    std::shared_ptr<RTSWorker> worker;
};

// Runs on every way out of a worker, cancellation included.
struct WorkerEnd {
    RTSWorker& worker;
    ~WorkerEnd() { rtsLifetime::workerEnded(worker); }
};

// The end of a publication, or of a report: answers whether the worker goes
// on. One whose task was stopped meanwhile was detached, and ends here with
// its thread state.
bool leavePublication(RTSWorker& worker, const RTSMonWorkers& workers)
{
    bool goOn;
    {
        std::lock_guard<std::mutex> guard(*workers.lock);
        worker.inPublication = false;
        goOn = !worker.toldToStop;
    }
    if (!goOn)
        rtsLifetime::endOwnThreadState(worker);
    return goOn;
}

// A pass that failed in native code (no memory for an item, the copy-out
// or the worker's thread state) skips its publication; the worker goes on.
// Reported as Python reports what it cannot raise to anyone, or in one line
// when even the interpreter lock cannot be had.
// Answers whether the worker goes on.
bool reportWorkerError(RTSWorker& worker, const RTSMonWorkers& workers, PyObject* type,
                       const char* what)
{
    {
        // Reaching for the interpreter lock: not to be joined meanwhile.
        std::lock_guard<std::mutex> guard(*workers.lock);
        if (worker.toldToStop)
            return false;
        worker.inPublication = true;
    }
    if (rtsLifetime::keepThreadState(worker)) {
        PyLockGIL locked;
        if (type == PyExc_MemoryError)
            PyErr_NoMemory();
        else
            PyErr_SetString(type, what);
        // The hook writes to sys.stderr, which may give the lock away.
        rtsRunPython([] { PyErr_WriteUnraisable(nullptr); });
    } else {
        std::printf("CA7 : monitoring worker skipped a publication: %s\n", what);
        std::fflush(stdout);
    }
    return leavePublication(worker, workers);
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

void reportNoWorker()
{
    std::puts("CA7 : virtual_tty_thread creation fails");
    std::fflush(stdout);
}

} // namespace

RTSMonitoringTask::RTSMonitoringTask()
    : mFdRpmsg{-1, -1}, rtsMonFramesLock(std::make_shared<std::mutex>()),
      workers(std::make_shared<RTSMonWorkers>(rtsMonFramesLock))
{
    rtsLifetime::enroll(workers);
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
    rtsLifetime::enroll(workers);
}

// The callback is released first, where Python may end this thread (a
// daemon thread, as the interpreter finalizes) inside what its release
// runs: a destructor must not be left that way. Then the frame table goes
// (and with it every frame that no other task refers to), then the helper.
RTSMonitoringTask::~RTSMonitoringTask()
{
    rtsLifetime::withdraw(workers);
    rtsLifetime::stop(*workers);
    rtsRunPython([this] { callback = bp::object(); });
}

bool RTSMonitoringTask::Init()
{
    const std::shared_ptr<RTSWorker> started = StartWorker();
    return started && AwaitStart(started);
}

bool RTSMonitoringTask::AwaitStart(const std::shared_ptr<RTSWorker>& worker)
{
    if (worker->ready.wait())
        return true;
    rtsLifetime::withdrawUnstarted(*workers, worker);
    reportNoWorker();
    return false;
}

std::shared_ptr<RTSWorker> RTSMonitoringTask::StartWorker()
{
    std::shared_ptr<RTSWorker> started;
    // The registry lock is never taken under a table lock.
    if (!rtsLifetime::startsRefused()) {
        // Whatever can throw comes before the thread starts: from then on
        // the start record is the new worker's, and the worker is listed.
        auto start = std::make_unique<WorkerStart>(
            WorkerStart{this, workers, std::make_shared<RTSWorker>()});
        std::lock_guard<std::mutex> guard(*rtsMonFramesLock);
        std::vector<std::shared_ptr<RTSWorker>>& running = workers->running;
        if (running.size() == running.capacity())
            running.reserve(std::max<std::size_t>(8, 2 * running.capacity()));
        pthread_t thread;
        if (!workers->stopping
            && pthread_create(&thread, nullptr, &RTSMonitoringTask::Run, start.get()) == 0) {
            start->worker->thread = thread;
            started = start->worker;
            running.push_back(started); // room reserved: cannot throw
            start.release();
            monThread = thread;
        }
    }
    if (!started)
        reportNoWorker();
    return started;
}

void RTSMonitoringTask::StopWorker(const std::shared_ptr<RTSWorker>& worker)
{
    rtsLifetime::stopOne(*workers, worker);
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
    rtsLifetime::stop(*workers);
    rtsRunPython([this] { callback = bp::object(); });
}

bool RTSMonitoringTask::StopAllWorkers() { return rtsLifetime::stopAllAtExit(); }

void RTSMonitoringTask::AwaitThreadStatesBeingMade() { rtsLifetime::awaitThreadStatesBeingMade(); }

void* RTSMonitoringTask::Run(void* obj)
{
    // Cancellation is allowed only during the pause (see rtsLifetime::stop).
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
    const std::unique_ptr<WorkerStart> start(static_cast<WorkerStart*>(obj));
    RTSMonitoringTask* const task = start->task;
    const RTSMonWorkers& workers = *start->workers;
    RTSWorker& worker = *start->worker;
    std::mutex& tableLock = *workers.lock;
    rtsLifetime::workerStarted(worker);
    const WorkerEnd end{worker};
    // The C++ runtime's data of this thread (see RTSWorkerReady), its exception
    // state among them: the runtime makes that when the thread first throws,
    // and a throw with no memory left would end the process. Made now, so
    // that a worker that later runs out of memory can throw and report it.
    // Room for it is asked for first, and given back (see kRuntimeDataRoom).
    void* room = std::malloc(kRuntimeDataRoom);
    std::free(room);
    if (room) {
        volatile int uncaught = std::uncaught_exceptions();
        (void)uncaught;
    }
    worker.ready.raise(room != nullptr);
    if (!room)
        return nullptr;
    // Likewise the worker's interpreter thread state: a worker that runs out
    // of memory needs it to report that, and the interpreter cannot make
    // one safely then. Where it cannot be made now, the first publication
    // tries again.
    (void)rtsLifetime::keepThreadState(worker);

    // Every pass counts, over an empty table too. The counter starts again
    // each time it comes round, so that a worker that spun over an empty
    // table before its frame was filed still publishes every 200th pass.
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
                if (worker.toldToStop)
                    return nullptr;
                // Straight to the next pass: a worker started before any
                // frame was filed must not sleep out a whole pause first.
                if (task->rtsMonFrames.empty())
                    continue;
                RTSMonFrame& first = *task->rtsMonFrames.begin()->second;
                first.Add(kNewItem);
                if (publishing) {
                    snapshot.copyFrom(first);
                    worker.inPublication = true;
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
        if (failure && !reportWorkerError(worker, workers, failure, message))
            return nullptr;

        pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
        sleep(kPauseSeconds);
        pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
    }
}

// Hands the frame dictionary to the callback. Errors of the callback (or of a
// stored callback that is None or cannot be called) are reported as Python
// reports what it cannot raise to anyone, and the worker goes on. Answers
// false when the worker was told to stop (its task may be gone then), in
// which case the worker, detached, ends.
bool RTSMonitoringTask::Publish(const RTSMonSnapshot& snapshot, const RTSMonWorkers& workers,
                                RTSWorker& worker)
{
    if (!rtsLifetime::keepThreadState(worker)) {
        std::lock_guard<std::mutex> guard(*workers.lock);
        worker.inPublication = false;
        throw std::bad_alloc();
    }
    {
        PyLockGIL locked;
        bp::handle<> target;
        {
            std::lock_guard<std::mutex> guard(*workers.lock);
            if (!worker.toldToStop)
                target = bp::handle<>(bp::borrowed(callback.ptr()));
        }
        // Python may end this thread inside the call (a callback that waits
        // while the interpreter finalizes): no destructor may then run
        // without the lock. The objects live outside and are dropped inside;
        // a thread that Python ends parks there.
        bp::handle<> dict;
        bp::handle<> result;
        rtsRunPython([&] {
            if (!target)
                return;
            dict = bp::handle<>(bp::allow_null(frameDictionary(snapshot)));
            if (dict)
                result =
                    bp::handle<>(bp::allow_null(PyObject_CallOneArg(target.get(), dict.get())));
            rtsLifetime::endIfForkedChild(worker, target.get());
            if (!result)
                PyErr_WriteUnraisable(target.get());
            result.reset();
            dict.reset();
            target.reset();
        });
    }
    return leavePublication(worker, workers);
}
