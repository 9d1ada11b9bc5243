// rtsctl: the coprocessor from a shell, through RTSCoproHelper of the
// rt_service shared object: the firmware's state, starting and stopping it,
// and its RPMsg channels. Made for scripts and for a service's
// ExecStartPre=/ExecStopPost=: it prints its result on standard output,
// and when something fails one line on standard error that says what failed
// and what to do, with an exit status per kind of failure (rtsctl.1).
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "RTSCoproHelper.h"

namespace {

using Clock = std::chrono::steady_clock;

// Exit statuses: one kind of failure each, so that a script can tell them
// apart (rtsctl.1, EXIT STATUS).
enum Status {
    kOk = 0,
    kNotRunning = 1,       // rtsctl state: the firmware does not run
    kUsage = 2,            // the command line is wrong
    kFirmwareFailed = 3,   // the state cannot be had or did not follow
    kChannelFailed = 4,    // a channel cannot be opened, written or read
    kNoAnswer = 5,         // nothing (or not all) came back in time
};

const char kHelp[] =
    "Usage: rtsctl COMMAND [ARGS]\n"
    "The coprocessor firmware and its RPMsg channels, through rt_service.\n"
    "\n"
    "  state                     print \"running\" or \"not running\"; exit 0 when it runs, 1 when not\n"
    "  start [--timeout S]       start the firmware and wait until it runs (10 s)\n"
    "  stop [--timeout S]        stop it and wait until it no longer runs (10 s)\n"
    "  write N TEXT              write TEXT to channel N (0 or 1)\n"
    "  read N [--timeout S]      print what comes on channel N within S seconds (1 s)\n"
    "  echo N TEXT [--timeout S] write TEXT to channel N, print as many bytes read back (5 s)\n"
    "  --help                    this text\n"
    "  --                        ends the options: a TEXT may begin with '-' after it\n"
    "\n"
    "As root (or with USER unset) it uses the remoteproc sysfs files itself; as\n"
    "another user every firmware step goes through \"su root -c\", which must let\n"
    "that user through without a password. Exit status: 0 success, 1 not running\n"
    "(state), 2 usage, 3 firmware control failed, 4 channel failed, 5 no answer\n"
    "in time. See rtsctl(1).\n";

// The module writes its diagnostics on standard output; rtsctl's output is
// the answer alone, so they go to standard error, before rtsctl's own line.
FILE* answer = stdout;

int fail(Status status, const std::string& line)
{
    std::fflush(stdout);
    std::fprintf(stderr, "rtsctl: %s\n", line.c_str());
    return status;
}

int usage(const std::string& what)
{
    return fail(kUsage, what + ": see rtsctl --help");
}

std::string errorText(int error)
{
    return std::strerror(error);
}

// The user whose firmware steps go through `su root -c`, as the helper
// decides it: USER set and not beginning with "root".
const char* suUser()
{
    const char* user = std::getenv("USER");
    return user != nullptr && std::strncmp(user, "root", 4) != 0 ? user : nullptr;
}

// A user whom su refuses would read every state as "not running" and have
// every request ignored: ask su once, with no terminal to type a password,
// in the environment the helper gives its privileged commands.
bool suRefuses(const char* user)
{
    if (user == nullptr)
        return false;
    return std::system("env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin su root -c true "
                       "</dev/null >/dev/null 2>&1") != 0;
}

int suRefused(const char* user)
{
    return fail(kFirmwareFailed,
                std::string("su refused USER=") + user +
                    " (it asks for root's password): let this user through su without a password "
                    "(rtsctl(1), PRIVILEGED ACCESS), or run as root");
}

int stateUnreadable(int running)
{
    return fail(kFirmwareFailed,
                "cannot read the firmware state (" + errorText(-running) +
                    "): is this the board, with /sys/class/remoteproc/remoteproc0? "
                    "the line above, if any, says which file");
}

struct Options {
    std::vector<std::string> words;  // the command and its operands
    double timeout = -1;             // seconds; negative: the command's default
    bool help = false;
};

bool parseSeconds(const char* text, double& seconds)
{
    char* end = nullptr;
    errno = 0;
    seconds = std::strtod(text, &end);
    return errno == 0 && end != text && *end == '\0' && seconds >= 0 && seconds <= 86400;
}

// Options anywhere (--timeout S, --help), the operands in order; "--" ends
// the options, for a TEXT that begins with "-".
bool parse(int argc, char** argv, Options& options, std::string& error)
{
    bool operandsOnly = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (operandsOnly || arg.size() < 2 || arg[0] != '-') {
            options.words.push_back(arg);
        } else if (arg == "--") {
            operandsOnly = true;
        } else if (arg == "--help" || arg == "-h") {
            options.help = true;
        } else if (arg == "--timeout") {
            if (i + 1 >= argc || !parseSeconds(argv[i + 1], options.timeout)) {
                error = "--timeout needs a number of seconds from 0 to 86400";
                return false;
            }
            ++i;
        } else if (arg.rfind("--timeout=", 0) == 0) {
            if (!parseSeconds(argv[i] + 10, options.timeout)) {
                error = "--timeout needs a number of seconds from 0 to 86400";
                return false;
            }
        } else {
            error = "unknown option '" + arg + "' (a TEXT that begins with '-' goes after '--')";
            return false;
        }
    }
    return true;
}

Clock::time_point after(double seconds)
{
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(
                              std::chrono::duration<double>(seconds));
}

void pause()
{
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

std::string seconds(double timeout)
{
    char text[32];
    std::snprintf(text, sizeof text, "%g s", timeout);
    return text;
}

int state(RTSCoproHelper& copro)
{
    const int running = copro.Copro_isFwRunning();
    if (running < 0)
        return stateUnreadable(running);
    std::fprintf(answer, "%s\n", running == 1 ? "running" : "not running");
    return running == 1 ? kOk : kNotRunning;
}

// Starts or stops the firmware unless it is so already (the kernel counts
// starts: a second one would need a second stop), then waits until the
// state follows.
int control(RTSCoproHelper& copro, bool start, double timeout)
{
    const int wanted = start ? 1 : 0;
    const int before = copro.Copro_isFwRunning();
    if (before < 0)
        return stateUnreadable(before);
    if (before != wanted) {
        const int request = start ? copro.Copro_startFw() : copro.Copro_stopFw();
        if (request < 0)
            return fail(kFirmwareFailed, std::string("cannot request the ") +
                                             (start ? "start" : "stop") + " (" + errorText(-request) +
                                             "): run as root, or as a user whom su lets through");
        const auto deadline = after(timeout);
        for (;;) {
            const int now = copro.Copro_isFwRunning();
            if (now < 0)
                return stateUnreadable(now);
            if (now == wanted)
                break;
            if (Clock::now() > deadline) {
                if (start)
                    return fail(kFirmwareFailed,
                                "the firmware did not start within " + seconds(timeout) +
                                    ": check its file (/sys/class/remoteproc/remoteproc0/firmware, "
                                    "in /lib/firmware) and the kernel's log (dmesg)");
                return fail(kFirmwareFailed,
                            "the firmware still runs after " + seconds(timeout) +
                                ": another start holds it (each start needs its own stop); "
                                "stop it again");
            }
            pause();
        }
    }
    std::fprintf(answer, "%s\n", start ? "running" : "not running");
    return kOk;
}

// Parses a channel number: 0 or 1.
bool channelNumber(const std::string& text, int& channel)
{
    if (text != "0" && text != "1")
        return false;
    channel = text[0] - '0';
    return true;
}

std::string channelName(int channel)
{
    return "channel " + std::to_string(channel) + " (/dev/ttyRPMSG" + std::to_string(channel) + ")";
}

// Opens the channel in raw mode. Its node comes with the firmware, and on
// a board with udev its group and mode a moment later: allow that moment.
int openChannel(RTSCoproHelper& copro, int channel)
{
    const std::string node = "/dev/ttyRPMSG" + std::to_string(channel);
    const auto deadline = after(2);
    while (access(node.c_str(), R_OK | W_OK) != 0 && Clock::now() < deadline)
        pause();
    const int opened = copro.Copro_openTtyRpmsg(channel, 1);
    if (opened == 0)
        return kOk;
    copro.Copro_closeTtyRpmsg(channel);
    std::string hint = "is the firmware running (rtsctl start)?";
    if (opened == -EACCES)
        hint = "this user may not open it: give the channels to its group with a udev rule "
               "(rtsctl(1), CHANNELS), or run as root";
    return fail(kChannelFailed,
                "cannot open " + channelName(channel) + " (" + errorText(-opened) + "): " + hint);
}

int channelBroken(int channel, const std::string& what, int error)
{
    std::string hint = "try again";
    if (error == EIO)
        hint = "the firmware stopped and hung the channel up: start it (rtsctl start) and retry";
    return fail(kChannelFailed,
                "cannot " + what + " " + channelName(channel) + " (" + errorText(error) + "): " + hint);
}

// Writes every byte, retrying while the channel has no room, until the
// deadline.
int writeAll(RTSCoproHelper& copro, int channel, std::string text, Clock::time_point deadline)
{
    std::size_t done = 0;
    while (done < text.size()) {
        const int wrote = copro.Copro_writeTtyRpmsg(channel, int(text.size() - done), &text[done]);
        if (wrote > 0) {
            done += std::size_t(wrote);
            continue;
        }
        const int error = wrote < 0 ? errno : EAGAIN;
        if ((error != EAGAIN && error != ENOMEM && error != EINTR) || Clock::now() > deadline)
            return channelBroken(channel, "write to", error);
        pause();
    }
    return kOk;
}

// Reads what comes until `wanted` bytes came (0: until the deadline) or the
// deadline passed; every byte goes to standard output as it came.
int readUntil(RTSCoproHelper& copro, int channel, std::size_t wanted, Clock::time_point deadline,
              std::size_t& got)
{
    got = 0;
    for (;;) {
        char buffer[512];
        const std::size_t room = wanted == 0 ? sizeof buffer : std::min(sizeof buffer, wanted - got);
        const int read = copro.Copro_readTtyRpmsg(channel, int(room), buffer);
        if (read > 0) {
            std::fwrite(buffer, 1, std::size_t(read), answer);
            got += std::size_t(read);
            if (wanted != 0 && got >= wanted)
                break;
            continue;
        }
        if (read < 0) {
            const int error = read == -1 ? errno : -read;
            if (error != EINTR) {
                std::fflush(answer);
                return channelBroken(channel, "read", error);
            }
        }
        if (Clock::now() > deadline)
            break;
        pause();
    }
    std::fflush(answer);
    return kOk;
}

int channelCommand(RTSCoproHelper& copro, const std::string& command, int channel,
                   const std::string& text, double timeout)
{
    if (const int status = openChannel(copro, channel); status != kOk)
        return status;
    const auto deadline = after(timeout);
    int status = kOk;
    if (command == "write" || command == "echo")
        status = writeAll(copro, channel, text, deadline);
    if (status == kOk && (command == "read" || command == "echo")) {
        std::size_t got = 0;
        status = readUntil(copro, channel, text.size(), deadline, got);
        if (status == kOk && command == "read" && got == 0)
            status = fail(kNoAnswer, "nothing came on " + channelName(channel) + " within " +
                                         seconds(timeout) +
                                         ": does the firmware send on it? try a longer --timeout");
        if (status == kOk && command == "echo" && got < text.size())
            status = fail(kNoAnswer, std::to_string(got) + " of " + std::to_string(text.size()) +
                                         " bytes came back on " + channelName(channel) + " within " +
                                         seconds(timeout) +
                                         ": does the firmware answer on it? try a longer --timeout");
    }
    copro.Copro_closeTtyRpmsg(channel);
    return status;
}

int run(const Options& options)
{
    const std::vector<std::string>& words = options.words;
    if (words.empty())
        return usage("no command");
    const std::string& command = words[0];
    RTSCoproHelper copro;

    if (command == "state" || command == "start" || command == "stop") {
        if (words.size() != 1)
            return usage(command + " takes no operand");
        if (command == "state" && options.timeout >= 0)
            return usage("state takes no --timeout");
        if (suRefuses(suUser()))
            return suRefused(suUser());
        if (command == "state")
            return state(copro);
        return control(copro, command == "start", options.timeout < 0 ? 10 : options.timeout);
    }
    if (command == "write" || command == "read" || command == "echo") {
        const std::size_t operands = command == "read" ? 2 : 3;
        if (words.size() != operands)
            return usage(command + (command == "read" ? " needs a channel: read N"
                                                      : " needs a channel and a text: " + command + " N TEXT"));
        int channel = 0;
        if (!channelNumber(words[1], channel))
            return usage("the channel is 0 or 1, not '" + words[1] + "'");
        if (command != "read" && words[2].empty())
            return usage(command + " needs a text that is not empty");
        const double fallback = command == "read" ? 1 : 5;
        return channelCommand(copro, command, channel, command == "read" ? "" : words[2],
                              options.timeout < 0 ? fallback : options.timeout);
    }
    return usage("unknown command '" + command + "'");
}

}  // namespace

int main(int argc, char** argv)
{
    Options options;
    std::string error;
    const bool parsed = parse(argc, argv, options, error);
    if (options.help) {
        std::fputs(kHelp, stdout);
        return kOk;
    }
    if (!parsed)
        return usage(error);

    // rtsctl's answer keeps the original standard output; the module's
    // diagnostics (printed on descriptor 1) join standard error.
    const int out = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (out < 0 || (answer = fdopen(out, "w")) == nullptr || dup2(STDERR_FILENO, STDOUT_FILENO) < 0)
        return fail(kUsage, "cannot set up its output (" + errorText(errno) + ")");
    setvbuf(stdout, nullptr, _IOLBF, 0);
    const int status = run(options);
    std::fflush(stdout);
    if (std::fclose(answer) != 0 && status == kOk)
        return fail(kUsage, "cannot write its answer (" + errorText(errno) + ")");
    return status;
}
