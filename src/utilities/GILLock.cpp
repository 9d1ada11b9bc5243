#include "GILLock.h"
#include "InterpreterExit.h"

#include <cxxabi.h>
#include <unistd.h>

bool rtsInterpreterFinalizing()
{
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

void rtsParkUntilExit()
{
    for (;;)
        pause();
}

// The interpreter ends a thread that waited for the lock while it began to
// finalize with a forced unwind; it is caught here and the thread parked.
PyLockGIL::PyLockGIL()
{
    if (rtsInterpreterFinalizing())
        rtsParkUntilExit();
    try {
        m_gstate = PyGILState_Ensure();
    } catch (abi::__forced_unwind&) {
        rtsParkUntilExit();
    }
}

PyLockGIL::~PyLockGIL() { PyGILState_Release(m_gstate); }
