// The module entry of rt_service, the service facade RT_Service and the
// monitoring-script classes.
#include <boost/python.hpp>
#include <boost/python/object/find_instance.hpp>
#include <boost/python/object/instance.hpp>
#include <boost/python/object/value_holder.hpp>
#include <boost/python/suite/indexing/vector_indexing_suite.hpp>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <mutex>
#include <string>

#include "RTSMonitoring.h"
#include "RTSMonitoringTask.h"
#include "RelGILLock.h"
#include "utilities/RTSInterpreterExit.h"

namespace bp = boost::python;

// What Python sees as RT_Service. Every operation gives the interpreter lock
// away for its body; Python objects are touched only with the lock held.
class RTService {
public:
    bool createMonitoring(std::string id, std::int32_t samplerate, std::int32_t sampleperiod,
                          std::int32_t downtime, std::string status, bp::object callback)
    {
        RequireUtf8Identifier(id, "createMonitoring");
        // callback was taken by the conversion with the lock held, and is
        // dropped after the lock is back; the task copies it under a nested
        // PyLockGIL.
        std::shared_ptr<RTSWorker> started;
        try {
            PyRelinquishGIL unlocked;
            started = rtsMonTask.StartWorker();
            if (!started)
                return false;
            return rtsMonTask.CreateMonitoring(std::move(id), samplerate, sampleperiod, downtime,
                                               std::move(status), callback);
        } catch (...) {
            // No memory to file the frame: the worker just started goes
            // again, so that the service is as before the call.
            if (started)
                rtsMonTask.StopWorker(started);
            throw;
        }
    }

    std::string getMonitoringState(std::string /*id*/)
    {
        PyRelinquishGIL unlocked;
        return "Start";
    }

    bp::list getMonitoringStates()
    {
        {
            PyRelinquishGIL unlocked;
        }
        return bp::list();
    }

    bool setMonitoringStatus(std::string /*id*/, std::string /*status*/)
    {
        PyRelinquishGIL unlocked;
        return true;
    }

    // The collector's view: what the service holds of Python.
    int traverse(visitproc visit, void* arg) { return rtsMonTask.Traverse(visit, arg); }
    void clear() { rtsMonTask.Clear(); }

private:
    RTSMonitoringTask rtsMonTask;
};

namespace {

// Workers must be stopped before the interpreter finalizes.
void stopWorkersAtExit()
{
    if (!RTSMonitoringTask::StopAllWorkers())
        bp::throw_error_already_set();
}

// Boost.Python's instances are tracked by the collector, but their traverse
// reaches nothing of theirs. A service holding a bound method of the object
// that holds the service is the usual shape of an application: the
// collector must see the stored callback and the instance dictionary, or
// such a cycle, and its workers, would live for good.
RTService* serviceOf(PyObject* self)
{
    return static_cast<RTService*>(
        bp::objects::find_instance_impl(self, bp::type_id<RTService>()));
}

PyObject*& instanceDict(PyObject* self)
{
    return reinterpret_cast<bp::objects::instance<>*>(self)->dict;
}

int traverseService(PyObject* self, visitproc visit, void* arg)
{
    Py_VISIT(Py_TYPE(self)); // a heap type, held by each instance
    Py_VISIT(instanceDict(self));
    if (RTService* service = serviceOf(self))
        return service->traverse(visit, arg);
    return 0;
}

// What the dictionary holds may run Python code as it goes, on whatever
// thread collects the cycle.
int clearService(PyObject* self)
{
    rtsRunPython([self] {
        Py_CLEAR(instanceDict(self));
        if (RTService* service = serviceOf(self))
            service->clear();
    });
    return 0;
}

void letTheCollectorSee(const bp::object& serviceClass)
{
    auto* type = reinterpret_cast<PyTypeObject*>(serviceClass.ptr());
    type->tp_traverse = &traverseService;
    type->tp_clear = &clearService;
    PyType_Modified(type);
}

// "RT_Service.__init__": makes the native service, once. A second call on a
// live object would put a second service beside the first, whose workers
// would go on publishing out of the collector's sight.
void initService(PyObject* self)
{
    if (serviceOf(self) != nullptr) {
        PyErr_SetString(PyExc_RuntimeError,
                        "RT_Service.__init__ runs once per object: this one has its service "
                        "already; make a new RT_Service for another");
        bp::throw_error_already_set();
    }
    using Holder = bp::objects::value_holder<RTService>;
    void* memory = Holder::allocate(self, offsetof(bp::objects::instance<Holder>, storage),
                                    sizeof(Holder));
    try {
        (new (memory) Holder(self))->install(self);
    } catch (...) {
        Holder::deallocate(self, memory);
        throw;
    }
}

// Module function "add2Script": runs the object's step, or its override.
bool add2Script(RTSMonitoring* object)
{
    if (object == nullptr) {
        PyErr_SetString(PyExc_TypeError,
                        "add2Script() needs an RTSMonitoring object, not None");
        bp::throw_error_already_set();
    }
    return object->add2Script();
}

// "RTSMonitoringList.__iter__": Python's sequence iterator over the list, so
// iteration yields exactly what indexing yields (None for a null element, the
// element's object otherwise) and stays valid while the list changes.
bp::object iterateByIndex(bp::back_reference<RTSMonitoringList&> list)
{
    return bp::object(bp::handle<>(PySeqIter_New(list.source().ptr())));
}

using RTSListSuite = bp::vector_indexing_suite<RTSMonitoringList>;

// A slice bound clipped to [0, size] as the indexing suite clips it: a
// negative one counts from the end.
std::size_t clippedBound(long bound, std::size_t size)
{
    if (bound < 0)
        bound += static_cast<long>(size);
    if (bound < 0)
        return 0;
    return std::min(static_cast<std::size_t>(bound), size);
}

// l[a:b] = value, with the indexing suite's answers and errors, but in
// Python's own list's order: the bounds' numbers and the whole value are
// read first (Python code may run there and change the list: the value's
// __len__ and __getitem__, another thread, a collector's finalizer), then
// the bounds are clipped to the list as it is now, and the list changes
// with no Python code in between.
void assignSlice(RTSMonitoringList& list, PySliceObject* slice, PyObject* value)
{
    if (slice->step != Py_None) {
        PyErr_SetString(PyExc_IndexError, "slice step size not supported.");
        bp::throw_error_already_set();
    }
    std::optional<long> start, stop;
    if (slice->start != Py_None)
        start = bp::extract<long>(slice->start)();
    if (slice->stop != Py_None)
        stop = bp::extract<long>(slice->stop)();

    RTSMonitoringList given;
    bp::extract<RTSMonitoring*> single(value);
    const bool isSingle = single.check();
    if (isSingle) {
        given.push_back(single());
    } else {
        // A sequence: its length asked again before each element, as the
        // suite asks it.
        bp::object source{bp::handle<>(bp::borrowed(value))};
        for (long i = 0; i < source.attr("__len__")(); ++i) {
            const bp::object item = source[i];
            bp::extract<RTSMonitoring*> element(item);
            if (!element.check()) {
                PyErr_SetString(PyExc_TypeError, "Invalid sequence element");
                bp::throw_error_already_set();
            }
            given.push_back(element());
        }
    }

    const std::size_t size = list.size();
    const std::size_t from = start ? clippedBound(*start, size) : 0;
    std::size_t to = stop ? clippedBound(*stop, size) : size;
    if (from > to) {
        // An empty slice before its start: a single element is dropped, a
        // sequence goes in at the start.
        if (isSingle)
            return;
        to = from;
    }
    // The only step that may fail (no memory) comes before any change.
    list.reserve(size - (to - from) + given.size());
    list.erase(list.begin() + from, list.begin() + to);
    list.insert(list.begin() + from, given.begin(), given.end());
}

// "RTSMonitoringList.__setitem__": a slice as above; an index as the suite
// sets it, the value checked before the index.
void setItem(RTSMonitoringList& list, PyObject* index, PyObject* value)
{
    if (PySlice_Check(index)) {
        assignSlice(list, reinterpret_cast<PySliceObject*>(index), value);
        return;
    }
    bp::extract<RTSMonitoring*> element(value);
    if (!element.check()) {
        PyErr_SetString(PyExc_TypeError, "Invalid assignment");
        bp::throw_error_already_set();
    }
    RTSListSuite::set_item(list, RTSListSuite::convert_index(list, index), element());
}

void registerMonitoringScript()
{
    bp::class_<RTSMonScript, boost::noncopyable>("RTSMonitoring", bp::no_init)
        .add_property("id", &RTSMonitoring::GetId, &RTSMonitoring::SetId)
        .add_property("samplerate", &RTSMonitoring::GetSampleRate, &RTSMonitoring::SetSampleRate)
        .add_property("samplePeriod", &RTSMonitoring::GetSamplePeriod,
                      &RTSMonitoring::SetSamplePeriod)
        .add_property("downtime", &RTSMonitoring::GetDownTime, &RTSMonitoring::SetDownTime)
        .def("add2Script", bp::pure_virtual(&RTSMonitoring::add2Script));

    bp::class_<RTSMonitoringList> list("RTSMonitoringList");
    list.def(RTSListSuite());
    // The suite's own iterator converts elements by value, which no element
    // of this list has, and its slice assignment takes the bounds before it
    // reads the value; replace them rather than add overloads beside them.
    bp::delattr(list, "__iter__");
    list.def("__iter__", &iterateByIndex);
    bp::delattr(list, "__setitem__");
    list.def("__setitem__", &setItem);

    bp::def("add2Script", &add2Script);
}

} // namespace

void init_module_rt_service()
{
    // help() shows each function's Python signature; the C++ one names
    // library types that mean nothing to a Python user.
    bp::docstring_options pythonSignaturesOnly(true, true, false);

    registerMonitoringScript();

    // Boost.Python's own __init__ is replaced (see initService); the class
    // keeps the room it made for the service inside each instance.
    bp::class_<RTService> service("RT_Service");
    bp::delattr(service, "__init__");
    service.def("__init__", &initService)
        .def("createMonitoring", &RTService::createMonitoring)
        .def("getMonitoringStatus", &RTService::getMonitoringState)
        .def("getAllMonitoringStat", &RTService::getMonitoringStates)
        .def("setMonitoringStatus", &RTService::setMonitoringStatus);
    letTheCollectorSee(service);

    bp::import("atexit").attr("register")(bp::make_function(&stopWorkersAtExit));
    if (!RTSMonitoringTask::GuardTeardown())
        bp::throw_error_already_set();
}

PyMODINIT_FUNC PyInit_rt_service()
{
    // The module's state is the process's: its workers publish to the main
    // interpreter, and the end of a subinterpreter must not stop them.
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
        PyErr_SetString(PyExc_ImportError,
                        "rt_service works in the main interpreter only: import it there");
        return nullptr;
    }
    static PyMethodDef noMethods[] = {{nullptr, nullptr, 0, nullptr}};
    static PyModuleDef moduledef;
    static std::once_flag filled;
    std::call_once(filled, [] {
        moduledef = PyModuleDef{
            PyModuleDef_HEAD_INIT,
            "rt_service", // m_name
            nullptr,      // m_doc
            -1,           // m_size: no per-module state
            noMethods,    // m_methods: every name is added at registration
            nullptr,      // m_slots
            nullptr,      // m_traverse
            nullptr,      // m_clear
            nullptr,      // m_free
        };
    });
    // Boost.Python answers the module even when the registration failed
    // (no memory): the import must fail with that error instead.
    PyObject* module = bp::detail::init_module(moduledef, init_module_rt_service);
    if (module && PyErr_Occurred()) {
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}
