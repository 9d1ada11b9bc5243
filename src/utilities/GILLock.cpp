#include "GILLock.h"

PyLockGIL::PyLockGIL() : m_gstate(PyGILState_Ensure()) {}

PyLockGIL::~PyLockGIL() { PyGILState_Release(m_gstate); }
