#include "RelGILLock.h"

#include "RTSInterpreterExit.h"

// The guard's sides once exit began; see RelGILLock.h.

void PyRelinquishGIL::noteGivenAwayAtExit(PyThreadState* state) { rtsNoteLockGivenAway(state); }

// Parks, as PyLockGIL does, a thread that Python would stop, or ends while
// it waits for the lock.
void PyRelinquishGIL::takeBackAtExit(PyThreadState* state) noexcept
{
    if (rtsPythonWouldStop(state))
        rtsParkUntilExit();
    rtsRunPython([state] { PyEval_RestoreThread(state); });
}

void PyRelinquishGIL::parkForGood() { rtsParkUntilExit(); }
