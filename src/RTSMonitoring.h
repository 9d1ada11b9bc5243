#pragma once

// The monitoring-script classes behind the Python names "RTSMonitoring" and
// "RTSMonitoringList". A private header of the module, never installed: the
// shared object exports nothing of these classes, so native code built beside
// it (the test-support module) compiles the same inline definitions.

#include <boost/python/errors.hpp>
#include <boost/python/object.hpp>
#include <boost/python/wrapper.hpp>

#include <cstdint>
#include <list>
#include <string>
#include <utility>
#include <vector>

// Identifiers reach Python as str, decoded as UTF-8. The conversion from
// Python also takes bytes, which may hold anything: one that is not UTF-8
// could be stored but never handed back, so it is refused where it is given.
// Raises ValueError naming `where`; needs the interpreter lock.
inline void RequireUtf8Identifier(const std::string& id, const char* where)
{
    PyObject* text = PyUnicode_DecodeUTF8(id.data(), static_cast<Py_ssize_t>(id.size()), "strict");
    if (text) {
        Py_DECREF(text);
        return;
    }
    PyObject* type = nullptr;
    PyObject* error = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &error, &traceback);
    PyErr_NormalizeException(&type, &error, &traceback);
    // A long identifier is quoted by its beginning, with its length: the
    // message stays short whatever was given.
    constexpr std::size_t quoted = 40;
    const bool whole = id.size() <= quoted;
    PyObject* given = PyBytes_FromStringAndSize(
        id.data(), static_cast<Py_ssize_t>(whole ? id.size() : quoted));
    if (given && error) {
        if (whole)
            PyErr_Format(PyExc_ValueError,
                         "%s: the identifier %R is not UTF-8 text (%S); give a str, or bytes "
                         "holding UTF-8",
                         where, given, error);
        else
            PyErr_Format(PyExc_ValueError,
                         "%s: the identifier of %zd bytes beginning %R is not UTF-8 text (%S); "
                         "give a str, or bytes holding UTF-8",
                         where, static_cast<Py_ssize_t>(id.size()), given, error);
        Py_XDECREF(type);
        Py_XDECREF(error);
        Py_XDECREF(traceback);
    } else {
        PyErr_Restore(type, error, traceback);  // out of memory: the decoding error as it is
    }
    Py_XDECREF(given);
    boost::python::throw_error_already_set();
}

// One monitoring of a script: its identifiers, figures and item texts, and the
// step add2Script that subclasses override.
class RTSMonitoring {
public:
    RTSMonitoring() = default;
    virtual ~RTSMonitoring() = default;

    void Add(std::string item) { items.push_back(std::move(item)); }

    std::string GetId() { return id; }
    // Python's "id" setter, with the interpreter lock held.
    void SetId(std::string newId)
    {
        RequireUtf8Identifier(newId, "RTSMonitoring.id");
        id = std::move(newId);
    }

    std::int32_t GetSampleRate() { return samplerate; }
    void SetSampleRate(std::int32_t value) { samplerate = value; }

    std::int32_t GetSamplePeriod() { return sampleperiod; }
    void SetSamplePeriod(std::int32_t value) { sampleperiod = value; }

    std::int32_t GetDownTime() { return downtime; }
    void SetDownTime(std::int32_t value) { downtime = value; }

    std::list<std::string>& GetItems() { return items; }

    bool AddItem(std::string item)
    {
        items.push_back(std::move(item));
        return true;
    }

    // The base monitoring has nothing of its own to add to a script: done.
    virtual bool add2Script() { return true; }

private:
    std::string name;
    std::string id;
    // Part of the record; no operation reads or writes it yet.
    [[maybe_unused]] std::int32_t timestimp = 0;
    std::int32_t samplerate = 0;
    std::int32_t sampleperiod = 0;
    std::int32_t downtime = 0;
    std::list<std::string> items;
};

// The type RTSMonitoring is registered under, so that a Python subclass can
// be the owner of a native part and override the step.
class RTSMonScript : public RTSMonitoring, public boost::python::wrapper<RTSMonitoring> {
public:
    // Native callers reach the owning Python object's own "add2Script" when
    // its class defines one; otherwise the native step runs. The attribute
    // found may be the registered method itself, which would land back here
    // without end, so only a genuine Python override is called.
    bool add2Script() override
    {
        namespace bp = boost::python;
        if (PyObject* owner = bp::detail::wrapper_base_::get_owner(*this)) {
            bp::object self{bp::handle<>(bp::borrowed(owner))};
            bp::object step = self.attr("add2Script");
            if (!isRegisteredStep(owner, step.ptr())) {
                int truth = PyObject_IsTrue(step().ptr());
                if (truth < 0)
                    bp::throw_error_already_set();
                return truth != 0;
            }
        }
        return RTSMonitoring::add2Script();
    }

private:
    // True when step is the class's registered "add2Script" bound to owner.
    static bool isRegisteredStep(PyObject* owner, PyObject* step)
    {
        if (!PyMethod_Check(step) || PyMethod_GET_SELF(step) != owner)
            return false;
        PyTypeObject* registered =
            boost::python::converter::registered<RTSMonitoring>::converters.get_class_object();
        PyObject* method = PyDict_GetItemString(registered->tp_dict, "add2Script");
        return method != nullptr && PyMethod_GET_FUNCTION(step) == method;
    }
};

// What "RTSMonitoringList" holds: plain, non-owning pointers, null allowed.
using RTSMonitoringList = std::vector<RTSMonitoring*>;
