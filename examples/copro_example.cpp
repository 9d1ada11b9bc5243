// Starts the coprocessor firmware, exchanges a message with it over RPMsg
// channel 0 and stops it again, the way a native application on
// the board does, through RTSCoproHelper from the rt_service shared object.
//
// As root (or with USER unset) it uses the remoteproc sysfs files directly;
// as another user it asks `su root -c` for each privileged step.
//
//   copro_example            on the board
//   tests/board/standin-board build/examples/copro_example   on a PC
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <unistd.h>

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

// The channel's node comes once the firmware announced it, and on a board
// with udev its group and mode come a moment later: give both that moment.
void waitForChannel(const char* node)
{
    for (int tries = 0; tries < 500 && access(node, R_OK | W_OK) != 0; ++tries)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// The firmware's echo sample sends back on channel 0 what it receives there.
// Reads never block, so the answer is polled for a moment.
bool echoOnChannel0(RTSCoproHelper& copro)
{
    char message[] = "hello from the CA7";
    const int length = sizeof message - 1;
    std::printf("4. Opening channel 0 (/dev/ttyRPMSG0) in raw mode\n");
    waitForChannel("/dev/ttyRPMSG0");
    if (copro.Copro_openTtyRpmsg(0, 1) != 0) {
        std::printf("\n   channel 0 cannot be used\n");
        copro.Copro_closeTtyRpmsg(0);
        return false;
    }
    std::printf("5. Writing \"%s\"\n", message);
    std::string echo;
    if (copro.Copro_writeTtyRpmsg(0, length, message) == length) {
        for (int tries = 0; tries < 500 && echo.size() < std::string::size_type(length); ++tries) {
            char buffer[64];
            const int got = copro.Copro_readTtyRpmsg(0, sizeof buffer, buffer);
            if (got < 0)
                break;
            if (got > 0)
                echo.append(buffer, got);
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    std::printf("6. Echo read back: \"%s\"\n", echo.c_str());
    copro.Copro_closeTtyRpmsg(0);
    return echo == message;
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

    const bool echoed = echoOnChannel0(copro);

    std::printf("7. Stopping the firmware\n");
    if (copro.Copro_stopFw() != 0) {
        std::printf("   the stop request failed\n");
        return 1;
    }
    const bool stopped = waitFor(copro, 0);
    std::printf("8. Firmware after stop: %s\n", describe(copro.Copro_isFwRunning()));
    return stopped && echoed ? 0 : 1;
}
