#include "GILLock.h"

#include "RTSInterpreterExit.h"

// A thread that Python would stop if it took the lock now (the interpreter
// finalizes) parks instead, holding nothing; one that Python ends while it
// waits for the lock parks likewise.
PyLockGIL::PyLockGIL()
{
    if (rtsPythonWouldStop(PyGILState_GetThisThreadState()))
        rtsParkUntilExit();
    rtsRunPython([this] { m_gstate = PyGILState_Ensure(); });
}

PyLockGIL::~PyLockGIL() { PyGILState_Release(m_gstate); }
