// Starts and stops the coprocessor firmware the way a native application on
// the board does, through RTSCoproHelper from the rt_service shared object.
//
// As root (or with USER unset) it uses the remoteproc sysfs files directly;
// as another user it asks `su root -c` for each privileged step.
//
//   copro_example            on the board
//   tests/board/standin-board build/examples/copro_example   on a PC
#include <chrono>
#include <cstdio>
#include <thread>

#include "RTSCoproHelper.h"

namespace {

const char* describe(int running)
{
    if (running == 1)
        return "running";
    if (running == 0)
        return "not running";
    return "unknown (the state file cannot be read)";
}

// The kernel boots or halts the coprocessor after the request; give it a
// moment before concluding.
bool waitFor(RTSCoproHelper& copro, int wanted)
{
    for (int tries = 0; tries < 500; ++tries) {
        if (copro.Copro_isFwRunning() == wanted)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

}  // namespace

int main()
{
    RTSCoproHelper copro;

    const int before = copro.Copro_isFwRunning();
    std::printf("1. Firmware before: %s\n", describe(before));
    if (before < 0)
        return 1;

    std::printf("2. Starting the firmware\n");
    if (copro.Copro_startFw() != 0) {
        std::printf("   the start request failed\n");
        return 1;
    }
    const bool started = waitFor(copro, 1);
    std::printf("3. Firmware after start: %s\n", describe(copro.Copro_isFwRunning()));
    if (!started)
        return 1;

    std::printf("4. Stopping the firmware\n");
    if (copro.Copro_stopFw() != 0) {
        std::printf("   the stop request failed\n");
        return 1;
    }
    const bool stopped = waitFor(copro, 0);
    std::printf("5. Firmware after stop: %s\n", describe(copro.Copro_isFwRunning()));
    return stopped ? 0 : 1;
}
