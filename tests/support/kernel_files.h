#pragma once

// The board's kernel as a board's own tools see it: the remoteproc sysfs
// files, the firmware loader's search path and the RPMsg terminal nodes.
// The same on the emulated board, whose kernel is Linux's own with the test
// kernel module (tests/kernel/copro_sim.c) as its remote processor, and on
// the stand-in board, whose kernel follows it (tests/board/standin-kernel).
// Plain C++ and POSIX, no test framework: callers check the results.
#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "files.h"

namespace kernel {

inline const std::string kRemoteproc = "/sys/class/remoteproc/remoteproc0";
inline const std::string kState = kRemoteproc + "/state";
inline const std::string kFirmware = kRemoteproc + "/firmware";
inline const std::string kSearchPath = "/sys/module/firmware_class/parameters/path";
// The firmware image both boards hold in /lib/firmware.
inline const std::string kFirmwareName = "copro-fw.elf";
// The udev rule that gives a channel node to the group dialout: the
// emulated board has it, the stand-in board not unless a test adds it.
inline const std::string kChannelRule = "/etc/udev/rules.d/60-rpmsg-tty.rules";
// What the core does with a crashed processor: "enabled" (stop and start
// it again), "disabled" (leave it crashed); "recover" recovers it once.
inline const std::string kRecovery = kRemoteproc + "/recovery";
// The switches of the emulated board's test kernel module
// (tests/kernel/copro_sim.c): its processor fails or crashes when asked.
inline const std::string kModuleSwitches = "/sys/module/copro_sim/parameters/";

inline std::string node(int number)
{
    return "/dev/ttyRPMSG" + std::to_string(number);
}

// Empty where a test may start and stop the coprocessor: on the stand-in
// board, or on the emulated board, whose processor is the test module's.
// Anywhere else the reason why not: it may be a real board's.
inline std::string whyNotHere()
{
    if (std::getenv("RTS_STANDIN_BOARD") || access("/sys/module/copro_sim", F_OK) == 0)
        return "";
    return "these tests start and stop the coprocessor: run them on the stand-in board "
           "(tests/board/standin-board) or on the emulated board with the test kernel module";
}

// The whole text of a file, or "" when it cannot be read.
inline std::string read(const std::string& path)
{
    return support::readFile(path).value_or("");
}

// One write(2) of bytes into a fresh descriptor: the count written, or the
// negated errno of the open or the write.
inline ssize_t writeOnce(const std::string& path, const std::string& bytes)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return -errno;
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    const int err = errno;
    close(fd);
    return written < 0 ? -err : written;
}

// One write of text into a fresh descriptor, as a shell's echo makes it:
// 0, or the negated errno of the open or the write. As a user who is not
// root, the write goes through su, and only its success is told (-EIO for
// any failure): text is then limited to letters, digits and "./_-".
inline int write(const std::string& path, const std::string& text)
{
    if (geteuid() != 0) {
        for (const char c : text + path)
            if (!std::isalnum(static_cast<unsigned char>(c)) && !std::strchr("./_-", c))
                return -EINVAL;
        const std::string command =
            "su root -c 'printf %s " + text + " > " + path + "' 2>/dev/null";
        return std::system(command.c_str()) == 0 ? 0 : -EIO;
    }
    const ssize_t written = writeOnce(path, text);
    return written < 0 ? static_cast<int>(written) : 0;
}

// The state text without its line feed: "offline", "running", ...
inline std::string state()
{
    std::string text = read(kState);
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

// The numbers of the channel nodes there are now, lowest first (of the 32
// that rpmsg_tty numbers; each looked up by name, which a user-mode
// emulator with a sysroot of its own also finds).
inline std::vector<int> nodes()
{
    std::vector<int> numbers;
    for (int number = 0; number < 32; ++number) {
        struct stat info;
        if (lstat(node(number).c_str(), &info) == 0)
            numbers.push_back(number);
    }
    return numbers;
}

// Whether the terminal fd keeps its speed, character size, stop bits and
// parity whatever is applied, as an RPMsg terminal does (the stand-in
// board's pseudo-terminals do so except where the board runs in a user
// namespace of its own): tried with another speed, then set back.
inline bool keepsHardwareSettings(int fd)
{
    termios before {}, other {}, after {};
    if (tcgetattr(fd, &before) != 0)
        return false;
    other = before;
    cfsetospeed(&other, cfgetospeed(&before) == B9600 ? B4800 : B9600);
    tcsetattr(fd, TCSANOW, &other);
    tcgetattr(fd, &after);
    tcsetattr(fd, TCSANOW, &before);
    return cfgetospeed(&after) == cfgetospeed(&before);
}

// Brings the processor back to how a board starts: offline, each start
// counted stopped, the default firmware name. Answers whether it is so.
inline bool reset()
{
    for (int stops = 0; stops < 64 && state() != "offline"; ++stops)
        if (write(kState, "stop") != 0)
            break;
    return state() == "offline" && (read(kFirmware) == kFirmwareName + "\n" ||
                                    write(kFirmware, kFirmwareName) == 0);
}

// The board's firmware image copied, under another name, into a folder
// that the loader looks in only through its search path, for as long as
// the object lives: a start finds it only where the search path leads
// there. ok() tells whether the copy is in place.
class SearchedFirmware {
public:
    inline static const std::string kFolder = "/tmp/searched-firmware";
    inline static const std::string kName = "searched-fw.elf";

    SearchedFirmware()
    {
        const std::optional<std::string> image = support::readFile("/lib/firmware/" + kFirmwareName);
        if (!image || image->empty() || (mkdir(kFolder.c_str(), 0755) != 0 && errno != EEXIST))
            return;
        support::writeFile(kFolder + "/" + kName, *image);
        ok_ = support::readFile(kFolder + "/" + kName) == image;
    }
    ~SearchedFirmware()
    {
        unlink((kFolder + "/" + kName).c_str());
        rmdir(kFolder.c_str());
    }
    SearchedFirmware(const SearchedFirmware&) = delete;
    SearchedFirmware& operator=(const SearchedFirmware&) = delete;

    bool ok() const { return ok_; }

private:
    bool ok_ = false;
};

// Starts the processor if it is offline; answers whether it runs.
inline bool running()
{
    if (state() == "offline")
        write(kState, "start");
    return state() == "running";
}

}  // namespace kernel
