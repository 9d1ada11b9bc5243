#include "RelGILLock.h"

#include <cxxabi.h>

#include "../monitoringTask/RTSWorkerLifetime.h"

PyRelinquishGIL::PyRelinquishGIL() : m_thread_state(PyEval_SaveThread())
{
    rtsNoteLockGivenAway(m_thread_state);
}

// Parks, as PyLockGIL does, a thread that Python would stop; the forced
// unwind is caught inside, so nothing leaves the destructor.
PyRelinquishGIL::~PyRelinquishGIL()
{
    if (rtsPythonWouldStop(m_thread_state))
        rtsParkUntilExit();
    try {
        PyEval_RestoreThread(m_thread_state);
    } catch (abi::__forced_unwind&) {
        rtsParkUntilExit();
    }
    m_thread_state = nullptr;
}
