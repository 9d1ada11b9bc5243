#pragma once

// What the native tests and the channel benchmark need around RTSCoproHelper
// on the stand-in board (tests/board/standin-board): its private channel
// slots and path and name operations, standard output captured as text, and
// mounts over board files that are undone on every way out of a scope.
// Plain C++ and POSIX, no test framework: callers check the results.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "RTSCoproHelper.h"

namespace board {

// ---- The helper's private members ----
//
// An explicit instantiation may name a private member; the friend function
// it defines hands the member pointer out. Nothing in the module is needed.

template <typename Tag, typename Tag::type Member>
struct PrivateMember {
    friend typename Tag::type memberOf(Tag) { return Member; }
};

#define RTS_BOARD_PRIVATE_MEMBER(TagName, Type, member) \
    struct TagName {                                    \
        using type = Type;                              \
        friend type memberOf(TagName);                  \
    };                                                  \
    template struct PrivateMember<TagName, &RTSCoproHelper::member>

using TextOperation = std::int32_t (RTSCoproHelper::*)(char*);
using Slots = std::int32_t (RTSCoproHelper::*)[2];
RTS_BOARD_PRIVATE_MEMBER(SlotsTag, Slots, mFdRpmsg);
RTS_BOARD_PRIVATE_MEMBER(GetFwPathTag, TextOperation, Copro_getFwPath);
RTS_BOARD_PRIVATE_MEMBER(SetFwPathTag, TextOperation, Copro_setFwPath);
RTS_BOARD_PRIVATE_MEMBER(GetFwNameTag, TextOperation, Copro_getFwName);
RTS_BOARD_PRIVATE_MEMBER(SetFwNameTag, TextOperation, Copro_setFwName);
#undef RTS_BOARD_PRIVATE_MEMBER

// The channel slot of channel 0 or 1: its descriptor, or -1 while closed.
inline std::int32_t& slotOf(RTSCoproHelper& helper, int channel)
{
    return (helper.*memberOf(SlotsTag{}))[channel];
}

inline std::int32_t getFwPath(RTSCoproHelper& helper, char* buffer)
{
    return (helper.*memberOf(GetFwPathTag{}))(buffer);
}
inline std::int32_t getFwName(RTSCoproHelper& helper, char* buffer)
{
    return (helper.*memberOf(GetFwNameTag{}))(buffer);
}
inline std::int32_t setFwPath(RTSCoproHelper& helper, const std::string& text)
{
    return (helper.*memberOf(SetFwPathTag{}))(const_cast<char*>(text.c_str()));
}
inline std::int32_t setFwName(RTSCoproHelper& helper, const std::string& text)
{
    return (helper.*memberOf(SetFwNameTag{}))(const_cast<char*>(text.c_str()));
}

// ---- Standard output ----

// Sends file descriptor 1 to an anonymous memory file for the life of the
// object (nothing in /tmp, which a test may fill). text() answers what was
// printed so far, standard output's buffer flushed first.
class CapturedStdout {
public:
    CapturedStdout()
    {
        std::fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        memory_ = memfd_create("captured-stdout", MFD_CLOEXEC);
        if (saved_ >= 0 && memory_ >= 0)
            dup2(memory_, STDOUT_FILENO);
    }
    ~CapturedStdout()
    {
        std::fflush(stdout);
        if (saved_ >= 0) {
            dup2(saved_, STDOUT_FILENO);
            close(saved_);
        }
        if (memory_ >= 0)
            close(memory_);
    }
    CapturedStdout(const CapturedStdout&) = delete;
    CapturedStdout& operator=(const CapturedStdout&) = delete;

    std::string text() const
    {
        std::fflush(stdout);
        std::string printed;
        char chunk[512];
        for (off_t at = 0;;) {
            const ssize_t got = pread(memory_, chunk, sizeof chunk, at);
            if (got <= 0)
                return printed;
            printed.append(chunk, static_cast<std::size_t>(got));
            at += got;
        }
    }

private:
    int saved_ = -1;
    int memory_ = -1;
};

// An answer and what the call printed on standard output.
struct Outcome {
    std::int32_t answer;
    std::string printed;
};

template <typename Call>
Outcome capture(Call&& call)
{
    CapturedStdout out;
    const std::int32_t answer = std::forward<Call>(call)();
    return {answer, out.text()};
}

// ---- Mounts ----

// Mounts source over target for the life of the object; what lay below comes
// back when it ends. ok() tells whether the mount was made, error() why not.
class MountOver {
public:
    MountOver(const std::string& source, const std::string& target, const char* type = nullptr,
              unsigned long flags = MS_BIND, const char* options = nullptr)
        : target_(target)
    {
        mounted_ = mount(source.c_str(), target.c_str(), type, flags, options) == 0;
        if (!mounted_)
            error_ = "mount " + source + " on " + target + ": " + std::strerror(errno) +
                     " (run inside tests/board/standin-board)";
    }
    ~MountOver()
    {
        if (mounted_)
            umount2(target_.c_str(), MNT_DETACH);
    }
    MountOver(const MountOver&) = delete;
    MountOver& operator=(const MountOver&) = delete;

    // Makes a bind mount read-only; undone with the mount.
    void remountReadOnly()
    {
        if (mounted_ &&
            mount(nullptr, target_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
            error_ = "remount " + target_ + " read-only: " + std::strerror(errno);
    }

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }

private:
    std::string target_;
    bool mounted_ = false;
    std::string error_;
};

}  // namespace board
