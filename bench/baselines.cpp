// What the benchmarks hold the module against: Boost.Python methods with the
// signatures of RT_Service's, built here with the same compiler settings, and
// the cheapest native construction of a list of n new str.
#include <boost/python.hpp>

#include <Python.h>

#include <cstdint>
#include <ctime>
#include <list>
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

// The limit: the same answers, the lock given away and taken back.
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
// taking the interpreter lock on a thread without a thread state (one is made
// and discarded again each time, as a worker's publication does), and, when
// `callback` is not None, calling it with an empty dict. Timed on a native
// thread while the caller gives the lock away.
bp::list timeThreadStateRoundTrip(bp::object callback, int runs)
{
    PyObject* target = callback.is_none() ? nullptr : callback.ptr();
    std::vector<long> times;
    {
        Released unlocked;
        std::thread worker([&] {
            for (int run = 0; run < runs; ++run) {
                const long start = nowNs();
                const PyGILState_STATE state = PyGILState_Ensure();
                if (target) {
                    PyObject* dict = PyDict_New();
                    PyObject* result = dict ? PyObject_CallOneArg(target, dict) : nullptr;
                    if (!result)
                        PyErr_Clear();
                    Py_XDECREF(result);
                    Py_XDECREF(dict);
                }
                PyGILState_Release(state);
                times.push_back(nowNs() - start);
            }
        });
        worker.join();
    }
    bp::list answer;
    for (long t : times)
        answer.append(t);
    return answer;
}

// Copying n items out of a frame's list into one vector and dropping the
// copy: the copy-out that a publication makes under the table lock.
bp::list timeItemVectorCopy(long n, int runs)
{
    const std::list<std::string> items(static_cast<std::size_t>(n), "New Item");
    bp::list times;
    for (int run = 0; run < runs; ++run) {
        const long start = nowNs();
        {
            std::vector<std::string> copy(items.begin(), items.end());
        }
        times.append(nowNs() - start);
    }
    return times;
}

} // namespace

BOOST_PYTHON_MODULE(rts_bench)
{
    bp::class_<ReleasingService>("ReleasingService")
        .def("getMonitoringStatus", &ReleasingService::getMonitoringStatus)
        .def("getAllMonitoringStat", &ReleasingService::getAllMonitoringStat)
        .def("setMonitoringStatus", &ReleasingService::setMonitoringStatus);
    bp::class_<LockedService>("LockedService")
        .def("getMonitoringStatus", &LockedService::getMonitoringStatus)
        .def("getAllMonitoringStat", &LockedService::getAllMonitoringStat)
        .def("setMonitoringStatus", &LockedService::setMonitoringStatus);
    bp::def("time_list_of_str", &timeListOfStr);
    bp::def("time_thread_state_round_trip", &timeThreadStateRoundTrip);
    bp::def("time_item_vector_copy", &timeItemVectorCopy);
}
