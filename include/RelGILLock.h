#pragma once

#include <Python.h>

// Gives the interpreter lock away for the guard's scope so that other Python
// threads and the monitoring workers run meanwhile. The calling thread must
// hold the lock; it holds it again once the guard ends, an exception included.
class PyRelinquishGIL {
public:
    PyRelinquishGIL();
    // Never throws. On a thread that the interpreter, finalizing, would stop
    // it does not return: the thread waits, holding nothing, until the
    // process exits.
    ~PyRelinquishGIL();
    PyRelinquishGIL(const PyRelinquishGIL&) = delete;
    PyRelinquishGIL& operator=(const PyRelinquishGIL&) = delete;

private:
    PyThreadState* m_thread_state;
};
