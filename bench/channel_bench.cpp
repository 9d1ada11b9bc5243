// Times a 496-byte round trip over RPMsg channel 0 (written, then read back
// from the echo firmware) with Copro_writeTtyRpmsg/Copro_readTtyRpmsg, and
// with plain write/read on the very descriptor the helper opened. Run on the
// stand-in board as root (it starts the firmware, and stops it at the end);
// prints "helper_ns=... plain_ns=... runs=...".
//
//   channel_bench [RUNS]
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "RTSCoproHelper.h"
#include "board_fixture.h"

namespace {

constexpr int kChannel = 0;
constexpr int kMessageBytes = 496;
constexpr int kTimeoutMs = 5000;

long nowNs()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000000000L + t.tv_nsec;
}

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "channel_bench: %s (%s)\n", what, std::strerror(errno));
    std::exit(1);
}

void awaitInput(int fd)
{
    pollfd wanted{fd, POLLIN, 0};
    if (poll(&wanted, 1, kTimeoutMs) != 1)
        fail("no echo within 5 s");
}

long helperRoundTrip(RTSCoproHelper& copro, int fd, char* out, char* in)
{
    const long start = nowNs();
    if (copro.Copro_writeTtyRpmsg(kChannel, kMessageBytes, out) != kMessageBytes)
        fail("Copro_writeTtyRpmsg wrote short");
    for (int got = 0; got < kMessageBytes;) {
        awaitInput(fd);
        const int n = copro.Copro_readTtyRpmsg(kChannel, kMessageBytes - got, in + got);
        if (n < 0)
            fail("Copro_readTtyRpmsg failed");
        got += n;
    }
    return nowNs() - start;
}

long plainRoundTrip(int fd, const char* out, char* in)
{
    const long start = nowNs();
    if (write(fd, out, kMessageBytes) != kMessageBytes)
        fail("write wrote short");
    for (int got = 0; got < kMessageBytes;) {
        awaitInput(fd);
        const ssize_t n = read(fd, in + got, static_cast<size_t>(kMessageBytes - got));
        if (n < 0 && errno != EAGAIN)
            fail("read failed");
        if (n > 0)
            got += static_cast<int>(n);
    }
    return nowNs() - start;
}

long median(std::vector<long> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    const int runs = argc > 1 ? std::atoi(argv[1]) : 2000;
    RTSCoproHelper copro;
    // The channels come with the firmware, and go with it.
    if (copro.Copro_startFw() != 0 || copro.Copro_isFwRunning() != 1)
        fail("the firmware does not start");
    if (copro.Copro_openTtyRpmsg(kChannel, 1) != 0)
        fail("Copro_openTtyRpmsg failed");
    const int fd = board::slotOf(copro, kChannel);

    char out[kMessageBytes];
    char in[kMessageBytes];
    for (int i = 0; i < kMessageBytes; ++i)
        out[i] = static_cast<char>('A' + i % 26);

    std::vector<long> helper, plain;
    for (int run = 0; run < 50; ++run) { // warm-up
        helperRoundTrip(copro, fd, out, in);
        plainRoundTrip(fd, out, in);
    }
    for (int run = 0; run < runs; ++run) {
        // Alternate which goes first, so that neither always follows the other.
        if (run % 2) {
            helper.push_back(helperRoundTrip(copro, fd, out, in));
            plain.push_back(plainRoundTrip(fd, out, in));
        } else {
            plain.push_back(plainRoundTrip(fd, out, in));
            helper.push_back(helperRoundTrip(copro, fd, out, in));
        }
        if (std::memcmp(in, out, kMessageBytes) != 0)
            fail("the echo differs from what was written");
    }
    copro.Copro_closeTtyRpmsg(kChannel);
    copro.Copro_stopFw();
    std::printf("helper_ns=%ld plain_ns=%ld runs=%d\n", median(helper), median(plain), runs);
    return 0;
}
