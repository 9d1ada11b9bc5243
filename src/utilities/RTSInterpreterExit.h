#pragma once

// What the module's threads do as the interpreter ends: the finalization
// checks of the lock guards, and the parking of a thread that Python ends.
//
// Once the interpreter finalizes, Python ends every thread but the
// finalizing one that reaches for the interpreter lock, by unwinding it
// (pthread_exit). No such unwind may pass through the module: a PyLockGIL
// on the way would release a thread state that is no longer current, and a
// destructor (noexcept) would end the process. So every place where Python
// code runs on the module's behalf on a thread that Python may end (a
// callback, a reference dropped, a thread state cleared, a report) runs it
// through rtsRunPython, and the guards park a thread that Python would
// stop before it reaches for the lock at all.

#include <Python.h>
#include <cxxabi.h>

bool rtsInterpreterFinalizing();

// Waits, holding nothing, until the process exits.
[[noreturn]] void rtsParkUntilExit();

// Called with the state that a PyRelinquishGIL sets aside once exit began:
// during finalization only the finalizing thread gives the lock away.
void rtsNoteLockGivenAway(PyThreadState* state);

// Whether Python would stop the calling thread if it reached for the lock
// now: the interpreter finalizes and the thread is not the finalizing one.
bool rtsPythonWouldStop(PyThreadState* threadState);

// Runs Python code on the module's behalf; a thread that Python ends inside
// it parks there. The handler never ends: the C library ends the process
// when an unwind it started is caught and not passed on.
template <class Code>
void rtsRunPython(Code&& code)
{
    try {
        code();
    } catch (abi::__forced_unwind&) {
        rtsParkUntilExit();
    }
}
