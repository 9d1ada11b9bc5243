// Test-support module "rts_monitoring_support": what Python alone cannot do
// with rt_service's monitoring-script classes. It makes native RTSMonitoring
// objects (and a native subclass with its own step), puts them into an
// "RTSMonitoringList", gives a Python subclass instance a native part, and
// calls the step from native code. Built for the tests only.
//
// Native objects live until the process ends: list elements and the Python
// objects read from them do not own what they point to.
#include <boost/python.hpp>

#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "RTSMonitoring.h"

namespace bp = boost::python;

namespace rts_test {

// A native subclass whose step answers a set value and counts its calls.
class CountingMonitoring : public RTSMonitoring {
public:
    explicit CountingMonitoring(bool answer) : answer(answer) {}
    bool add2Script() override
    {
        ++calls;
        return answer;
    }
    int calls = 0;

private:
    bool answer;
};

std::deque<std::unique_ptr<RTSMonitoring>>& keptObjects()
{
    static std::deque<std::unique_ptr<RTSMonitoring>> objects;
    return objects;
}

RTSMonitoring* requireObject(RTSMonitoring* object)
{
    if (object == nullptr) {
        PyErr_SetString(PyExc_ValueError, "expected an RTSMonitoring object, not None");
        bp::throw_error_already_set();
    }
    return object;
}

// Appends a new default-constructed RTSMonitoring to list.
void appendNew(RTSMonitoringList& list)
{
    keptObjects().push_back(std::make_unique<RTSMonitoring>());
    list.push_back(keptObjects().back().get());
}

// Appends a new CountingMonitoring whose step answers answer.
void appendCounting(RTSMonitoringList& list, bool answer)
{
    keptObjects().push_back(std::make_unique<CountingMonitoring>(answer));
    list.push_back(keptObjects().back().get());
}

// Calls of a CountingMonitoring's step; -1 for any other object.
int stepCalls(RTSMonitoring* object)
{
    auto* counting = dynamic_cast<CountingMonitoring*>(requireObject(object));
    return counting != nullptr ? counting->calls : -1;
}

// Runs the step through the native virtual call, as native code of the
// system would.
bool callStep(RTSMonitoring* object)
{
    return requireObject(object)->add2Script();
}

bp::list items(RTSMonitoring* object)
{
    bp::list texts;
    for (const std::string& item : requireObject(object)->GetItems())
        texts.append(item);
    return texts;
}

void add(RTSMonitoring* object, std::string item)
{
    requireObject(object)->Add(std::move(item));
}

bool addItem(RTSMonitoring* object, std::string item)
{
    return requireObject(object)->AddItem(std::move(item));
}

// The native object's address, to compare identities; 0 for None.
std::uintptr_t address(RTSMonitoring* object)
{
    return reinterpret_cast<std::uintptr_t>(object);
}

// Gives self, an instance of a Python subclass of RTSMonitoring whose
// __init__ skipped the base, a native RTSMonScript part owned by self, as
// the base's constructor would if the class had one.
void attachScriptPart(bp::object self)
{
    PyObject* monitoringClass = reinterpret_cast<PyObject*>(
        bp::converter::registered<RTSMonitoring>::converters.get_class_object());
    if (PyObject_IsInstance(self.ptr(), monitoringClass) != 1) {
        PyErr_SetString(PyExc_TypeError, "expected an instance of a subclass of RTSMonitoring");
        bp::throw_error_already_set();
    }
    if (bp::extract<RTSMonitoring&>(self).check()) {
        PyErr_SetString(PyExc_ValueError, "the object has a native part already");
        bp::throw_error_already_set();
    }
    using Holder = bp::objects::value_holder<RTSMonScript>;
    bp::objects::make_holder<0>::apply<Holder, boost::mpl::vector0<>>::execute(self.ptr());
}

} // namespace rts_test

BOOST_PYTHON_MODULE(rts_monitoring_support)
{
    using namespace rts_test;
    bp::def("append_new", &appendNew);
    bp::def("append_counting", &appendCounting);
    bp::def("step_calls", &stepCalls);
    bp::def("call_step", &callStep);
    bp::def("items", &items);
    bp::def("add", &add);
    bp::def("add_item", &addItem);
    bp::def("address", &address);
    bp::def("attach_script_part", &attachScriptPart);
}
