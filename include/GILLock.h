#pragma once

#include <Python.h>

// Makes the calling thread hold the Python interpreter lock for the guard's
// scope, whatever it held before: a native thread Python never saw, an
// interpreter thread inside a PyRelinquishGIL scope, or a thread that holds
// the lock already.
class PyLockGIL {
public:
    // On a thread that the interpreter, finalizing, would stop (any but the
    // finalizing thread) it does not return: the thread waits, holding
    // nothing, until the process exits.
    PyLockGIL();
    ~PyLockGIL();
    PyLockGIL(const PyLockGIL&) = delete;
    PyLockGIL& operator=(const PyLockGIL&) = delete;

private:
    PyGILState_STATE m_gstate;
};
