#pragma once

#include <Python.h>

#include <atomic>
#include <cxxabi.h>

// Raised by the module's exit hook before anything else it does, never
// lowered: from then on the guards check for finalization.
inline std::atomic<bool> rtsExitBegan{false};

// Gives the interpreter lock away for the guard's scope so that other Python
// threads and the monitoring workers run meanwhile. The calling thread must
// hold the lock; it holds it again once the guard ends, an exception included.
//
// Until exit began, each side is the bare hand-off and one relaxed load of
// rtsExitBegan; after, the constructor notes the finalizing thread's state
// and the destructor parks a thread that Python would stop. Why that is
// sound, a thread past its load as the flag rises included:
// - The flag rises in the exit hook, which Python runs on the thread that
//   then finalizes the interpreter, before finalization begins. That thread
//   reads the flag up from then on, and it is inside no guard as the hook
//   runs (hooks run at the top, never inside a method of the module): every
//   guard it opens during finalization takes both checks.
// - Only the finalizing thread needs the note (it tells the finalizing
//   thread from the others), so a guard that gave the lock away without it
//   (its load saw the flag down) is on another thread.
// - A destructor whose load saw the flag down, once finalization began on
//   another thread (the flag up but not yet seen here, or never raised:
//   atexit._clear()), takes the bare hand-off: Python does not give it the
//   lock but ends the thread with a forced unwind from PyEval_RestoreThread,
//   which the destructor catches, and the thread parks.
// So no thread but the finalizing one takes the lock after finalization
// began, and none unwinds through the module. The flag orders nothing else:
// the checks read the interpreter's own state.
class PyRelinquishGIL {
public:
    PyRelinquishGIL() : m_thread_state(PyEval_SaveThread())
    {
        if (rtsExitBegan.load(std::memory_order_relaxed))
            noteGivenAwayAtExit(m_thread_state);
    }

    // Never throws. On a thread that the interpreter, finalizing, would stop
    // it does not return: the thread waits, holding nothing, until the
    // process exits.
    ~PyRelinquishGIL()
    {
        if (rtsExitBegan.load(std::memory_order_relaxed)) {
            takeBackAtExit(m_thread_state);
        } else {
            try {
                PyEval_RestoreThread(m_thread_state);
            } catch (abi::__forced_unwind&) {
                parkForGood();
            }
        }
        m_thread_state = nullptr;
    }

    PyRelinquishGIL(const PyRelinquishGIL&) = delete;
    PyRelinquishGIL& operator=(const PyRelinquishGIL&) = delete;

private:
    static void noteGivenAwayAtExit(PyThreadState* state);
    static void takeBackAtExit(PyThreadState* state) noexcept;
    [[noreturn]] static void parkForGood();

    PyThreadState* m_thread_state;
};
