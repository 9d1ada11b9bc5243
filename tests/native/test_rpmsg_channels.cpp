// The RPMsg terminal channels of RTSCoproHelper, through the shared object,
// with the firmware running and its echo behind each channel: on the
// emulated board, the real kernel's rpmsg_tty terminals with the test kernel
// module behind them; on the host, the stand-in board's pseudo-terminals
// (tests/board/standin-kernel). Only the ReplacedNode cases, which put other
// files at the device paths for a while, need the stand-in board's private
// mount namespace.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "RTSCoproHelper.h"
#include "board_fixture.h"
#include "files.h"
#include "firmware_fixture.h"
#include "kernel_case.h"
#include "kernel_files.h"
#include "processes.h"
#include "waiting.h"

namespace {

using board::capture;
using board::MountOver;
using board::slotOf;
using support::eventually;
using support::readFile;

std::string nodeOf(int channel)
{
    return kernel::node(channel);
}

// Every field that a terminal's settings hold, for comparisons that show
// which field differs.
std::string describe(const termios& t)
{
    std::ostringstream out;
    out << std::hex << "iflag=" << t.c_iflag << " oflag=" << t.c_oflag << " cflag=" << t.c_cflag
        << " lflag=" << t.c_lflag << " line=" << int(t.c_line) << std::dec
        << " ispeed=" << cfgetispeed(&t) << " ospeed=" << cfgetospeed(&t) << " cc=";
    for (cc_t c : t.c_cc)
        out << int(c) << ',';
    return out.str();
}

termios settingsOf(int fd)
{
    termios t{};
    EXPECT_EQ(tcgetattr(fd, &t), 0) << std::strerror(errno);
    return t;
}

// The device node, opened by the test itself as the module opens it.
struct Node {
    explicit Node(int channel) : fd(open(nodeOf(channel).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK)) {}
    ~Node()
    {
        if (fd >= 0)
            close(fd);
    }
    int fd;
};

void applySettings(int channel, const termios& t)
{
    Node node(channel);
    ASSERT_GE(node.fd, 0) << nodeOf(channel) << ": " << std::strerror(errno);
    ASSERT_EQ(tcsetattr(node.fd, TCSANOW, &t), 0) << std::strerror(errno);
}

// Waits until at least `count` bytes wait on fd; answers how many do.
int waitForWaiting(int fd, int count)
{
    int waiting = 0;
    eventually([&] { return ioctl(fd, FIONREAD, &waiting) != 0 || waiting >= count; });
    return waiting;
}

// Reads through the module until `count` bytes came back from the firmware.
std::string readEcho(RTSCoproHelper& helper, int ttyNb, std::size_t count)
{
    std::string echo;
    eventually([&] {
        char buffer[512];
        const int got = helper.Copro_readTtyRpmsg(ttyNb, sizeof buffer, buffer);
        if (got > 0)
            echo.append(buffer, got);
        return echo.size() >= count;
    });
    return echo;
}

class RpmsgChannels : public testing::Test {
protected:
    // A fresh start of the firmware, whose channels have the driver's
    // settings; those are taken before any test changed them, and each test
    // starts from them with nothing waiting.
    static void SetUpTestSuite()
    {
        notHere = kernel::whyNotHere();
        if (!notHere.empty())
            return;
        ASSERT_TRUE(kernel::reset() && kernel::running()) << "the firmware does not start: state "
                                                          << kernel::state();
        for (int channel : {0, 1}) {
            Node node(channel);
            ASSERT_GE(node.fd, 0) << nodeOf(channel) << ": " << std::strerror(errno);
            ASSERT_EQ(tcgetattr(node.fd, &boardSettings[channel]), 0)
                << nodeOf(channel) << " is not a terminal";
        }
    }

    static void TearDownTestSuite()
    {
        if (notHere.empty())
            kernel::reset();
    }

    void SetUp() override
    {
        if (!notHere.empty())
            GTEST_SKIP() << notHere;
        for (int channel : {0, 1}) {
            applySettings(channel, boardSettings[channel]);
            Node node(channel);
            tcflush(node.fd, TCIOFLUSH);
        }
    }

    void TearDown() override
    {
        helper.Copro_closeTtyRpmsg(0);
        helper.Copro_closeTtyRpmsg(1);
    }

    static std::string notHere;
    static termios boardSettings[2];
    RTSCoproHelper helper;
};

std::string RpmsgChannels::notHere;
termios RpmsgChannels::boardSettings[2];

TEST_F(RpmsgChannels, RawModeAppliesExactlyItsSettingsWhateverTheDeviceHeld)
{
    termios odd = boardSettings[0];
    odd.c_iflag |= INLCR | IGNCR | ISTRIP | IXOFF | IUCLC | BRKINT;
    odd.c_oflag |= OPOST | ONLCR | OCRNL | OLCUC;
    odd.c_cflag |= CSTOPB | HUPCL;
    odd.c_lflag |= ECHO | ICANON | TOSTOP | ECHONL;
    odd.c_cc[VMIN] = 5;
    odd.c_cc[VTIME] = 7;
    cfsetispeed(&odd, B9600);
    cfsetospeed(&odd, B9600);
    applySettings(0, odd);

    ASSERT_EQ(helper.Copro_openTtyRpmsg(0, 1), 0);

    // The module applies CS8 | CREAD | CLOCAL (0x8B0) and no speed. An RPMsg
    // terminal, like every terminal whose driver has no hardware settings,
    // keeps its own speed, character size, stop bits and parity whatever is
    // applied: those stay the driver's (B38400, CS8).
    termios expected{};
    expected.c_iflag = IGNPAR;
    expected.c_cflag = 0x8B0;
    expected.c_cc[VMIN] = 1;
    if (kernel::keepsHardwareSettings(slotOf(helper, 0))) {
        expected.c_cflag |= boardSettings[0].c_cflag & (CBAUD | CSIZE | CSTOPB | PARENB | PARODD);
        cfsetispeed(&expected, cfgetispeed(&boardSettings[0]));
        cfsetospeed(&expected, cfgetospeed(&boardSettings[0]));
    }
    EXPECT_EQ(describe(settingsOf(slotOf(helper, 0))), describe(expected));
}

TEST_F(RpmsgChannels, RawModeCarriesAllByteValuesThroughTheEchoUnchanged)
{
    ASSERT_EQ(helper.Copro_openTtyRpmsg(0, 1), 0);
    std::string all;
    for (int value = 0; value < 256; ++value)
        all.push_back(static_cast<char>(value));

    ASSERT_EQ(helper.Copro_writeTtyRpmsg(0, all.size(), all.data()), 256);
    EXPECT_EQ(readEcho(helper, 0, all.size()), all);
}

TEST_F(RpmsgChannels, NonRawModeClearsOnlyEchoAndOutputNewlineTranslation)
{
    termios before = boardSettings[1];
    before.c_lflag |= ECHO | ICANON;
    before.c_oflag |= OPOST | ONLCR | OCRNL;
    before.c_cc[VMIN] = 3;
    applySettings(1, before);

    ASSERT_EQ(helper.Copro_openTtyRpmsg(1, 0), 0);

    termios expected = before;
    expected.c_lflag &= ~ECHO;
    expected.c_oflag &= ~ONLCR;
    EXPECT_EQ(describe(settingsOf(slotOf(helper, 1))), describe(expected));
}

TEST_F(RpmsgChannels, NonRawModeKeepsTheDriversCarriageReturnTranslation)
{
    ASSERT_EQ(helper.Copro_openTtyRpmsg(0, 0), 0);
    EXPECT_NE(settingsOf(slotOf(helper, 0)).c_iflag & ICRNL, 0u);

    // Our CR goes out untouched; the firmware's echo of it arrives as LF.
    char message[] = "ping\r";
    ASSERT_EQ(helper.Copro_writeTtyRpmsg(0, 5, message), 5);
    EXPECT_EQ(readEcho(helper, 0, 5), "ping\n");
}

TEST_F(RpmsgChannels, ChannelNumbersAboveOneAddressChannelsZeroAndOne)
{
    for (int ttyNb : {2, 3, 4, 5}) {
        SCOPED_TRACE("ttyNb " + std::to_string(ttyNb));
        const int channel = ttyNb % 2;
        ASSERT_EQ(helper.Copro_openTtyRpmsg(ttyNb, 1), 0);
        ASSERT_GE(slotOf(helper, channel), 0);
        EXPECT_EQ(slotOf(helper, 1 - channel), -1);

        struct stat opened {}, node {};
        ASSERT_EQ(fstat(slotOf(helper, channel), &opened), 0);
        ASSERT_EQ(stat(nodeOf(channel).c_str(), &node), 0);
        EXPECT_EQ(opened.st_rdev, node.st_rdev);

        EXPECT_EQ(helper.Copro_closeTtyRpmsg(ttyNb), 0);
        EXPECT_EQ(slotOf(helper, channel), -1);
    }
}

// Other files put at a device path for a while, in the stand-in board's
// private mount namespace.
class ReplacedNode : public RpmsgChannels {
protected:
    void SetUp() override
    {
        if (!std::getenv("RTS_STANDIN_BOARD"))
            GTEST_SKIP() << "these cases mount files over the device nodes: run them on the stand-in board";
        RpmsgChannels::SetUp();
    }
};

struct NonTerminalCase {
    int modeRaw;
    const char* message;  // for ttyNb 3 and ENOTTY
};

TEST_F(ReplacedNode, DeviceThatIsNotATerminalFailsItsSettingsButStaysOpen)
{
    const NonTerminalCase cases[] = {
        {1, "Error 25 in copro_openTtyRpmsg(3) tcsetattr"},
        {0, "CA7 : Error reading the settings of ttyRPMSG1, err=-25\n"},
    };
    for (const NonTerminalCase& c : cases) {
        SCOPED_TRACE(c.modeRaw ? "raw" : "non-raw");
        const std::string file = testing::TempDir() + "rpmsg-plain-file";
        support::writeFile(file, "");
        MountOver plainFile(file, nodeOf(1));
        ASSERT_TRUE(plainFile.ok()) << plainFile.error();

        const board::Outcome open = capture([&] { return helper.Copro_openTtyRpmsg(3, c.modeRaw); });
        EXPECT_EQ(open.answer, -ENOTTY);
        EXPECT_EQ(open.printed, c.message);
        ASSERT_GE(slotOf(helper, 1), 0);

        char data[] = "data";
        EXPECT_EQ(helper.Copro_writeTtyRpmsg(1, 4, data), 4);
        EXPECT_EQ(readFile(file), "data");
        EXPECT_EQ(helper.Copro_closeTtyRpmsg(1), 0);
    }
}

TEST_F(ReplacedNode, ReadAnswersTheNegatedErrnoWhenTheWaitingCountCannotBeAsked)
{
    MountOver null("/dev/null", nodeOf(1));
    ASSERT_TRUE(null.ok()) << null.error();
    EXPECT_EQ(capture([&] { return helper.Copro_openTtyRpmsg(1, 1); }).answer, -ENOTTY);

    char buffer[8];
    EXPECT_EQ(helper.Copro_readTtyRpmsg(1, sizeof buffer, buffer), -ENOTTY);
}

TEST_F(RpmsgChannels, ReadTakesNoMoreThanWhatWaitsAndLeavesTheRest)
{
    ASSERT_EQ(helper.Copro_openTtyRpmsg(0, 1), 0);
    char buffer[80];
    EXPECT_EQ(helper.Copro_readTtyRpmsg(0, sizeof buffer, buffer), 0) << "nothing waits yet";

    char ten[] = "0123456789";
    ASSERT_EQ(helper.Copro_writeTtyRpmsg(0, 10, ten), 10);
    ASSERT_EQ(waitForWaiting(slotOf(helper, 0), 10), 10);

    EXPECT_EQ(helper.Copro_readTtyRpmsg(0, 0, buffer), 0);
    EXPECT_EQ(waitForWaiting(slotOf(helper, 0), 10), 10) << "a read of 0 bytes takes none";
    ASSERT_EQ(helper.Copro_readTtyRpmsg(0, 4, buffer), 4);
    EXPECT_EQ(std::string(buffer, 4), "0123");
    ASSERT_EQ(helper.Copro_readTtyRpmsg(0, sizeof buffer, buffer), 6);
    EXPECT_EQ(std::string(buffer, 6), "456789");
    EXPECT_EQ(helper.Copro_readTtyRpmsg(0, sizeof buffer, buffer), 0);
}

TEST_F(RpmsgChannels, WriteAndReadOnAChannelThatIsNotOpenPrintAndAnswerMinusOne)
{
    ASSERT_EQ(helper.Copro_openTtyRpmsg(1, 1), 0);
    ASSERT_EQ(helper.Copro_closeTtyRpmsg(1), 0);
    // Channel 0 was never opened, channel 1 was opened and closed.
    for (int ttyNb : {0, 1, 2, 3}) {
        SCOPED_TRACE("ttyNb " + std::to_string(ttyNb));
        const std::string channel = std::to_string(ttyNb % 2);
        char buffer[4] = "abc";

        const board::Outcome write = capture([&] { return helper.Copro_writeTtyRpmsg(ttyNb, 3, buffer); });
        EXPECT_EQ(write.answer, -1);
        EXPECT_EQ(write.printed, "CA7 : Error writing ttyRPMSG" + channel + ", fileDescriptor is not set\n");

        const board::Outcome read = capture([&] { return helper.Copro_readTtyRpmsg(ttyNb, 3, buffer); });
        EXPECT_EQ(read.answer, -1);
        EXPECT_EQ(read.printed, "CA7 : Error reading ttyRPMSG" + channel + ", fileDescriptor is not set\n");
    }
}

TEST_F(RpmsgChannels, ClosingTwiceOrNeverOpenedAnswersZero)
{
    EXPECT_EQ(helper.Copro_closeTtyRpmsg(0), 0);
    ASSERT_EQ(helper.Copro_openTtyRpmsg(0, 1), 0);
    const int fd = slotOf(helper, 0);
    EXPECT_EQ(helper.Copro_closeTtyRpmsg(0), 0);
    EXPECT_EQ(slotOf(helper, 0), -1);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "the descriptor is closed";
    EXPECT_EQ(helper.Copro_closeTtyRpmsg(0), 0);
    EXPECT_EQ(slotOf(helper, 0), -1);
}

std::size_t openDescriptorCount()
{
    const auto entries = std::filesystem::directory_iterator("/proc/self/fd");
    return std::distance(std::filesystem::begin(entries), std::filesystem::end(entries));
}

TEST_F(RpmsgChannels, ReopeningAnOpenChannelClosesItsOldDescriptor)
{
    const std::size_t before = openDescriptorCount();
    ASSERT_EQ(helper.Copro_openTtyRpmsg(1, 1), 0);
    ASSERT_EQ(helper.Copro_openTtyRpmsg(3, 0), 0);
    EXPECT_EQ(openDescriptorCount(), before + 1);
    char data[] = "again";
    ASSERT_EQ(helper.Copro_writeTtyRpmsg(1, 5, data), 5);
    EXPECT_EQ(readEcho(helper, 1, 5), "again") << "the new descriptor serves the channel";
}

// A copy of the helper shares its descriptors. Once the copy closed one, its
// number is free for the next open of the process: reopening or closing the
// channel leaves whatever took the number alone, and a reopen still works
// when the reopen itself takes it.
TEST_F(RpmsgChannels, ReopeningOrClosingAfterACopyClosedTheDescriptorLeavesItsNewOwnerAlone)
{
    for (const bool reopen : {true, false}) {
        for (const bool otherFileTakesTheNumber : {true, false}) {
            SCOPED_TRACE(std::string(reopen ? "reopen, " : "close, ") +
                         (otherFileTakesTheNumber ? "another file took the number" : "nothing took it"));
            ASSERT_EQ(helper.Copro_openTtyRpmsg(0, 1), 0);
            const int shared = slotOf(helper, 0);
            RTSCoproHelper copy = helper;
            ASSERT_EQ(copy.Copro_closeTtyRpmsg(0), 0);

            const std::string log = testing::TempDir() + "app.log";
            int app = -1;
            if (otherFileTakesTheNumber) {
                app = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
                ASSERT_EQ(app, shared) << "the freed number goes to the next open";
            }
            ASSERT_EQ(reopen ? helper.Copro_openTtyRpmsg(0, 1) : helper.Copro_closeTtyRpmsg(0), 0);
            if (otherFileTakesTheNumber) {
                EXPECT_NE(slotOf(helper, 0), app);
                ASSERT_EQ(write(app, "log line\n", 9), 9) << std::strerror(errno);
                close(app);
                EXPECT_EQ(readFile(log), "log line\n");
            }
            if (reopen) {
                // The channel got nothing but what was written to it.
                char mark[] = "mark";
                ASSERT_EQ(helper.Copro_writeTtyRpmsg(0, 4, mark), 4);
                EXPECT_EQ(readEcho(helper, 0, 4), "mark");
                EXPECT_EQ(helper.Copro_closeTtyRpmsg(0), 0);
            }
            EXPECT_EQ(slotOf(helper, 0), -1);
        }
    }
}

// The channel's node replaced by another live device (here the other
// channel's terminal, as a restart may give its name to another channel):
// a close or a reopen still lets go of the descriptor this channel opened.
TEST_F(ReplacedNode, CloseOrReopenLetsTheChannelsOwnDescriptorGoWhateverTheNodeNamesNow)
{
    for (const bool reopen : {false, true}) {
        SCOPED_TRACE(reopen ? "reopen" : "close");
        const std::size_t before = openDescriptorCount();
        ASSERT_EQ(helper.Copro_openTtyRpmsg(0, 1), 0);
        MountOver otherDevice(nodeOf(1), nodeOf(0));
        ASSERT_TRUE(otherDevice.ok()) << otherDevice.error();
        if (reopen) {
            ASSERT_EQ(helper.Copro_openTtyRpmsg(0, 1), 0);
            EXPECT_EQ(openDescriptorCount(), before + 1) << "the old descriptor is let go";
        }
        EXPECT_EQ(helper.Copro_closeTtyRpmsg(0), 0);
        EXPECT_EQ(openDescriptorCount(), before);
        EXPECT_EQ(slotOf(helper, 0), -1);
    }
}

// "dev:inode" of every descriptor that a shell started now holds.
std::vector<std::string> filesHeldByAChild()
{
    std::vector<std::string> held;
    FILE* child = popen("for fd in /proc/$$/fd/*; do stat -L -c %d:%i \"$fd\"; done 2>/dev/null", "r");
    if (!child)
        return held;
    char line[64];
    while (std::fgets(line, sizeof line, child))
        held.emplace_back(line, std::strcspn(line, "\n"));
    pclose(child);
    return held;
}

TEST_F(RpmsgChannels, ChildStartedAfterAnOpenDoesNotHoldTheChannel)
{
    ASSERT_EQ(helper.Copro_openTtyRpmsg(1, 1), 0);
    struct stat node {};
    ASSERT_EQ(fstat(slotOf(helper, 1), &node), 0);
    const std::string channel = std::to_string(node.st_dev) + ":" + std::to_string(node.st_ino);

    const std::vector<std::string> held = filesHeldByAChild();
    ASSERT_FALSE(held.empty()) << "the child listed no descriptor at all";
    EXPECT_EQ(std::count(held.begin(), held.end(), channel), 0);
}

TEST_F(RpmsgChannels, NegativeChannelNumberOrLengthIsRefusedWithEinval)
{
    ASSERT_EQ(helper.Copro_openTtyRpmsg(0, 1), 0);
    char data[] = "abc";
    ASSERT_EQ(helper.Copro_writeTtyRpmsg(0, 3, data), 3);
    ASSERT_EQ(waitForWaiting(slotOf(helper, 0), 3), 3);

    struct Case {
        const char* what;
        std::function<std::int32_t()> call;
        const char* message;
    };
    const Case cases[] = {
        {"open", [&] { return helper.Copro_openTtyRpmsg(-1, 1); },
         "CA7 : Error opening ttyRPMSG, channel number -1 is negative (use 0 or 1)\n"},
        {"close", [&] { return helper.Copro_closeTtyRpmsg(-2); },
         "CA7 : Error closing ttyRPMSG, channel number -2 is negative (use 0 or 1)\n"},
        {"write", [&] { return helper.Copro_writeTtyRpmsg(-1, 3, data); },
         "CA7 : Error writing ttyRPMSG, channel number -1 is negative (use 0 or 1)\n"},
        {"read", [&] { return helper.Copro_readTtyRpmsg(-1, 3, data); },
         "CA7 : Error reading ttyRPMSG, channel number -1 is negative (use 0 or 1)\n"},
        {"write length", [&] { return helper.Copro_writeTtyRpmsg(0, -1, data); },
         "CA7 : Error writing ttyRPMSG0, length -1 is negative\n"},
        {"read length", [&] { return helper.Copro_readTtyRpmsg(2, -5, data); },
         "CA7 : Error reading ttyRPMSG0, length -5 is negative\n"},
    };
    const int openFd = slotOf(helper, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const board::Outcome outcome = capture(c.call);
        EXPECT_EQ(outcome.answer, -EINVAL);
        EXPECT_EQ(outcome.printed, c.message);
        EXPECT_EQ(slotOf(helper, 0), openFd);
        EXPECT_EQ(slotOf(helper, 1), -1);
    }
    // Nothing was written or read: the three echoed bytes alone still wait.
    usleep(50 * 1000);
    int waiting = 0;
    ASSERT_EQ(ioctl(openFd, FIONREAD, &waiting), 0);
    EXPECT_EQ(waiting, 3);
}


// ---- Firmware restarts ----
//
// Stopping the firmware removes its channels: rpmsg_tty hangs each terminal
// up and takes its node away. The next start makes new channels, numbered
// with the lowest numbers free, and a number is free only once the last
// descriptor of its terminal is closed: a channel held open across a
// restart moves the new ones to other numbers (tests/native/
// test_kernel_behaviour.cpp shows it without the module).
class FirmwareRestart : public kernel::Case {
protected:
    void SetUp() override
    {
        kernel::Case::SetUp();
        if (!IsSkipped()) {
            ASSERT_TRUE(kernel::running()) << "state " << kernel::state();
        }
    }

    void TearDown() override
    {
        helper.Copro_closeTtyRpmsg(0);
        helper.Copro_closeTtyRpmsg(1);
        kernel::Case::TearDown();
    }

    static void restart(bool start = true)
    {
        ASSERT_EQ(0, kernel::write(kernel::kState, "stop"));
        if (start) {
            ASSERT_EQ(0, kernel::write(kernel::kState, "start"));
        }
    }

    // The channel's terminal is hung up: a read answers -EIO, a write -1
    // with EIO.
    void expectHungUp(int channel)
    {
        SCOPED_TRACE("channel " + std::to_string(channel));
        char buffer[8] = "gone";
        EXPECT_EQ(helper.Copro_readTtyRpmsg(channel, sizeof buffer, buffer), -EIO);
        errno = 0;
        EXPECT_EQ(helper.Copro_writeTtyRpmsg(channel, 4, buffer), -1);
        EXPECT_EQ(errno, EIO);
    }

    // The channel answers on a fresh open, as after a clean restart.
    void expectEcho(int channel)
    {
        ASSERT_EQ(helper.Copro_openTtyRpmsg(channel, 1), 0);
        char mark[] = "back";
        ASSERT_EQ(helper.Copro_writeTtyRpmsg(channel, 4, mark), 4);
        EXPECT_EQ(readEcho(helper, channel, 4), "back");
    }

    RTSCoproHelper helper;
};

TEST_F(FirmwareRestart, HungUpChannelAnswersEioToReadAndMinusOneToWrite)
{
    ASSERT_EQ(helper.Copro_openTtyRpmsg(1, 1), 0);
    const int fd = slotOf(helper, 1);
    restart(false);

    expectHungUp(1);
    EXPECT_EQ(helper.Copro_closeTtyRpmsg(1), 0);
    EXPECT_EQ(slotOf(helper, 1), -1);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "the hung-up descriptor is closed";
}

// While the firmware is stopped the node is gone: a reopen answers the
// open's own ENOENT (not what checking the old descriptor met), and lets
// the hung-up descriptor go, so that the next start makes the channel
// under its name again.
TEST_F(FirmwareRestart, ReopenWhileStoppedAnswersEnoentAndReleasesTheHungUpDescriptor)
{
    const std::size_t before = openDescriptorCount();
    ASSERT_EQ(helper.Copro_openTtyRpmsg(1, 1), 0);
    restart(false);

    const board::Outcome reopen = capture([&] { return helper.Copro_openTtyRpmsg(1, 1); });
    EXPECT_EQ(reopen.answer, -ENOENT);
    EXPECT_EQ(reopen.printed, "CA7 : Error opening ttyRPMSG1, err=-2\n");
    EXPECT_EQ(slotOf(helper, 1), -1);
    EXPECT_EQ(openDescriptorCount(), before);

    ASSERT_EQ(0, kernel::write(kernel::kState, "start"));
    EXPECT_EQ((std::vector<int>{0, 1}), kernel::nodes());
    expectEcho(1);
}

// What the module meets after a restart that found a channel still open:
// the new channels have other numbers, so the channel's node is not there
// (or, had only channel 0 been held, /dev/ttyRPMSG1 would be the firmware's
// first channel). A reopen answers ENOENT and a close 0; either lets the
// old descriptor go, and the restart after that numbers the channels as
// before. Closing the channels before the stop avoids all of it.
TEST_F(FirmwareRestart, ChannelHeldOpenAcrossARestartIsGoneUntilTheNextOne)
{
    struct Case {
        const char* what;
        bool closedBeforeStop;
        bool reopen;  // else closed after the restart
        std::vector<int> afterRestart;
    };
    const Case cases[] = {
        {"closed before the stop, opened again", true, true, {0, 1}},
        {"held across the restart, then opened again", false, true, {1, 2}},
        {"held across the restart, then closed", false, false, {1, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::size_t before = openDescriptorCount();
        ASSERT_EQ(helper.Copro_openTtyRpmsg(0, 1), 0);
        if (c.closedBeforeStop) {
            ASSERT_EQ(helper.Copro_closeTtyRpmsg(0), 0);
        }
        restart();
        EXPECT_EQ(c.afterRestart, kernel::nodes());
        if (c.closedBeforeStop) {
            expectEcho(0);
        } else {
            if (c.reopen) {
                const board::Outcome reopen = capture([&] { return helper.Copro_openTtyRpmsg(0, 1); });
                EXPECT_EQ(reopen.answer, -ENOENT);
                EXPECT_EQ(reopen.printed, "CA7 : Error opening ttyRPMSG0, err=-2\n");
            } else {
                EXPECT_EQ(helper.Copro_closeTtyRpmsg(0), 0);
            }
            EXPECT_EQ(slotOf(helper, 0), -1);
            EXPECT_EQ(openDescriptorCount(), before) << "the hung-up descriptor is let go";
            restart();
            EXPECT_EQ((std::vector<int>{0, 1}), kernel::nodes());
            expectEcho(0);
        }
        EXPECT_EQ(helper.Copro_closeTtyRpmsg(0), 0);
    }
}

// Both channels carry traffic, each from its own thread, when the firmware
// stops: every writer ends with an error (EIO from the hung-up terminal) in
// a moment, none waits. Once is the CI case; the board's long run repeats
// it (--gtest_repeat) and then looks at the kernel's log.
TEST_F(FirmwareRestart, StopWhileBothChannelsCarryTrafficEndsEveryWriterWithAnError)
{
    ASSERT_EQ(helper.Copro_openTtyRpmsg(0, 1), 0);
    ASSERT_EQ(helper.Copro_openTtyRpmsg(1, 1), 0);
    struct Writer {
        std::atomic<long> echoed{0};
        std::atomic<int> ended{0};  // the errno it ended with
        std::thread thread;
    };
    Writer writers[2];
    for (int channel : {0, 1}) {
        Writer& w = writers[channel];
        w.thread = std::thread([this, channel, &w] {
            char data[64];
            std::memset(data, 'a' + channel, sizeof data);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (std::chrono::steady_clock::now() < deadline) {
                errno = 0;
                const int written = helper.Copro_writeTtyRpmsg(channel, sizeof data, data);
                if (written < 0 && errno != EAGAIN && errno != ENOMEM) {
                    w.ended = errno ? errno : -1;
                    return;
                }
                char echo[512];
                const int got = helper.Copro_readTtyRpmsg(channel, sizeof echo, echo);
                if (got > 0)
                    w.echoed += got;
                else if (got == 0)
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
    }
    EXPECT_TRUE(eventually([&] { return writers[0].echoed > 4096 && writers[1].echoed > 4096; }))
        << "echoed " << writers[0].echoed << " and " << writers[1].echoed << " bytes";
    const auto stopped = std::chrono::steady_clock::now();
    restart(false);
    for (Writer& w : writers)
        w.thread.join();
    const auto took = std::chrono::steady_clock::now() - stopped;
    for (int channel : {0, 1}) {
        SCOPED_TRACE("channel " + std::to_string(channel));
        EXPECT_EQ(writers[channel].ended, EIO) << "a writer that runs to its deadline waited";
    }
    EXPECT_LT(took, std::chrono::seconds(10));
}


// ---- Firmware crashes ----
//
// A crashed firmware goes quiet: its channels take what is written, until
// their room is full, and answer none of it. The kernel's remoteproc core
// marks the processor "crashed" and, unless its recovery file says
// "disabled", recovers it at once by stopping and starting it: the
// channels are hung up and made anew, as at a restart. The emulated
// board's firmware crashes when asked (the test kernel module's switch);
// the stand-in board's does not, and these cases skip there.
class FirmwareCrash : public FirmwareRestart {
protected:
    std::string whyNotThisCase() const override
    {
        if (access(kCrashSwitch.c_str(), F_OK) != 0)
            return "needs a firmware that crashes when asked (" + kCrashSwitch +
                   "): run on the emulated board; the stand-in board's firmware does not crash";
        return "";
    }

    void TearDown() override
    {
        // Enabling recovery recovers a processor left crashed before the
        // write returns.
        if (!IsSkipped())
            kernel::write(kernel::kRecovery, "enabled");
        FirmwareRestart::TearDown();
    }

    static void setRecovery(const char* setting) { ASSERT_EQ(0, kernel::write(kernel::kRecovery, setting)); }

    // Each channel node there is now, as (number, inode): the kernel makes
    // a new file at every start, whatever its number.
    static std::vector<std::pair<int, ino_t>> nodeFiles()
    {
        std::vector<std::pair<int, ino_t>> files;
        for (int number : kernel::nodes()) {
            struct stat info {};
            if (stat(nodeOf(number).c_str(), &info) == 0)
                files.emplace_back(number, info.st_ino);
        }
        return files;
    }

    // Crashes the firmware; answers once the core has handled it: with
    // recovery disabled the processor reads "crashed", otherwise it runs
    // again with channels made anew.
    static void crash()
    {
        const auto before = nodeFiles();
        const bool recovers = kernel::read(kernel::kRecovery) == "enabled\n";
        ASSERT_EQ(0, kernel::write(kCrashSwitch, "1"));
        const bool handled = eventually([&] {
            if (!recovers)
                return kernel::state() == "crashed";
            return kernel::state() == "running" && kernel::nodes().size() == 2 && nodeFiles() != before;
        });
        ASSERT_TRUE(handled) << "state " << kernel::state();
    }

    inline static const std::string kCrashSwitch = kernel::kModuleSwitches + "crash";
};

// Until the core stops the crashed processor, each channel takes writes as
// if nothing happened, answers none, and once its room is full refuses
// them with ENOMEM, as when the firmware is busy; the recovery then hangs
// the channels up. What was written meanwhile is lost.
TEST_F(FirmwareCrash, CrashedFirmwareTakesWritesUntilItsRoomIsFullAndAnswersNone)
{
    setRecovery("disabled");
    for (int channel : {0, 1})
        expectEcho(channel);
    crash();
    EXPECT_EQ(0, helper.Copro_isFwRunning());
    EXPECT_EQ(0, helper.Init("", ""));
    for (int channel : {0, 1}) {
        SCOPED_TRACE("channel " + std::to_string(channel));
        char message[16];
        std::memset(message, 'a' + channel, sizeof message);
        int taken = 0, written = 0, writeErrno = 0, answered = 0;
        while (taken < 100000) {
            errno = 0;
            written = helper.Copro_writeTtyRpmsg(channel, sizeof message, message);
            writeErrno = errno;
            char echo[64];
            answered += std::max(0, helper.Copro_readTtyRpmsg(channel, sizeof echo, echo));
            if (written != static_cast<int>(sizeof message))
                break;
            ++taken;
        }
        EXPECT_GT(taken, 0) << "the channel refused the first write";
        EXPECT_EQ(-1, written);
        EXPECT_EQ(ENOMEM, writeErrno) << std::strerror(writeErrno);
        EXPECT_EQ(0, answered) << "bytes came back from a crashed firmware";
    }
    setRecovery("recover");  // done when the write returns
    EXPECT_EQ(1, helper.Copro_isFwRunning());
    for (int channel : {0, 1})
        expectHungUp(channel);
}

// A crashed processor without recovery stays crashed whatever is asked:
// the core stops only a running processor and counts a start without
// acting on it; the helper answers both requests 0, as it answers every
// request. "recover" (or enabling recovery) starts it again, and the start
// made while it was crashed still wants its stop.
class FirmwareCrashUnderEachAccess : public FirmwareCrash, public firmware::EachAccess {
protected:
    void SetUp() override
    {
        FirmwareCrash::SetUp();
        if (!IsSkipped())
            firmware::useAccess(GetParam());
    }

    void TearDown() override
    {
        FirmwareCrash::TearDown();
        if (!IsSkipped())
            firmware::removeOwnRelayFiles();
    }

    std::string whyNotThisCase() const override
    {
        const std::string unmet = FirmwareCrash::whyNotThisCase();
        return unmet.empty() && privileged() ? firmware::whyNoSu() : unmet;
    }

private:
    firmware::SavedUser savedUser_;
};

INSTANTIATE_TEST_SUITE_P(Access, FirmwareCrashUnderEachAccess,
                         testing::Values(firmware::Access::Direct, firmware::Access::Privileged),
                         firmware::accessName);

TEST_P(FirmwareCrashUnderEachAccess, WithoutRecoveryStartAndStopChangeNothingUntilRecovered)
{
    setRecovery("disabled");
    crash();
    EXPECT_EQ(0, helper.Copro_isFwRunning());
    EXPECT_EQ(0, helper.Copro_stopFw());
    EXPECT_EQ("crashed", kernel::state());
    EXPECT_EQ(0, helper.Copro_startFw());
    EXPECT_EQ("crashed", kernel::state());
    EXPECT_EQ(0, helper.Copro_isFwRunning());

    setRecovery("recover");
    EXPECT_EQ(1, helper.Copro_isFwRunning());
    EXPECT_EQ(0, helper.Copro_stopFw());
    EXPECT_EQ(1, helper.Copro_isFwRunning()) << "the start while crashed counts";
    EXPECT_EQ(0, helper.Copro_stopFw());
    EXPECT_EQ(0, helper.Copro_isFwRunning());
}

// The recovery stops and starts the processor with both channels still
// open: they are hung up, and the new channels take the lowest numbers
// free, 2 and 3, so that neither channel can be opened under its name
// (-ENOENT; the reopen lets the hung-up descriptor go) until the
// application stops and starts the firmware with both closed.
TEST_F(FirmwareCrash, ChannelsHeldAcrossARecoveryAreHungUpAndComeBackAtTheNextRestart)
{
    const std::size_t before = openDescriptorCount();
    for (int channel : {0, 1})
        expectEcho(channel);
    crash();
    EXPECT_EQ(1, helper.Copro_isFwRunning());
    EXPECT_EQ((std::vector<int>{2, 3}), kernel::nodes());
    for (int channel : {0, 1}) {
        SCOPED_TRACE("channel " + std::to_string(channel));
        expectHungUp(channel);
        const board::Outcome reopen = capture([&] { return helper.Copro_openTtyRpmsg(channel, 1); });
        EXPECT_EQ(-ENOENT, reopen.answer);
        EXPECT_EQ("CA7 : Error opening ttyRPMSG" + std::to_string(channel) + ", err=-2\n", reopen.printed);
        EXPECT_EQ(-1, slotOf(helper, channel));
    }
    EXPECT_EQ(before, openDescriptorCount()) << "the hung-up descriptors are let go";

    EXPECT_EQ(0, helper.Copro_stopFw());
    EXPECT_EQ(0, helper.Copro_startFw());
    EXPECT_EQ((std::vector<int>{0, 1}), kernel::nodes());
    for (int channel : {0, 1})
        expectEcho(channel);
}

// The kernel makes the recovered channels' nodes root's, mode 0600, as at
// every start: an ordinary user opens them again only once a udev rule gave
// them away. Without it the open answers -EACCES with its line.
TEST_F(FirmwareCrash, OrdinaryUsersOpenAfterARecoveryNeedsTheUdevRule)
{
    const group* dialout = getgrnam("dialout");
    const passwd* member = dialout && dialout->gr_mem[0] ? getpwnam(dialout->gr_mem[0]) : nullptr;
    if (geteuid() != 0 || !member || access(kernel::kChannelRule.c_str(), F_OK) != 0)
        GTEST_SKIP() << "needs root, to take the board's rule " << kernel::kChannelRule
                     << " away for a while, and an ordinary user of the group dialout";
    const std::string name = member->pw_name;
    const uid_t uid = member->pw_uid;
    const gid_t gid = member->pw_gid;
    const gid_t dialoutGid = dialout->gr_gid;
    const auto userOpens = [&] {
        support::Child child([&] {
            if (initgroups(name.c_str(), gid) != 0 || setgid(gid) != 0 || setuid(uid) != 0)
                return std::string("cannot become ") + name;
            RTSCoproHelper own;
            const board::Outcome open = capture([&] { return own.Copro_openTtyRpmsg(0, 1); });
            return std::to_string(open.answer) + " " + open.printed;
        });
        return child.report().value_or("no report from the child");
    };
    // The rule applied to every node there is, so that none of its work is
    // left for after it is gone.
    const auto givenAway = [&] {
        for (int number : {0, 1}) {
            struct stat info {};
            if (stat(nodeOf(number).c_str(), &info) != 0 || info.st_gid != dialoutGid)
                return false;
        }
        return true;
    };
    ASSERT_TRUE(eventually(givenAway));
    EXPECT_EQ("0 ", userOpens());

    // The rule taken away for a while, and put back on every way out.
    struct RuleAway {
        const std::string away = kernel::kChannelRule + ".away";
        const bool done = rename(kernel::kChannelRule.c_str(), away.c_str()) == 0;
        ~RuleAway()
        {
            if (done)
                rename(away.c_str(), kernel::kChannelRule.c_str());
        }
    };
    std::string withoutRule;
    {
        const RuleAway ruleAway;
        ASSERT_TRUE(ruleAway.done) << std::strerror(errno);
        crash();
        withoutRule = userOpens();
    }
    EXPECT_EQ("-13 CA7 : Error opening ttyRPMSG0, err=-13\n", withoutRule);

    restart();
    EXPECT_TRUE(eventually([&] { return userOpens() == "0 "; })) << userOpens();
}

}  // namespace
