// Each worker keeps one interpreter thread state for its life, and it goes
// with the worker however the worker ends.
#include <gtest/gtest.h>

#include <boost/python.hpp>

#include <chrono>
#include <memory>
#include <thread>

#include "RTSMonitoringTask.h"
#include "RelGILLock.h"

namespace bp = boost::python;

namespace {

int threadStates()
{
    int count = 0;
    for (PyThreadState* state = PyInterpreterState_ThreadHead(PyInterpreterState_Main()); state;
         state = PyThreadState_Next(state))
        ++count;
    return count;
}

// Waits, with the interpreter lock given away, until the condition holds.
template <class Condition>
bool eventually(Condition condition)
{
    for (int i = 0; i < 10000; ++i) {
        if (condition())
            return true;
        PyRelinquishGIL unlocked;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// The count once it has stayed the same for a while: workers of an earlier
// test that were detached end, and take their states along, in their own
// time.
int settledThreadStates()
{
    int count = threadStates();
    for (int same = 0, i = 0; same < 200 && i < 20000; ++i) {
        {
            PyRelinquishGIL unlocked;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        const int now = threadStates();
        same = now == count ? same + 1 : 0;
        count = now;
    }
    return count;
}

bp::object mainNamespace() { return bp::import("__main__").attr("__dict__"); }

// A callback that counts, in thread-local data, the publications its
// thread made: with a kept state the count goes on from one publication to
// the next.
bp::object countingCallback()
{
    bp::exec("import threading\n"
             "local = threading.local()\n"
             "counts = []\n"
             "def counting(frame):\n"
             "    local.n = getattr(local, 'n', 0) + 1\n"
             "    counts.append(local.n)\n",
             mainNamespace());
    return mainNamespace()["counting"];
}

long largestCount()
{
    return bp::extract<long>(bp::eval("max(counts, default=0)", mainNamespace()));
}

} // namespace

TEST(WorkerLifetime, StateIsKeptAcrossPublicationsAndGoesWhenCancelledInThePause)
{
    const int before = settledThreadStates();
    auto task = std::make_unique<RTSMonitoringTask>();
    ASSERT_TRUE(task->CreateMonitoring("m", 1, 2, 3, "", countingCallback()));
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(task->Init());
    ASSERT_TRUE(eventually([] { return largestCount() >= 3; }));
    EXPECT_EQ(threadStates(), before + 3);
    task.reset();
    // One inside a publication then is detached and ends on its own.
    EXPECT_TRUE(eventually([before] { return threadStates() == before; }));
}

// The callback waits for a lock that the destroying thread holds: the worker
// is detached, and its state goes once its callback returns.
TEST(WorkerLifetime, DetachedWorkerTakesItsStateAlong)
{
    const int before = settledThreadStates();
    bp::exec("import threading\n"
             "held, entered = threading.Lock(), threading.Event()\n"
             "held.acquire()\n"
             "def waits(frame):\n"
             "    entered.set()\n"
             "    with held:\n"
             "        pass\n",
             mainNamespace());
    auto task = std::make_unique<RTSMonitoringTask>();
    ASSERT_TRUE(task->CreateMonitoring("m", 1, 2, 3, "", mainNamespace()["waits"]));
    ASSERT_TRUE(task->Init());
    ASSERT_TRUE(eventually([] { return bp::extract<bool>(bp::eval("entered.is_set()",
                                                                   mainNamespace()))(); }));
    task.reset();
    bp::exec("held.release()\n", mainNamespace());
    EXPECT_TRUE(eventually([before] { return threadStates() == before; }));
}

// Defined last of the native tests: no worker starts after the exit hook ran.
TEST(WorkerLifetime, ExitStopsEveryWorkerAndTheirStatesGo)
{
    const int before = settledThreadStates();
    RTSMonitoringTask first;
    RTSMonitoringTask second;
    ASSERT_TRUE(first.CreateMonitoring("a", 1, 2, 3, "", countingCallback()));
    ASSERT_TRUE(second.CreateMonitoring("b", 1, 2, 3, "", countingCallback()));
    for (RTSMonitoringTask* task : {&first, &second})
        for (int i = 0; i < 2; ++i)
            ASSERT_TRUE(task->Init());
    ASSERT_TRUE(eventually([before] { return threadStates() == before + 4; }));
    EXPECT_TRUE(RTSMonitoringTask::StopAllWorkers());
    EXPECT_EQ(threadStates(), before);
}
