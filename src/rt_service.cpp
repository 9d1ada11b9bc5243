// The module entry of rt_service and the service facade RT_Service.
#include <boost/python.hpp>

#include <cstdint>
#include <mutex>
#include <string>

#include "RTSMonitoringTask.h"
#include "RelGILLock.h"

namespace bp = boost::python;

// What Python sees as RT_Service. Every operation gives the interpreter lock
// away for its body; Python objects are touched only with the lock held.
class RTService {
public:
    bool createMonitoring(std::string id, std::int32_t samplerate, std::int32_t sampleperiod,
                          std::int32_t downtime, std::string status, bp::object callback)
    {
        // callback was taken by the conversion with the lock held, and is
        // dropped after the lock is back; the task copies it under a nested
        // PyLockGIL.
        PyRelinquishGIL unlocked;
        if (!rtsMonTask.Init())
            return false;
        return rtsMonTask.CreateMonitoring(std::move(id), samplerate, sampleperiod, downtime,
                                           std::move(status), callback);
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

private:
    RTSMonitoringTask rtsMonTask;
};

namespace {

// Workers must be gone before the interpreter finalizes: a native thread
// that reaches for the interpreter lock then is ended in a way that aborts
// the process.
void stopWorkersAtExit()
{
    RTSMonitoringTask::StopAllWorkers();
}

} // namespace

void init_module_rt_service()
{
    bp::class_<RTService>("RT_Service")
        .def("createMonitoring", &RTService::createMonitoring)
        .def("getMonitoringStatus", &RTService::getMonitoringState)
        .def("getAllMonitoringStat", &RTService::getMonitoringStates)
        .def("setMonitoringStatus", &RTService::setMonitoringStatus);

    bp::import("atexit").attr("register")(bp::make_function(&stopWorkersAtExit));
}

PyMODINIT_FUNC PyInit_rt_service()
{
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
    return bp::detail::init_module(moduledef, init_module_rt_service);
}
