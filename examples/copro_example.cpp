// Starts the coprocessor firmware, exchanges a message with it over RPMsg
// channel 0 and stops it again, the way a native application on
// the board does, through RTSCoproHelper from the rt_service shared object.
// Where the firmware already runs (started at boot, or by another
// application) it uses it as it is and leaves it running.
//
// As root (or with USER unset) it uses the remoteproc sysfs files directly;
// as another user it asks `su root -c` for each privileged step, and checks
// first that su lets this user through without a password.
//
//   copro_example            on the board
//   tests/board/standin-board build/examples/copro_example   on a PC
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <unistd.h>

#include "RTSCoproHelper.h"

namespace {

using Clock = std::chrono::steady_clock;

// How long the kernel is given to boot or halt the coprocessor, and a
// channel to appear, before the example gives up.
constexpr auto kPatience = std::chrono::seconds(5);

int step = 0;

// Prints the next numbered step.
void say(const std::string& text)
{
    std::printf("%d. %s\n", ++step, text.c_str());
}

const char* describe(int running)
{
    if (running == 1)
        return "running";
    if (running == 0)
        return "not running";
    return "unknown (the state file cannot be read)";
}

// The user whose privileged steps go through `su root -c`, or nullptr when
// the helper opens the sysfs files itself (USER unset or beginning with
// "root").
const char* suUser()
{
    const char* user = std::getenv("USER");
    return user != nullptr && std::strncmp(user, "root", 4) != 0 ? user : nullptr;
}

// A user whom su does not let through waits for su's failure delay at each
// step and reads the state as "not running": ask su once, without a
// terminal to type a password at.
bool suLetsThrough()
{
    return std::system("su root -c true </dev/null >/dev/null 2>&1") == 0;
}

// The kernel boots or halts the coprocessor after the request; give it a
// moment before concluding.
bool waitFor(RTSCoproHelper& copro, int wanted)
{
    const auto deadline = Clock::now() + kPatience;
    while (copro.Copro_isFwRunning() != wanted) {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// The channel's node comes once the firmware announced it, and on a board
// with udev its group and mode come a moment later: give both that moment.
void waitForChannel(const char* node)
{
    const auto deadline = Clock::now() + kPatience;
    while (access(node, R_OK | W_OK) != 0 && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// The firmware's echo sample sends back on channel 0 what it receives there.
// Reads never block, so the answer is polled for a moment.
bool echoOnChannel0(RTSCoproHelper& copro)
{
    char message[] = "hello from the CA7";
    const int length = sizeof message - 1;
    say("Opening channel 0 (/dev/ttyRPMSG0) in raw mode");
    waitForChannel("/dev/ttyRPMSG0");
    if (copro.Copro_openTtyRpmsg(0, 1) != 0) {
        std::printf("\n   channel 0 cannot be used\n");
        copro.Copro_closeTtyRpmsg(0);
        return false;
    }
    say(std::string("Writing \"") + message + "\"");
    std::string echo;
    if (copro.Copro_writeTtyRpmsg(0, length, message) == length) {
        const auto deadline = Clock::now() + kPatience;
        while (echo.size() < std::string::size_type(length) && Clock::now() < deadline) {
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
    say("Echo read back: \"" + echo + "\"");
    copro.Copro_closeTtyRpmsg(0);
    return echo == message;
}

}  // namespace

int main()
{
    const char* user = suUser();
    if (user != nullptr && !suLetsThrough()) {
        std::printf("As USER=%s every privileged step runs through \"su root -c\", and su refused\n"
                    "this user (it asks for root's password). Let the user through su without a\n"
                    "password (docs/board.md, \"Privileged access\"), or run as root.\n",
                    user);
        return 1;
    }

    RTSCoproHelper copro;

    const int before = copro.Copro_isFwRunning();
    say(std::string("Firmware before: ") + describe(before));
    if (before < 0)
        return 1;
    if (before == 1) {
        // Another start would only be counted, and a stop could halt the
        // firmware under whoever started it: use it as it is.
        std::printf("   it was started before this example, which uses it as it is and leaves it "
                    "running\n");
        return echoOnChannel0(copro) ? 0 : 1;
    }

    say("Starting the firmware");
    if (copro.Copro_startFw() != 0) {
        std::printf("   the start request failed\n");
        return 1;
    }
    const bool started = waitFor(copro, 1);
    say(std::string("Firmware after start: ") + describe(copro.Copro_isFwRunning()));
    if (!started)
        return 1;

    const bool echoed = echoOnChannel0(copro);

    say("Stopping the firmware");
    if (copro.Copro_stopFw() != 0) {
        std::printf("   the stop request failed\n");
        return 1;
    }
    const bool stopped = waitFor(copro, 0);
    say(std::string("Firmware after stop: ") + describe(copro.Copro_isFwRunning()));
    if (!stopped)
        std::printf("   something else started it meanwhile: each start needs its own stop\n");
    return stopped && echoed ? 0 : 1;
}
