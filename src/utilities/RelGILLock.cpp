#include "RelGILLock.h"

#include <cxxabi.h>

#include "InterpreterExit.h"

PyRelinquishGIL::PyRelinquishGIL() : m_thread_state(PyEval_SaveThread()) {}

// noexcept(false) only so that the interpreter's forced unwind reaches the
// handler below instead of terminating the process.
PyRelinquishGIL::~PyRelinquishGIL() noexcept(false)
{
    if (rtsInterpreterFinalizing())
        rtsParkUntilExit();
    try {
        PyEval_RestoreThread(m_thread_state);
    } catch (abi::__forced_unwind&) {
        rtsParkUntilExit();
    }
    m_thread_state = nullptr;
}
