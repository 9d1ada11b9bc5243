#pragma once

#include <Python.h>

// Makes the calling thread hold the Python interpreter lock for the guard's
// scope, whatever it held before: a native thread Python never saw, an
// interpreter thread inside a PyRelinquishGIL scope, or a thread that holds
// the lock already.
class PyLockGIL {
public:
    PyLockGIL();
    ~PyLockGIL();
    PyLockGIL(const PyLockGIL&) = delete;
    PyLockGIL& operator=(const PyLockGIL&) = delete;

private:
    PyGILState_STATE m_gstate;
};

// A thread that reaches for the interpreter lock while the interpreter is
// being finalized must not take it up again: the interpreter would end the
// thread by unwinding it through frames that cannot be unwound, which
// aborts the process. Such a thread (a daemon thread still inside the
// module) waits here, holding nothing, until the process exits.
[[noreturn]] void rtsParkUntilExit();
bool rtsInterpreterFinalizing();
