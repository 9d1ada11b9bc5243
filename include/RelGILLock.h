#pragma once

#include <Python.h>

// Gives the interpreter lock away for the guard's scope so that other Python
// threads and the monitoring workers run meanwhile. The calling thread must
// hold the lock; it holds it again once the guard ends, an exception included.
class PyRelinquishGIL {
public:
    PyRelinquishGIL();
    // May not return at all while the interpreter is finalized (see
    // rtsParkUntilExit); it never throws.
    ~PyRelinquishGIL() noexcept(false);
    PyRelinquishGIL(const PyRelinquishGIL&) = delete;
    PyRelinquishGIL& operator=(const PyRelinquishGIL&) = delete;

private:
    PyThreadState* m_thread_state;
};
