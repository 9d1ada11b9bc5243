#include "GILLock.h"

#include <cxxabi.h>

#include "../monitoringTask/RTSWorkerLifetime.h"

// A thread that Python would stop if it took the lock now (the interpreter
// finalizes) parks instead, holding nothing. The interpreter ends a thread
// that waited for the lock when finalization began with a forced unwind; it
// is caught here and the thread parked likewise.
PyLockGIL::PyLockGIL()
{
    if (rtsPythonWouldStop(PyGILState_GetThisThreadState()))
        rtsParkUntilExit();
    try {
        m_gstate = PyGILState_Ensure();
    } catch (abi::__forced_unwind&) {
        rtsParkUntilExit();
    }
}

PyLockGIL::~PyLockGIL() { PyGILState_Release(m_gstate); }
