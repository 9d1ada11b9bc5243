#include "RTSCoproHelper.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

RTSCoproHelper::RTSCoproHelper() : mFdRpmsg{-1, -1} {}

// Channels left open stay open: a copy of this object may still use them.
RTSCoproHelper::~RTSCoproHelper() = default;

// ---- RPMsg terminal channels ----
//
// Channel n (ttyNb % 2) is the device "/dev/ttyRPMSG<n>"; its descriptor
// lives in mFdRpmsg[n] from the open to the close, -1 while closed.

namespace {

constexpr int kChannelCount = 2;

// Negative channel numbers or lengths would index outside the slots or hand
// the kernel a huge size; they are refused before anything is touched.
std::int32_t refuseChannelNumber(const char* doing, int ttyNb)
{
    std::printf("CA7 : Error %s ttyRPMSG, channel number %d is negative (use 0 or 1)\n", doing, ttyNb);
    std::fflush(stdout);
    return -EINVAL;
}

// Checks a write or read request. Answers the slot of its channel, or null
// with the answer to give in *refusal once the request's message is printed.
const std::int32_t* transferSlot(const std::int32_t (&slots)[kChannelCount], const char* doing,
                                 int ttyNb, int len, std::int32_t* refusal)
{
    if (ttyNb < 0) {
        *refusal = refuseChannelNumber(doing, ttyNb);
        return nullptr;
    }
    const int channel = ttyNb % kChannelCount;
    if (len < 0) {
        std::printf("CA7 : Error %s ttyRPMSG%d, length %d is negative\n", doing, channel, len);
        std::fflush(stdout);
        *refusal = -EINVAL;
        return nullptr;
    }
    if (slots[channel] < 0) {
        std::printf("CA7 : Error %s ttyRPMSG%d, fileDescriptor is not set\n", doing, channel);
        std::fflush(stdout);
        *refusal = -1;
        return nullptr;
    }
    return &slots[channel];
}

}  // namespace

std::int32_t RTSCoproHelper::Copro_openTtyRpmsg(int ttyNb, int modeRaw)
{
    if (ttyNb < 0)
        return refuseChannelNumber("opening", ttyNb);
    const int channel = ttyNb % kChannelCount;
    char devName[50];
    std::snprintf(devName, sizeof devName, "/dev/ttyRPMSG%d", channel);

    // Opening an open channel again replaces its descriptor; the old one is
    // closed so that it does not leak.
    if (mFdRpmsg[channel] >= 0)
        close(mFdRpmsg[channel]);
    mFdRpmsg[channel] = open(devName, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (mFdRpmsg[channel] < 0) {
        const int err = errno;
        std::printf("CA7 : Error opening ttyRPMSG%d, err=-%d\n", channel, err);
        std::fflush(stdout);
        return -err;
    }

    struct termios tiorpmsg;
    const int readSettings = tcgetattr(mFdRpmsg[channel], &tiorpmsg);
    if (modeRaw) {
        // Fixed settings, independent of what the device held before.
        std::memset(&tiorpmsg, 0, sizeof tiorpmsg);
        tiorpmsg.c_cflag = CS8 | CREAD | CLOCAL;
        tiorpmsg.c_iflag = IGNPAR;
        tiorpmsg.c_oflag = 0;
        tiorpmsg.c_lflag = 0;
        tiorpmsg.c_cc[VTIME] = 0;
        tiorpmsg.c_cc[VMIN] = 1;
        cfmakeraw(&tiorpmsg);
    } else {
        // Without the device's settings there is nothing sound to apply;
        // the channel stays open, as after a failed tcsetattr.
        if (readSettings < 0) {
            const int err = errno;
            std::printf("CA7 : Error reading the settings of ttyRPMSG%d, err=-%d\n", channel, err);
            std::fflush(stdout);
            return -err;
        }
        tiorpmsg.c_lflag &= ~ECHO;
        tiorpmsg.c_oflag &= ~ONLCR;
    }

    if (tcsetattr(mFdRpmsg[channel], TCSANOW, &tiorpmsg) < 0) {
        const int err = errno;
        std::printf("Error %d in copro_openTtyRpmsg(%d) tcsetattr", err, ttyNb);
        std::fflush(stdout);
        return -err;
    }
    return 0;
}

std::int32_t RTSCoproHelper::Copro_closeTtyRpmsg(int ttyNb)
{
    if (ttyNb < 0)
        return refuseChannelNumber("closing", ttyNb);
    const int channel = ttyNb % kChannelCount;
    if (mFdRpmsg[channel] >= 0)
        close(mFdRpmsg[channel]);
    mFdRpmsg[channel] = -1;
    return 0;
}

std::int32_t RTSCoproHelper::Copro_writeTtyRpmsg(int ttyNb, int len, char* pData)
{
    std::int32_t refusal = 0;
    const std::int32_t* slot = transferSlot(mFdRpmsg, "writing", ttyNb, len, &refusal);
    if (!slot)
        return refusal;
    return static_cast<std::int32_t>(write(*slot, pData, static_cast<size_t>(len)));
}

std::int32_t RTSCoproHelper::Copro_readTtyRpmsg(int ttyNb, int len, char* pData)
{
    std::int32_t refusal = 0;
    const std::int32_t* slot = transferSlot(mFdRpmsg, "reading", ttyNb, len, &refusal);
    if (!slot)
        return refusal;
    // Ask only for what is already waiting, so the read never blocks.
    int byte_avail = 0;
    if (ioctl(*slot, FIONREAD, &byte_avail) < 0)
        return -errno;
    if (byte_avail <= 0)
        return 0;
    const int wanted = len <= byte_avail ? len : byte_avail;
    return static_cast<std::int32_t>(read(*slot, pData, static_cast<size_t>(wanted)));
}
