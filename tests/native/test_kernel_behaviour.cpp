// What the board's kernel answers, through its own files, without the
// module: one table for both boards. On the emulated board it pins Linux
// 6.1's remoteproc core and rpmsg_tty driver with the test kernel module
// (tests/armhf-system/board-tests.sh); on the host the same table runs on
// the stand-in board (CTest's kernel_behaviour), whose kernel must answer
// the same.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "files.h"
#include "kernel_case.h"
#include "kernel_files.h"
#include "waiting.h"

namespace {

using kernel::kFirmware;
using kernel::kFirmwareName;
using kernel::kSearchPath;
using kernel::kState;
using kernel::writeOnce;
using support::eventually;
using support::writeFile;

int openNode(int number)
{
    return open(kernel::node(number).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
}

class Kernel : public kernel::Case {
protected:
    void SetUp() override
    {
        kernel::Case::SetUp();
        if (!IsSkipped()) {
            ASSERT_EQ(0u, geteuid()) << "the kernel's files are root's: run as root";
        }
    }
};

TEST_F(Kernel, StateFileAnswersEachRequestAndCountsStarts)
{
    struct Step {
        std::string written;
        int answer;
        const char* state;
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"start, then stop", {{"start", 0, "running"}, {"stop", 0, "offline"}}},
        {"each start needs its stop",
         {{"start", 0, "running"}, {"start", 0, "running"}, {"stop", 0, "running"}, {"stop", 0, "offline"}}},
        {"stop while offline", {{"stop", -EINVAL, "offline"}}},
        {"the shell's line feed", {{"start\n", 0, "running"}, {"stop\n", 0, "offline"}}},
        {"a zero byte ends the word (a C string's)",
         {{std::string("start\0", 6), 0, "running"}, {std::string("stop\0x", 6), 0, "offline"}}},
        {"other words", {{"bogus", -EINVAL, "offline"}, {"startx", -EINVAL, "offline"}, {"running", -EINVAL, "offline"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(kernel::reset());
        for (const Step& step : c.steps) {
            SCOPED_TRACE("writing \"" + step.written.substr(0, step.written.find('\0')) + "\" (" +
                         std::to_string(step.written.size()) + " bytes)");
            EXPECT_EQ(step.answer, kernel::write(kState, step.written));
            EXPECT_EQ(step.state, kernel::state());
        }
    }
}

TEST_F(Kernel, StartWithoutTheFirmwareFileIsRefusedWithEnoent)
{
    ASSERT_EQ(0, kernel::write(kFirmware, "missing.elf"));
    EXPECT_EQ(-ENOENT, kernel::write(kState, "start"));
    EXPECT_EQ("offline", kernel::state());
    EXPECT_TRUE(kernel::nodes().empty());
    ASSERT_EQ(0, kernel::write(kFirmware, kFirmwareName));
    EXPECT_EQ(0, kernel::write(kState, "start")) << "nothing of the failed start is left to stop";
    EXPECT_EQ(0, kernel::write(kState, "stop"));
    EXPECT_EQ("offline", kernel::state());
}

// The firmware loader takes a regular file of at least one byte, and no
// name that climbs out of its folders; the start answers what the loader
// did.
TEST_F(Kernel, StartAnswersWhatTheFirmwareLoaderRefused)
{
    struct Case {
        const char* what;
        std::string name;
        int answer;
    };
    const std::string folder = "/lib/firmware/";
    writeFile(folder + "empty.elf", "");
    ASSERT_EQ(0, mkdir((folder + "folder.elf").c_str(), 0755)) << std::strerror(errno);
    const Case cases[] = {
        {"an empty file", "empty.elf", -EINVAL},
        {"a directory", "folder.elf", -EINVAL},
        {"a name with ..", "../firmware/" + kFirmwareName, -EINVAL},
        {"a name with .. inside a component", "..." + kFirmwareName, -ENOENT},
        {"the image", kFirmwareName, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(0, kernel::write(kFirmware, c.name));
        EXPECT_EQ(c.answer, kernel::write(kState, "start"));
        EXPECT_EQ(c.answer == 0 ? "running" : "offline", kernel::state());
        ASSERT_TRUE(kernel::reset());
    }
    unlink((folder + "empty.elf").c_str());
    rmdir((folder + "folder.elf").c_str());
}

// What a file may not take is refused at the open, as sysfs does: a file
// without a write bit (root included, who may otherwise write anything),
// or a user without the right.
TEST_F(Kernel, OpeningForWritingWithoutTheRightIsRefusedAtTheOpen)
{
    const std::string name = kernel::kRemoteproc + "/name";
    EXPECT_EQ(-EACCES, writeOnce(name, "x")) << "name has no store";
    ASSERT_EQ(0, chmod(kFirmware.c_str(), 0444)) << std::strerror(errno);
    EXPECT_EQ(-EACCES, writeOnce(kFirmware, kFirmwareName)) << "firmware without a write bit";
    ASSERT_EQ(0, chmod(kFirmware.c_str(), 0644)) << std::strerror(errno);

    // An ordinary user, where this board has one to become.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(100);
        const int fd = open(kFirmware.c_str(), O_WRONLY | O_CLOEXEC);
        _exit(fd >= 0 ? 0 : errno);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) != 100) {
        EXPECT_EQ(EACCES, WEXITSTATUS(status)) << "the open as the user nobody";
    }
}

// A write is one page at most: a longer one stores its first page and
// answers that short count.
TEST_F(Kernel, WriteOfMoreThanAPageIsAShortWriteOfOnePage)
{
    EXPECT_EQ(4096, writeOnce(kFirmware, std::string(4096, 'f')));
    EXPECT_EQ(4096, writeOnce(kFirmware, std::string(4097, 'g')));
    EXPECT_EQ('g', kernel::read(kFirmware).front());
}

// sysfs makes a file's text at the first read of an open: a reader in
// pieces gets one consistent text across a change, a new open the new one.
TEST_F(Kernel, StateReadInPiecesKeepsTheTextOfItsFirstRead)
{
    const int fd = open(kState.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    char text[32] = {};
    ASSERT_EQ(3, read(fd, text, 3));
    ASSERT_EQ(0, kernel::write(kState, "start"));
    const ssize_t rest = read(fd, text + 3, sizeof text - 4);
    close(fd);
    ASSERT_GE(rest, 0);
    EXPECT_STREQ("offline\n", text);
    EXPECT_EQ("running", kernel::state());
}

// A write into a kernel file: its answer, and the file's text after it.
struct Write {
    std::string written;
    int answer;
    std::string shown;
};

TEST_F(Kernel, FirmwareNameEndsAtALineFeedAndChangesOnlyWhileOffline)
{
    const Write cases[] = {
        {"name.elf", 0, "name.elf\n"},
        {"name.elf\n", 0, "name.elf\n"},
        {"two\nlines", 0, "two\n"},
        {"\n", -EINVAL, "two\n"},  // unchanged
        {kFirmwareName, 0, kFirmwareName + "\n"},
    };
    for (const Write& c : cases) {
        SCOPED_TRACE("writing \"" + c.written + "\"");
        EXPECT_EQ(c.answer, kernel::write(kFirmware, c.written));
        EXPECT_EQ(c.shown, kernel::read(kFirmware));
    }
    ASSERT_EQ(0, kernel::write(kState, "start"));
    EXPECT_EQ(-EBUSY, kernel::write(kFirmware, "other.elf"));
    EXPECT_EQ(kFirmwareName + "\n", kernel::read(kFirmware));
}

// The firmware loader keeps the parameter as written, its line feed
// included, and looks there as kept: in "PATH\n/NAME" for a path written
// with a line feed.
TEST_F(Kernel, SearchPathKeepsWhatIsWrittenUpTo255Bytes)
{
    const Write cases[] = {
        {"/opt/fw", 0, "/opt/fw\n"},
        {"/opt/fw\n", 0, "/opt/fw\n\n"},
        {std::string(255, 'p'), 0, std::string(255, 'p') + "\n"},
        {std::string(256, 'q'), -ENOSPC, std::string(255, 'p') + "\n"},  // unchanged
        {"\n", 0, "\n\n"},  // as good as empty: a parameter cannot be emptied
    };
    for (const Write& c : cases) {
        SCOPED_TRACE("writing " + std::to_string(c.written.size()) + " bytes");
        EXPECT_EQ(c.answer, kernel::write(kSearchPath, c.written));
        EXPECT_EQ(c.shown, kernel::read(kSearchPath));
    }
}

TEST_F(Kernel, LoaderLooksInTheSearchPathAsKept)
{
    const kernel::SearchedFirmware searched;
    ASSERT_TRUE(searched.ok()) << "no copy of /lib/firmware/" << kFirmwareName << " in "
                               << searched.kFolder;
    struct Case {
        std::string path;
        int start;
    };
    const Case cases[] = {
        {searched.kFolder, 0},
        {searched.kFolder + "/", 0},
        {searched.kFolder + "\n", -ENOENT},
        {"/nowhere", -ENOENT},
    };
    ASSERT_EQ(0, kernel::write(kFirmware, searched.kName));
    for (const Case& c : cases) {
        SCOPED_TRACE("search path \"" + c.path + "\"");
        ASSERT_EQ(0, kernel::write(kSearchPath, c.path));
        EXPECT_EQ(c.start, kernel::write(kState, "start"));
        EXPECT_EQ(c.start == 0 ? "running" : "offline", kernel::state());
        if (kernel::state() == "running") {
            ASSERT_EQ(0, kernel::write(kState, "stop"));
        }
    }
    EXPECT_EQ(0, kernel::write(kSearchPath, "\n"));
}

TEST_F(Kernel, ChannelNodesComeWithTheFirmwareAndGoWithIt)
{
    EXPECT_TRUE(kernel::nodes().empty());
    ASSERT_EQ(0, kernel::write(kState, "start"));
    EXPECT_EQ((std::vector<int>{0, 1}), kernel::nodes());
    for (int number : {0, 1}) {
        struct stat info {};
        ASSERT_EQ(0, stat(kernel::node(number).c_str(), &info));
        EXPECT_TRUE(S_ISCHR(info.st_mode));
    }
    ASSERT_EQ(0, kernel::write(kState, "stop"));
    EXPECT_TRUE(kernel::nodes().empty());
}

// Each start makes the nodes anew, as the kernel's devtmpfs does: root's,
// mode 0600, then whatever a udev rule says. The emulated board has the
// rule that gives them to the group dialout; the stand-in board gets it
// for a while in its private /etc.
TEST_F(Kernel, ChannelNodesAreRootsAtEachStartUntilARuleGivesThemAway)
{
    const bool boardRule = access(kernel::kChannelRule.c_str(), F_OK) == 0;
    const group* dialout = getgrnam("dialout");
    ASSERT_NE(nullptr, dialout);
    struct Case {
        const char* what;
        bool rule;
    };
    for (const Case& c : {Case{"without a rule", false}, Case{"with the rule", true}}) {
        SCOPED_TRACE(c.what);
        if (c.rule != boardRule) {
            if (!std::getenv("RTS_STANDIN_BOARD"))
                continue;  // the emulated board's /etc is its own
            if (c.rule) {
                const std::string probe = "/tmp/rule-probe";
                writeFile(probe, "");
                const bool mapped = chown(probe.c_str(), -1, dialout->gr_gid) == 0;
                unlink(probe.c_str());
                if (!mapped)
                    continue;  // a user namespace of its own, without the group
                std::system("mkdir -p /etc/udev/rules.d");
                writeFile(kernel::kChannelRule,
                          "KERNEL==\"ttyRPMSG[0-9]*\", GROUP=\"dialout\", MODE=\"0660\"\n");
            } else {
                unlink(kernel::kChannelRule.c_str());
            }
        }
        for (int restart = 0; restart < 2; ++restart) {
            ASSERT_EQ(0, kernel::write(kState, "start"));
            for (int number : {0, 1}) {
                SCOPED_TRACE(kernel::node(number));
                struct stat info {};
                const auto rights = [&] {
                    return stat(kernel::node(number).c_str(), &info) == 0 &&
                           (c.rule ? info.st_gid == dialout->gr_gid && (info.st_mode & 07777) == 0660
                                   : info.st_gid == 0 && (info.st_mode & 07777) == 0600);
                };
                EXPECT_TRUE(eventually(rights))
                    << "owner " << info.st_uid << ", group " << info.st_gid << ", mode " << std::oct
                    << (info.st_mode & 07777);
                EXPECT_EQ(0u, info.st_uid);
            }
            ASSERT_EQ(0, kernel::write(kState, "stop"));
        }
    }
    if (std::getenv("RTS_STANDIN_BOARD") && !boardRule)
        unlink(kernel::kChannelRule.c_str());
}

// rpmsg_tty numbers each new channel with the lowest free number, and a
// number is free only once the last descriptor of its terminal is closed.
TEST_F(Kernel, ChannelNumbersMoveWhileAnOldTerminalIsOpen)
{
    struct Case {
        int held;  // -1: none
        std::vector<int> afterRestart;
    };
    for (const Case& c : {Case{-1, {0, 1}}, Case{0, {1, 2}}, Case{1, {0, 2}}}) {
        SCOPED_TRACE(c.held < 0 ? std::string("nothing held") : kernel::node(c.held) + " held");
        ASSERT_EQ(0, kernel::write(kState, "start"));
        const int old = c.held < 0 ? -1 : openNode(c.held);
        ASSERT_EQ(c.held < 0, old < 0) << std::strerror(errno);
        ASSERT_EQ(0, kernel::write(kState, "stop"));
        ASSERT_EQ(0, kernel::write(kState, "start"));
        EXPECT_EQ(c.afterRestart, kernel::nodes());
        if (old >= 0)
            close(old);
        EXPECT_EQ(c.afterRestart, kernel::nodes()) << "the numbers stay until the next start";
        ASSERT_EQ(0, kernel::write(kState, "stop"));
        ASSERT_EQ(0, kernel::write(kState, "start"));
        EXPECT_EQ((std::vector<int>{0, 1}), kernel::nodes());
        ASSERT_EQ(0, kernel::write(kState, "stop"));
    }
}

TEST_F(Kernel, StopHangsTheTerminalUp)
{
    ASSERT_EQ(0, kernel::write(kState, "start"));
    const int fd = openNode(0);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(0, kernel::write(kState, "stop"));

    char buffer[8] = "x";
    EXPECT_EQ(0, read(fd, buffer, sizeof buffer)) << "a read finds the end";
    errno = 0;
    EXPECT_EQ(-1, write(fd, buffer, 1));
    EXPECT_EQ(EIO, errno);
    int waiting = 0;
    errno = 0;
    EXPECT_EQ(-1, ioctl(fd, FIONREAD, &waiting));
    EXPECT_EQ(EIO, errno);
    termios settings {};
    errno = 0;
    EXPECT_EQ(-1, tcgetattr(fd, &settings));
    EXPECT_EQ(EIO, errno);
    EXPECT_EQ(-1, openNode(0));
    EXPECT_EQ(ENOENT, errno);
    close(fd);
}

// A new channel has the RPMsg terminal driver's settings: the tty layer's
// standard ones without echo, line editing and output processing. They
// last while the channel does, and a restart brings them back.
TEST_F(Kernel, NewChannelHasTheDriversSettingsUntilTheFirmwareRestarts)
{
    const auto flags = [](int fd) {
        termios t {};
        tcgetattr(fd, &t);
        return std::vector<unsigned>{t.c_iflag, t.c_oflag, t.c_cflag, t.c_lflag, cfgetospeed(&t)};
    };
    const std::vector<unsigned> driver{ICRNL | IXON, 0, B38400 | CS8 | CREAD | HUPCL,
                                       ISIG | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN, B38400};
    ASSERT_EQ(0, kernel::write(kState, "start"));
    int fd = openNode(1);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    EXPECT_EQ(driver, flags(fd));
    termios raw {};
    ASSERT_EQ(0, tcgetattr(fd, &raw));
    cfmakeraw(&raw);
    ASSERT_EQ(0, tcsetattr(fd, TCSANOW, &raw));
    const std::vector<unsigned> rawFlags = flags(fd);
    close(fd);

    fd = openNode(1);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(rawFlags, flags(fd)) << "kept from one open to the next";
    close(fd);
    ASSERT_EQ(0, kernel::write(kState, "stop"));
    ASSERT_EQ(0, kernel::write(kState, "start"));
    fd = openNode(1);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(driver, flags(fd)) << "a restart makes a new channel";
    close(fd);
}


// The tty layer keeps the speed, character size, stop bits and parity of a
// terminal whose driver has no hardware settings, as rpmsg_tty's: applying
// others succeeds and changes none of them.
TEST_F(Kernel, TerminalKeepsItsSpeedCharacterSizeStopBitsAndParity)
{
    ASSERT_EQ(0, kernel::write(kState, "start"));
    const int fd = openNode(0);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const bool ownUserNamespace =
        support::readFile("/proc/self/uid_map").value_or("").find("4294967295") == std::string::npos;
    if (std::getenv("RTS_STANDIN_BOARD") && ownUserNamespace) {
        close(fd);
        GTEST_SKIP() << "this stand-in board runs in a user namespace of its own, where its "
                        "terminals cannot keep their hardware settings";
    }
    termios before {};
    ASSERT_EQ(0, tcgetattr(fd, &before));
    termios other = before;
    other.c_cflag = (other.c_cflag & ~(CSIZE | HUPCL)) | CS7 | CSTOPB | PARENB;
    cfsetispeed(&other, B9600);
    cfsetospeed(&other, B9600);
    EXPECT_EQ(0, tcsetattr(fd, TCSANOW, &other));
    termios after {};
    ASSERT_EQ(0, tcgetattr(fd, &after));
    EXPECT_EQ(before.c_cflag & ~HUPCL, after.c_cflag) << std::hex << "applied " << other.c_cflag;
    EXPECT_EQ(B38400, cfgetospeed(&after));
    close(fd);
}


// ---- The test module's faults (the emulated board only) ----
//
// The switches of the test kernel module (tests/kernel/copro_sim.c) make
// the faults of a board's coprocessor happen when asked, and show how the
// remoteproc core answers them.
class TestModuleFaults : public Kernel {
protected:
    void SetUp() override
    {
        if (access(kParameters.c_str(), F_OK) != 0)
            GTEST_SKIP() << "needs the test kernel module's switches (" << kParameters << ")";
        Kernel::SetUp();
    }

    void TearDown() override
    {
        if (IsSkipped())
            return;
        kernel::write(kParameters + "fail_start", "0");
        kernel::write(kParameters + "elf_check", "0");
        kernel::write(kRecovery, "enabled");
        eventuallyState("running", true);
        Kernel::TearDown();
    }

    // Whether the state reads `wanted` within a few seconds (a crash is
    // handled, and recovered from, by the core's own work).
    static bool eventuallyState(const std::string& wanted, bool orOffline = false)
    {
        return eventually([&] {
            const std::string now = kernel::state();
            return now == wanted || (orOffline && now == "offline");
        });
    }

    const std::string& kParameters = kernel::kModuleSwitches;
    const std::string& kRecovery = kernel::kRecovery;
};

TEST_F(TestModuleFaults, FailedStartLeavesTheProcessorOfflineAndCountsNothing)
{
    ASSERT_EQ(0, kernel::write(kParameters + "fail_start", "1"));
    EXPECT_EQ(-EIO, kernel::write(kState, "start"));
    EXPECT_EQ("offline", kernel::state());
    EXPECT_TRUE(kernel::nodes().empty());
    ASSERT_EQ(0, kernel::write(kParameters + "fail_start", "0"));
    EXPECT_EQ(0, kernel::write(kState, "start"));
    EXPECT_EQ(0, kernel::write(kState, "stop"));
    EXPECT_EQ("offline", kernel::state()) << "one stop for the one start that succeeded";
}

TEST_F(TestModuleFaults, ElfCheckRefusesAnImageThatIsNotElf)
{
    ASSERT_EQ(0, kernel::write(kParameters + "elf_check", "1"));
    EXPECT_EQ(0, kernel::write(kState, "start")) << "the boards' image is an ELF file";
    ASSERT_EQ(0, kernel::write(kState, "stop"));
    writeFile("/lib/firmware/not-elf.bin", "firmware");
    ASSERT_EQ(0, kernel::write(kFirmware, "not-elf.bin"));
    EXPECT_EQ(-EINVAL, kernel::write(kState, "start"));
    EXPECT_EQ("offline", kernel::state());
    unlink("/lib/firmware/not-elf.bin");
}

// The core recovers a crashed processor by stopping and starting it: its
// channels are made anew (a descriptor held across moves the numbers, as
// a restart does), and the count of starts stays.
TEST_F(TestModuleFaults, CrashIsRecoveredWithNewChannels)
{
    ASSERT_EQ(0, kernel::write(kState, "start"));
    const int held = openNode(0);
    ASSERT_GE(held, 0) << std::strerror(errno);
    ASSERT_EQ(0, kernel::write(kParameters + "crash", "1"));
    EXPECT_TRUE(eventually([] { return kernel::nodes() == std::vector<int>{1, 2}; }))
        << "state " << kernel::state();
    EXPECT_TRUE(eventuallyState("running"));
    char byte = 0;
    EXPECT_EQ(0, read(held, &byte, 1)) << "the old channel is hung up";
    close(held);
    EXPECT_EQ(0, kernel::write(kState, "stop"));
    EXPECT_EQ("offline", kernel::state());
}

// With recovery disabled a crashed processor stays crashed: a stop is
// refused (the core stops only a running one), a start only counts, and
// enabling recovery brings it back.
TEST_F(TestModuleFaults, CrashedProcessorWithoutRecoveryRefusesTheStop)
{
    ASSERT_EQ(0, kernel::write(kRecovery, "disabled"));
    ASSERT_EQ(0, kernel::write(kState, "start"));
    ASSERT_EQ(0, kernel::write(kParameters + "crash", "1"));
    ASSERT_TRUE(eventuallyState("crashed"));
    EXPECT_EQ(-EINVAL, kernel::write(kState, "stop"));
    EXPECT_EQ(0, kernel::write(kState, "start"));
    EXPECT_EQ("crashed", kernel::state());
    ASSERT_EQ(0, kernel::write(kRecovery, "enabled"));
    EXPECT_TRUE(eventuallyState("running"));
    EXPECT_EQ(0, kernel::write(kState, "stop"));
    EXPECT_EQ("running", kernel::state()) << "the start while crashed counted";
}

}  // namespace
