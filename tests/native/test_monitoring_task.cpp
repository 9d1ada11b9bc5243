#include <gtest/gtest.h>

#include <boost/python.hpp>

#include <chrono>
#include <thread>

#include "RTSMonitoringTask.h"
#include "RelGILLock.h"
#include "board_fixture.h"
#include "standin_os.h"

namespace bp = boost::python;

namespace {

// A Python list that the worker's callback appends every frame dictionary to.
struct Recorder {
    bp::object frames = bp::eval("[]");
    bp::object callback = frames.attr("append");

    // Waits, with the interpreter lock given away, until n frames arrived.
    bool waitFor(long n)
    {
        for (int i = 0; i < 10000; ++i) {
            if (bp::len(frames) >= n)
                return true;
            PyRelinquishGIL unlocked;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
};

void waitForSleepCalls(long n)
{
    PyRelinquishGIL unlocked;
    for (int i = 0; i < 10000 && standin_sleep_calls() < n; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

} // namespace

TEST(MonitoringTask, RefusedThreadPrintsOneLineAndAnswersFalse)
{
    RTSMonitoringTask task;
    standin_refuse_threads(1);
    const board::Outcome refused = board::capture([&] { return task.Init(); });
    EXPECT_EQ(refused.printed, "CA7 : virtual_tty_thread creation fails\n");
    EXPECT_FALSE(refused.answer);

    const board::Outcome started = board::capture([&] { return task.Init(); });
    EXPECT_TRUE(started.answer);
    EXPECT_EQ(started.printed, "");
}

// The copy is taken before any worker ran. One worker on the source appends
// once and then sits in the real 2000-second pause; a worker on the copy
// then publishes after its 199th pass. Sharing the frame, that publication
// holds the source's item too.
TEST(MonitoringTask, CopyRefersToTheSameFramesAndDestructionEndsTheLongPause)
{
    Recorder recorder;
    auto source = std::make_unique<RTSMonitoringTask>();
    ASSERT_TRUE(source->CreateMonitoring("m", 1, 2, 3, "", recorder.callback));
    RTSMonitoringTask copy(*source);

    const long sleepsBefore = standin_sleep_calls();
    standin_set_pause_us(-1);
    ASSERT_TRUE(source->Init());
    waitForSleepCalls(sleepsBefore + 1);
    standin_set_pause_us(1000);

    ASSERT_TRUE(copy.Init());
    ASSERT_TRUE(recorder.waitFor(1));
    const bp::list items = bp::extract<bp::list>(recorder.frames[0]["items"]);
    EXPECT_EQ(bp::len(items), 200);

    const auto start = std::chrono::steady_clock::now();
    source.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// A worker started before any frame is filed spins over the empty table,
// counting passes, far beyond 200 before the frame arrives.
TEST(MonitoringTask, WorkerThatSpunOverAnEmptyTableStillPublishes)
{
    Recorder recorder;
    RTSMonitoringTask task;
    ASSERT_TRUE(task.Init());
    {
        PyRelinquishGIL unlocked;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(task.CreateMonitoring("m", 1, 2, 3, "", recorder.callback));
    EXPECT_TRUE(recorder.waitFor(2));
}
