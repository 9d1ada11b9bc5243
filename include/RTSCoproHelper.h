#pragma once

#include <cstdint>
#include <string>

#include "RTSExport.h"

// Access to the coprocessor: its firmware through the kernel's remoteproc
// sysfs files, and its two RPMsg terminal channels. Every operation answers
// a plain integer and raises nothing; diagnostics go to standard output.
// Every descriptor the object opens is close-on-exec: children of the
// process never hold a channel or a sysfs file.
//
// Firmware operations run as root (USER unset or beginning with "root") or
// through `su root -c`, reading back through relay files under /tmp; a
// privileged read holds a lock on its relay file from its command until its
// text is read, so reads of several processes do not mix (one that waits
// 15 s for another process's lock gives up with -EWOULDBLOCK). A relay file
// of this user's that others may open, or with other names, is replaced by
// a private one and serves; one that cannot be made safe (another user's, a
// symbolic link, not a regular file) is refused with -EPERM (-ELOOP for a
// symbolic link, -EACCES for another user's private file) and a line naming
// its owner or what is wrong with it. A privileged command that fails (su
// refuses the user, the process may not gain privileges, root's command
// fails) gets a line with its exit status, and the call answers as its
// failure: a read as a failed read, a write -1, a start or stop 0.
//
// Not thread-safe: callers serialise the calls on one channel.
class RTS_EXPORT RTSCoproHelper {
    std::int32_t mFdRpmsg[2];

public:
    RTSCoproHelper();
    // Leaves open channels open: a copy of the object shares them.
    ~RTSCoproHelper();

    // 1 when Copro_isFwRunning answers anything but 0 (the firmware runs, or
    // its state cannot be read), else 0. The strings are not used.
    std::int32_t Init(std::string fwPath, std::string fwName);
    // 1 when the state text holds "running", 0 when not (or it cannot be
    // read), -errno when the state file or its relay file cannot be opened.
    std::int32_t Copro_isFwRunning();

    // Channel ttyNb % 2, raw mode when modeRaw is non-zero. 0 when open;
    // -errno when the device cannot be opened (the channel stays closed) or
    // its settings cannot be read or applied (the channel is open all the
    // same); -EINVAL for a negative ttyNb. Reopening an open channel replaces
    // its descriptor, closing the old one while it is still the channel's
    // (it refers to the channel's device, or is a hung-up terminal).
    std::int32_t Copro_openTtyRpmsg(int ttyNb, int modeRaw);
    // 0; -EINVAL for a negative ttyNb. Closes the descriptor only while it is
    // still the one this channel opened, as a reopen does (never a number
    // that a copy's close freed for another file); the slot is -1 afterwards.
    std::int32_t Copro_closeTtyRpmsg(int ttyNb);
    // One write of len bytes: the bytes written (possibly fewer), or -1 with
    // errno set (EAGAIN when the channel is full, or when the firmware's 0x13
    // stopped the output of a channel opened without raw mode; EIO once the
    // firmware side hung up; EINTR when a signal whose handler lacks
    // SA_RESTART arrived: try again); -1 when the channel is not open;
    // -EINVAL for a negative ttyNb or len.
    std::int32_t Copro_writeTtyRpmsg(int ttyNb, int len, char* pData);
    // One read of what is waiting, at most len bytes: the bytes placed, 0 when
    // nothing waits (or len is 0), -1 with errno set when the read fails;
    // -errno when the waiting bytes cannot be counted (-EIO once the firmware
    // side hung up, -ENOTTY for a device that is not a terminal); -1 when the
    // channel is not open; -EINVAL for a negative ttyNb or len.
    std::int32_t Copro_readTtyRpmsg(int ttyNb, int len, char* pData);

    // 0 once the request is made (its effect is not awaited); as root,
    // -errno when the state file cannot be opened.
    std::int32_t Copro_stopFw();
    std::int32_t Copro_startFw();

private:
    // Up to 80 bytes into the caller's buffer, unterminated: their number,
    // -1 when the read fails, -errno when the file cannot be opened.
    std::int32_t Copro_getFwPath(char* pathStr);
    // As root: the bytes written or -1, -errno when the file cannot be
    // opened. Through su: the string's length once the command ran, -1 when
    // it failed, or -E2BIG when the command would not fit in 1024 bytes (956
    // are left for a path, 952 for a name; letters, digits and "/._-" take
    // one each, other bytes four). The name gets a line feed after it, the
    // path none.
    std::int32_t Copro_setFwPath(char* pathStr);
    std::int32_t Copro_getFwName(char* pathStr);
    std::int32_t Copro_setFwName(char* nameStr);
};
