#include "RelGILLock.h"

PyRelinquishGIL::PyRelinquishGIL() : m_thread_state(PyEval_SaveThread()) {}

PyRelinquishGIL::~PyRelinquishGIL()
{
    PyEval_RestoreThread(m_thread_state);
    m_thread_state = nullptr;
}
