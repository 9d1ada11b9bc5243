/*
 * Checks the two GIL guards by asking the interpreter, at each scope boundary, whether the current
 * thread holds the lock. The static assertions reject copies and moves at compile time, so each
 * guard stays tied to its scope. The tests start on a thread that already holds the lock, nest the
 * guards, and compare what is held inside each scope with what is held after it. Foreign threads
 * and a Python thread then show that others can run while the lock is given away.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <type_traits>

#include "GILLock.h"
#include "RelGILLock.h"

static_assert(!std::is_copy_constructible_v<PyLockGIL> && !std::is_copy_assignable_v<PyLockGIL>);
static_assert(!std::is_copy_constructible_v<PyRelinquishGIL>
              && !std::is_copy_assignable_v<PyRelinquishGIL>);
static_assert(!std::is_move_constructible_v<PyLockGIL>
              && !std::is_move_constructible_v<PyRelinquishGIL>);

namespace {

bool holdsLock() { return PyGILState_Check() == 1; }

// Runs Python code on a thread Python never saw, inside one PyLockGIL scope,
// and reports what the thread held afterwards.
struct ForeignRun {
    // Each default is the opposite of what the test expects, so a field left unwritten fails it.
    bool ranPython = false;
    bool heldLockAfter = true;
    bool hadThreadStateAfter = true;
};

// The caller must have given the lock away: otherwise this thread waits in join() while the new
// one waits for the lock.
ForeignRun runOnForeignThread(const char* code)
{
    ForeignRun run;
    std::thread([&] {
        {
            PyLockGIL locked;
            run.ranPython = PyRun_SimpleString(code) == 0;
        }
        run.heldLockAfter = holdsLock();
        run.hadThreadStateAfter = PyGILState_GetThisThreadState() != nullptr;
    }).join();
    return run;
}

} // namespace

TEST(GilGuards, LockInsideRelinquishHoldsOnlyInTheInnerScope)
{
    ASSERT_TRUE(holdsLock());
    {
        PyRelinquishGIL unlocked;
        EXPECT_FALSE(holdsLock());
        {
            PyLockGIL locked;
            EXPECT_TRUE(holdsLock());
            EXPECT_EQ(PyRun_SimpleString("inner = 1"), 0);
        }
        EXPECT_FALSE(holdsLock());
    }
    EXPECT_TRUE(holdsLock());
}

TEST(GilGuards, LockOnAHolderNeitherWaitsNorGivesTheLockAway)
{
    {
        PyLockGIL again;
        EXPECT_TRUE(holdsLock());
    }
    EXPECT_TRUE(holdsLock());
}

TEST(GilGuards, ForeignThreadRunsPythonAndEndsWithNothingHeldTwice)
{
    PyRelinquishGIL unlocked;
    // The second round would block if the first thread had ended still holding the lock.
    for (int round = 0; round < 2; ++round) {
        const ForeignRun run = runOnForeignThread("foreign = sum(range(10))");
        EXPECT_TRUE(run.ranPython) << "round " << round;
        EXPECT_FALSE(run.heldLockAfter) << "round " << round;
        EXPECT_FALSE(run.hadThreadStateAfter) << "round " << round;
    }
}

TEST(GilGuards, RelinquishLetsAnotherPythonThreadRun)
{
    ASSERT_EQ(PyRun_SimpleString("import threading, time\n"
                                 "ran = threading.Event()\n"
                                 "threading.Thread(target=lambda: (time.sleep(0.05), ran.set()))"
                                 ".start()\n"),
              0);
    {
        // Without the lock given away here the thread could not set the event.
        PyRelinquishGIL unlocked;
        // The thread sleeps 50 ms first, which leaves about 450 ms to take the lock and set the
        // event.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    // PyImport_AddModule returns a borrowed reference, so only the attribute is released below.
    PyObject* ran = PyObject_GetAttrString(PyImport_AddModule("__main__"), "ran");
    ASSERT_NE(ran, nullptr);
    PyObject* isSet = PyObject_CallMethod(ran, "is_set", nullptr);
    EXPECT_EQ(isSet, Py_True);
    Py_XDECREF(isSet);
    Py_DECREF(ran);
}

TEST(GilGuards, ExceptionLeavesRelinquishScopeWithTheLockBack)
{
    try {
        PyRelinquishGIL unlocked;
        throw std::runtime_error("out");
    } catch (const std::runtime_error&) {
        // Unwinding destroys the guard before the handler's body runs.
        EXPECT_TRUE(holdsLock());
    }
}
