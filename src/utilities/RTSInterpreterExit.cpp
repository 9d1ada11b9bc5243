/*
 * Tells the finalizing thread from the others by the state it noted on giving the lock away, or by
 * its holding the lock now.
 */
#include "RTSInterpreterExit.h"

#include <atomic>
#include <unistd.h>

namespace {

std::atomic<PyThreadState*> finalizingState{nullptr};

PyThreadState* holderOfTheLock()
{
#if PY_VERSION_HEX >= 0x030D0000
    return PyThreadState_GetUnchecked();
#else
    return _PyThreadState_UncheckedGet();
#endif
}

} // namespace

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
    // pause() returns after a handled signal, so the loop parks again.
    for (;;)
        pause();
}

void rtsNoteLockGivenAway(PyThreadState* state)
{
    if (rtsInterpreterFinalizing())
        finalizingState.store(state);
}

bool rtsPythonWouldStop(PyThreadState* threadState)
{
    if (!rtsInterpreterFinalizing())
        return false;
    // Null is tested first: it would equal a finalizingState not yet stored.
    return threadState == nullptr
           || (threadState != finalizingState.load() && threadState != holderOfTheLock());
}
