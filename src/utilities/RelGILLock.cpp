#include "RelGILLock.h"

#include "RTSInterpreterExit.h"

PyRelinquishGIL::PyRelinquishGIL() : m_thread_state(PyEval_SaveThread())
{
    rtsNoteLockGivenAway(m_thread_state);
}

// Parks, as PyLockGIL does, a thread that Python would stop, or ends while
// it waits for the lock: nothing leaves the destructor.
PyRelinquishGIL::~PyRelinquishGIL()
{
    if (rtsPythonWouldStop(m_thread_state))
        rtsParkUntilExit();
    rtsRunPython([this] { PyEval_RestoreThread(m_thread_state); });
    m_thread_state = nullptr;
}
