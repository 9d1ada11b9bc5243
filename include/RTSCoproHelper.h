#pragma once

#include <cstdint>
#include <string>

#include "RTSExport.h"

// Access to the coprocessor: its firmware through the kernel's remoteproc
// sysfs files, and its two RPMsg terminal channels. Every operation answers
// a plain integer and raises nothing; diagnostics go to standard output.
//
// Not thread-safe: callers serialise the calls on one channel.
class RTS_EXPORT RTSCoproHelper {
    std::int32_t mFdRpmsg[2];

public:
    RTSCoproHelper();
    ~RTSCoproHelper();

    // 1 when the firmware runs (or its state cannot be read), else 0.
    std::int32_t Init(std::string fwPath, std::string fwName);
    // 1 when the state text holds "running", 0 when not, -errno when the
    // state file cannot be opened.
    std::int32_t Copro_isFwRunning();
    // Channel ttyNb % 2; modeRaw non-zero for raw mode. 0 or -errno.
    std::int32_t Copro_openTtyRpmsg(int ttyNb, int modeRaw);
    std::int32_t Copro_closeTtyRpmsg(int ttyNb);
    // One write of len bytes; its result, or -1 when the channel is not open.
    std::int32_t Copro_writeTtyRpmsg(int ttyNb, int len, char* pData);
    // One read of what is waiting, at most len bytes; 0 when nothing waits.
    std::int32_t Copro_readTtyRpmsg(int ttyNb, int len, char* pData);
    std::int32_t Copro_stopFw();
    std::int32_t Copro_startFw();

private:
    std::int32_t Copro_getFwPath(char* pathStr);
    std::int32_t Copro_setFwPath(char* pathStr);
    std::int32_t Copro_getFwName(char* pathStr);
    std::int32_t Copro_setFwName(char* nameStr);
};
