#include <gtest/gtest.h>

#include <boost/python.hpp>

#include <chrono>
#include <string>
#include <vector>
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
// then publishes after its 199th pass and again 200 passes later. Sharing
// the frame, its publications hold the source's item too.
TEST(MonitoringTask, CopyRefersToTheSameFramesAndDestructionEndsTheLongPause)
{
    standin_set_pause_us(1000);
    Recorder recorder;
    auto source = std::make_unique<RTSMonitoringTask>();
    ASSERT_TRUE(source->CreateMonitoring("m", 1, 2, 3, "", recorder.callback));
    RTSMonitoringTask copy(*source);

    {
        // The short pause comes back however the scope ends: later tests
        // need it.
        struct RealPause {
            RealPause() { standin_set_pause_us(-1); }
            ~RealPause() { standin_set_pause_us(1000); }
        } realPause;
        const long sleepsBefore = standin_sleep_calls();
        ASSERT_TRUE(source->Init());
        waitForSleepCalls(sleepsBefore + 1);
    }

    ASSERT_TRUE(copy.Init());
    ASSERT_TRUE(recorder.waitFor(2));
    // The copy's worker published the shared frame twice, the second time
    // with its items counted on from the first.
    for (long i = 0; i < 2; ++i) {
        const bp::list items = bp::extract<bp::list>(recorder.frames[i]["items"]);
        EXPECT_EQ(bp::len(items), 200 * (i + 1));
        EXPECT_EQ(items.count("New Item"), 200 * (i + 1));
    }

    const auto start = std::chrono::steady_clock::now();
    source.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// A worker started before any frame is filed spins over the empty table,
// counting passes, far beyond 200 before the frame arrives; it publishes on
// its 199th pass over the frame all the same, then 200 passes later.
TEST(MonitoringTask, WorkerThatSpunOverAnEmptyTableStillPublishes)
{
    standin_set_pause_us(1000);
    Recorder recorder;
    RTSMonitoringTask task;
    ASSERT_TRUE(task.Init());
    {
        PyRelinquishGIL unlocked;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(task.CreateMonitoring("m", 1, 2, 3, "", recorder.callback));
    ASSERT_TRUE(recorder.waitFor(2));
    for (long i = 0; i < 2; ++i)
        EXPECT_EQ(bp::len(recorder.frames[i]["items"]), 199 + 200 * i);
}

namespace {

// Expands runs back into the items they stand for.
std::vector<std::string> expand(const std::vector<RTSMonItemRun>& runs)
{
    std::vector<std::string> items;
    for (const RTSMonItemRun& run : runs)
        items.insert(items.end(), run.count, run.text);
    return items;
}

} // namespace

// The runs are brought up to date from the last item they counted: however
// the items were appended and whatever the calls in between, they stand for
// exactly the frame's items, oldest first, and equal neighbours share one run.
TEST(MonitoringFrame, ItemRunsStandForExactlyTheItemsWhenCalledBetweenAppends)
{
    struct Case {
        const char* name;
        std::vector<std::string> appends;
        std::vector<std::size_t> callAfter; // GetItemRuns after this many appends
        std::size_t runs;
    };
    const std::vector<Case> cases = {
        {"empty frame", {}, {0}, 0},
        {"all at once", {"a", "a", "a"}, {3}, 1},
        {"after every append", {"a", "a", "b", "b", "a"}, {0, 1, 2, 3, 4, 5}, 3},
        {"a run grows across calls", {"a", "a", "a", "a"}, {1, 3, 4, 4}, 1},
        {"a new run right after a call", {"a", "a", "b"}, {2, 3}, 2},
        {"alternating", {"a", "b", "a", "b"}, {1, 4}, 4},
        {"empty text is a text", {"", "", "x", ""}, {1, 4}, 3},
    };
    // Appended with Add, or straight onto the list that GetItems hands out.
    for (const bool throughList : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (throughList ? ", through GetItems" : ""));
            RTSMonFrame frame("m", 1, 2, 3);
            std::size_t appended = 0;
            for (std::size_t upTo : c.callAfter) {
                for (; appended < upTo; ++appended) {
                    if (throughList)
                        frame.GetItems().push_back(c.appends[appended]);
                    else
                        frame.Add(c.appends[appended]);
                }
                const std::vector<std::string> expected(c.appends.begin(),
                                                        c.appends.begin() + upTo);
                EXPECT_EQ(expand(frame.GetItemRuns()), expected);
            }
            EXPECT_EQ(frame.GetItemRuns().size(), c.runs);
        }
    }
}

// A copy of a frame has a list of its own: its runs must not follow the
// original's list, and the original's must not follow the copy's.
TEST(MonitoringFrame, CopiedFrameCountsItsOwnItems)
{
    RTSMonFrame original("m", 1, 2, 3);
    original.Add("a");
    original.GetItemRuns();
    RTSMonFrame copy(original);
    original.Add("b");
    copy.Add("c");
    EXPECT_EQ(expand(copy.GetItemRuns()), (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(expand(original.GetItemRuns()), (std::vector<std::string>{"a", "b"}));

    RTSMonFrame assigned("n", 0, 0, 0);
    assigned.Add("z");
    assigned.GetItemRuns();
    assigned = copy;
    copy.Add("d");
    assigned.Add("e");
    EXPECT_EQ(expand(assigned.GetItemRuns()), (std::vector<std::string>{"a", "c", "e"}));
    EXPECT_EQ(expand(copy.GetItemRuns()), (std::vector<std::string>{"a", "c", "d"}));
}
