#pragma once

// Other processes in a test: a child whose hang shows as a failure, another
// user holding a file's lock, and whether someone holds one.
// Plain C++ and POSIX, no test framework: callers check the results.
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

#include "waiting.h"

namespace support {

// Forks a child that runs body(out), out the writing end of a pipe whose
// reading end goes to `in`, and then ends (status 1 if body threw).
// Answers the child's pid, or -1 when none could be made. Standard output
// is flushed before the fork, so that nothing buffered is printed twice,
// and by the child before it ends.
template <typename Body>
pid_t forkWithPipe(int& in, Body&& body)
{
    int ends[2];
    in = -1;
    if (pipe(ends) != 0)
        return -1;
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        close(ends[0]);
        int status = 0;
        try {
            body(ends[1]);
        } catch (...) {
            status = 1;
        }
        std::fflush(stdout);
        _exit(status);
    }
    close(ends[1]);
    in = ends[0];
    return pid;
}

// Ends a child that may still run, and reaps it.
inline void killChild(pid_t& pid)
{
    if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    pid = -1;
}

// A forked child that runs body() and hands back the text it answers, a
// short report (it waits in a pipe until read: a few kilobytes at most).
// report() waits for the child within a hang guard, so that a wait on a
// lock inside it shows as a failure instead of holding up the whole
// program.
class Child {
public:
    template <typename Body>
    explicit Child(Body&& body)
    {
        pid_ = forkWithPipe(report_, [&](int out) {
            const std::string text = body();
            (void)!::write(out, text.data(), text.size());
        });
    }
    ~Child()
    {
        killChild(pid_);
        if (report_ >= 0)
            close(report_);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // The report, once the child has ended well; nothing when it could not
    // be started, failed, or had not ended within `limit` (it is killed).
    std::optional<std::string> report(std::chrono::milliseconds limit = std::chrono::seconds(60))
    {
        int status = 0;
        const bool ended =
            pid_ > 0 && eventually([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, limit);
        if (ended)
            pid_ = -1;
        killChild(pid_);
        std::string text;
        char chunk[512];
        for (ssize_t got; report_ >= 0 && (got = ::read(report_, chunk, sizeof chunk)) > 0;)
            text.append(chunk, static_cast<std::size_t>(got));
        if (!ended || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            return std::nullopt;
        return text;
    }

private:
    pid_t pid_ = -1;
    int report_ = -1;
};

// A process of another user that opens path (to read, or else to write)
// and holds its lock (flock) until this object ends. held() tells whether
// it got there: that user may not be let in, or the lock may be taken.
class LockHeldAs {
public:
    LockHeldAs(const passwd& other, const std::string& path)
    {
        int locked = -1;
        pid_ = forkWithPipe(locked, [&](int out) {
            int fd = -1;
            if (setgid(other.pw_gid) == 0 && setuid(other.pw_uid) == 0) {
                fd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
                if (fd < 0)
                    fd = open(path.c_str(), O_WRONLY | O_NONBLOCK);
            }
            const char held = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 ? 'y' : 'n';
            (void)!::write(out, &held, 1);
            pause();  // keeps the lock until killed
        });
        char held = 'n';
        if (pid_ > 0)
            (void)!::read(locked, &held, 1);
        if (locked >= 0)
            close(locked);
        held_ = held == 'y';
    }
    ~LockHeldAs() { killChild(pid_); }
    LockHeldAs(const LockHeldAs&) = delete;
    LockHeldAs& operator=(const LockHeldAs&) = delete;

    bool held() const { return held_; }

private:
    pid_t pid_ = -1;
    bool held_ = false;
};

// Whether another open of path holds its lock (flock); false also when
// path cannot be opened.
inline bool lockedElsewhere(const std::string& path)
{
    const int probe = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (probe < 0)
        return false;
    const bool locked = flock(probe, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    close(probe);
    return locked;
}

}  // namespace support
