// Each publication has an interpreter thread state of its own, and it goes
// with the publication however the worker ends.
#include <gtest/gtest.h>

#include <boost/python.hpp>
#include <boost/python/stl_iterator.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iterator>
#include <memory>
#include <set>
#include <thread>

#include "RTSMonitoringTask.h"
#include "RelGILLock.h"
#include "standin_os.h"

namespace bp = boost::python;

namespace {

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

// Python code run in a namespace of its own, so that neither the workers
// of another test nor those left by one find its names. It defines
// `callback`, which notes in `workers` the native id of every thread that
// publishes.
bp::dict pythonNamespace(const char* code)
{
    bp::dict names;
    bp::exec(code, names);
    return names;
}

// A callback that counts, in thread-local data, the publications its
// thread made: a count that went on from one publication to the next would
// mean a state kept between them.
const char kCounting[] = "import threading\n"
                         "local = threading.local()\n"
                         "counts, workers = [], set()\n"
                         "def callback(frame):\n"
                         "    workers.add(threading.get_native_id())\n"
                         "    local.n = getattr(local, 'n', 0) + 1\n"
                         "    counts.append(local.n)\n";

bool holds(const bp::dict& names, const char* condition)
{
    return bp::extract<bool>(bp::eval(condition, names));
}

// How many of the interpreter's thread states the predicate counts.
template <class Counts>
int threadStates(Counts counts)
{
    int count = 0;
    for (PyThreadState* state = PyInterpreterState_ThreadHead(PyInterpreterState_Main()); state;
         state = PyThreadState_Next(state))
        count += counts(state) ? 1 : 0;
    return count;
}

int threadStates()
{
    return threadStates([](PyThreadState*) { return true; });
}

// The thread states of the threads whose native ids `workers` holds:
// stragglers of other tests do not count.
int statesOf(const bp::dict& names)
{
    const bp::object workers = names["workers"];
    const std::set<unsigned long> ids{bp::stl_input_iterator<unsigned long>(workers),
                                      bp::stl_input_iterator<unsigned long>()};
    return threadStates(
        [&ids](PyThreadState* state) { return ids.count(state->native_thread_id) > 0; });
}

long processThreads()
{
    const std::filesystem::directory_iterator tasks("/proc/self/task");
    return std::distance(begin(tasks), end(tasks));
}

// Before any test: the main thread, and those of an emulator running this
// program.
const long threadsAtStart = processThreads();

// Runs `body` in a child process forked as os.fork forks: for what ends the
// process's monitoring for good, as exit does. The child prints its own
// failures; here the test fails unless it ended with status 0. Forked only
// once the threads of earlier tests are gone: a child of a process with
// other threads can inherit a lock one of them held (a sanitizer's).
void inChildProcess(void (*body)())
{
    ASSERT_TRUE(eventually([] { return processThreads() == threadsAtStart; }))
        << processThreads() - threadsAtStart << " threads of earlier tests are still running";
    PyOS_BeforeFork();
    const pid_t child = fork();
    if (child == 0) {
        PyOS_AfterFork_Child();
        body();
        std::fflush(nullptr);
        _exit(testing::Test::HasFailure() ? 1 : 0);
    }
    PyOS_AfterFork_Parent();
    ASSERT_GT(child, 0) << "fork failed";
    int status = 0;
    {
        PyRelinquishGIL unlocked;
        ASSERT_EQ(waitpid(child, &status, 0), child);
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
}

} // namespace

// Then the workers sit in the real pause: none holds a state there.
TEST(WorkerLifetime, EachPublicationHasAStateOfItsOwnAndNoneIsKeptInThePause)
{
    standin_set_pause_us(1000);
    const bp::dict counting = pythonNamespace(kCounting);
    auto task = std::make_unique<RTSMonitoringTask>();
    ASSERT_TRUE(task->CreateMonitoring("m", 1, 2, 3, "", counting["callback"]));
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(task->Init());
    ASSERT_TRUE(eventually([&] { return holds(counting, "len(workers) == 3 and len(counts) >= 6"); }));
    standin_set_pause_us(-1);
    EXPECT_TRUE(holds(counting, "set(counts) == {1}"));
    EXPECT_TRUE(eventually([&] { return statesOf(counting) == 0; }));
    task.reset();
    standin_set_pause_us(1000);
}

// The callback waits for a lock that the destroying thread holds: the worker
// is detached, and its state goes once its callback returns.
TEST(WorkerLifetime, DetachedWorkerTakesItsStateAlong)
{
    const bp::dict waiting = pythonNamespace("import threading\n"
                                             "held, entered = threading.Lock(), threading.Event()\n"
                                             "workers = set()\n"
                                             "held.acquire()\n"
                                             "def callback(frame):\n"
                                             "    workers.add(threading.get_native_id())\n"
                                             "    entered.set()\n"
                                             "    with held:\n"
                                             "        pass\n");
    standin_set_pause_us(1000);
    auto task = std::make_unique<RTSMonitoringTask>();
    ASSERT_TRUE(task->CreateMonitoring("m", 1, 2, 3, "", waiting["callback"]));
    ASSERT_TRUE(task->Init());
    ASSERT_TRUE(eventually([&] { return holds(waiting, "entered.is_set()"); }));
    task.reset();
    EXPECT_EQ(statesOf(waiting), 1);
    bp::exec("held.release()\n", waiting);
    EXPECT_TRUE(eventually([&] { return statesOf(waiting) == 0; }));
}

// In a process of its own: no worker starts once the exit hook ran.
TEST(WorkerLifetime, ExitStopsEveryWorkerAndTheirStatesGo)
{
    standin_set_pause_us(1000);
    inChildProcess([] {
        const int before = threadStates();
        RTSMonitoringTask first;
        RTSMonitoringTask second;
        const bp::dict counting = pythonNamespace(kCounting);
        ASSERT_TRUE(first.CreateMonitoring("a", 1, 2, 3, "", counting["callback"]));
        ASSERT_TRUE(second.CreateMonitoring("b", 1, 2, 3, "", counting["callback"]));
        for (RTSMonitoringTask* task : {&first, &second})
            for (int i = 0; i < 2; ++i)
                ASSERT_TRUE(task->Init());
        ASSERT_TRUE(eventually([&] { return holds(counting, "len(workers) == 4"); }));
        EXPECT_TRUE(RTSMonitoringTask::StopAllWorkers());
        EXPECT_EQ(threadStates(), before);
    });
}
