// What the benchmarks hold the module against: Boost.Python methods with the
// signatures of RT_Service's, built here with the same compiler settings, and
// the cheapest native construction of a list of n new str.
#include <boost/python.hpp>

#include <Python.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

namespace bp = boost::python;

namespace {

// Gives the interpreter lock away and takes it back, as every RT_Service
// operation must.
class Released {
public:
    Released() : state(PyEval_SaveThread()) {}
    ~Released() { PyEval_RestoreThread(state); }
    Released(const Released&) = delete;
    Released& operator=(const Released&) = delete;

private:
    PyThreadState* state;
};

// The limit: the same answers, the lock given away and taken back. Made
// twice: the one against the other tells how finely a run can tell two
// methods apart at all.
template <int Copy>
struct ReleasingService {
    std::string getMonitoringStatus(std::string /*id*/)
    {
        Released unlocked;
        return "Start";
    }
    bp::list getAllMonitoringStat()
    {
        {
            Released unlocked;
        }
        return bp::list();
    }
    bool setMonitoringStatus(std::string /*id*/, std::string /*status*/)
    {
        Released unlocked;
        return true;
    }
};

template <int Copy>
void registerReleasingService(const char* name)
{
    using Service = ReleasingService<Copy>;
    bp::class_<Service>(name)
        .def("getMonitoringStatus", &Service::getMonitoringStatus)
        .def("getAllMonitoringStat", &Service::getAllMonitoringStat)
        .def("setMonitoringStatus", &Service::setMonitoringStatus);
}

// The same answers with the lock kept.
struct LockedService {
    std::string getMonitoringStatus(std::string /*id*/) { return "Start"; }
    bp::list getAllMonitoringStat() { return bp::list(); }
    bool setMonitoringStatus(std::string /*id*/, std::string /*status*/) { return true; }
};

long nowNs()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000000000L + t.tv_nsec;
}

// Times `runs` constructions of a pre-sized list of n new str, each made from
// native items as the worker holds them, released again at once. Answers the
// nanoseconds of each run.
bp::list timeListOfStr(long n, int runs)
{
    const std::vector<std::string> items(static_cast<std::size_t>(n), "New Item");
    bp::list times;
    for (int run = 0; run < runs; ++run) {
        const long start = nowNs();
        PyObject* list = PyList_New(n);
        if (!list)
            bp::throw_error_already_set();
        for (long i = 0; i < n; ++i) {
            const std::string& item = items[static_cast<std::size_t>(i)];
            PyObject* text = PyUnicode_FromStringAndSize(item.data(), static_cast<Py_ssize_t>(item.size()));
            if (!text) {
                Py_DECREF(list);
                bp::throw_error_already_set();
            }
            PyList_SET_ITEM(list, i, text);
        }
        Py_DECREF(list);
        times.append(nowNs() - start);
    }
    return times;
}

// What a worker pays for the part of a publication that is not the list:
// taking the interpreter lock and giving it away again, and, when `callback`
// is not None, calling it with an empty dict in between. With `keepState`
// the worker makes its thread state once and keeps it; without, one is made
// and discarded for each round trip. Timed on a native thread while the
// caller gives the lock away.
bp::list timeLockRoundTrip(bp::object callback, int runs, bool keepState)
{
    PyObject* target = callback.is_none() ? nullptr : callback.ptr();
    PyInterpreterState* interpreter = PyThreadState_Get()->interp;
    std::vector<long> times;
    {
        Released unlocked;
        std::thread worker([&] {
            PyThreadState* kept = keepState ? PyThreadState_New(interpreter) : nullptr;
            for (int run = 0; run < runs; ++run) {
                const long start = nowNs();
                PyGILState_STATE made{};
                if (kept)
                    PyEval_RestoreThread(kept);
                else
                    made = PyGILState_Ensure();
                if (target) {
                    PyObject* dict = PyDict_New();
                    PyObject* result = dict ? PyObject_CallOneArg(target, dict) : nullptr;
                    if (!result)
                        PyErr_Clear();
                    Py_XDECREF(result);
                    Py_XDECREF(dict);
                }
                if (kept)
                    PyEval_SaveThread();
                else
                    PyGILState_Release(made);
                times.push_back(nowNs() - start);
            }
            if (kept) {
                PyEval_RestoreThread(kept);
                PyThreadState_Clear(kept);
                PyThreadState_DeleteCurrent();
            }
        });
        worker.join();
    }
    bp::list answer;
    for (long t : times)
        answer.append(t);
    return answer;
}

// Threads that do what the module's workers do between publications, and no
// more: wake from a pause, take and give back a lock, pause again. What a
// Python loop beside the workers pays for their wake-ups alone.
class Sleepers {
public:
    Sleepers(int count, long pauseUs)
    {
        for (int i = 0; i < count; ++i)
            threads.emplace_back([this, pauseUs] {
                const timespec pause{pauseUs / 1000000, (pauseUs % 1000000) * 1000};
                while (!stopping.load()) {
                    { std::lock_guard<std::mutex> guard(lock); }
                    nanosleep(&pause, nullptr);
                }
            });
    }
    ~Sleepers() { stop(); }
    void stop()
    {
        stopping.store(true);
        Released unlocked;
        for (std::thread& thread : threads)
            if (thread.joinable())
                thread.join();
    }

private:
    std::atomic<bool> stopping{false};
    std::mutex lock;
    std::vector<std::thread> threads;
};

} // namespace

BOOST_PYTHON_MODULE(rts_bench)
{
    registerReleasingService<0>("ReleasingService");
    registerReleasingService<1>("ReleasingServiceCopy");
    bp::class_<LockedService>("LockedService")
        .def("getMonitoringStatus", &LockedService::getMonitoringStatus)
        .def("getAllMonitoringStat", &LockedService::getAllMonitoringStat)
        .def("setMonitoringStatus", &LockedService::setMonitoringStatus);
    bp::def("time_list_of_str", &timeListOfStr);
    bp::def("time_lock_round_trip", &timeLockRoundTrip);
    bp::class_<Sleepers, boost::noncopyable>("Sleepers", bp::init<int, long>())
        .def("stop", &Sleepers::stop);
}
