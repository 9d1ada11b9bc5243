#include "RTSCoproHelper.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>

RTSCoproHelper::RTSCoproHelper() : mFdRpmsg{-1, -1} {}

// Channels left open stay open: a copy of this object may still use them.
RTSCoproHelper::~RTSCoproHelper() = default;

// ---- RPMsg terminal channels ----
//
// Channel n (ttyNb % 2) is the device "/dev/ttyRPMSG<n>"; its descriptor
// lives in mFdRpmsg[n] from the open to the close, -1 while closed.

namespace {

constexpr int kChannelCount = 2;

using DeviceName = char[50];

void formatDeviceName(DeviceName& devName, int channel)
{
    std::snprintf(devName, sizeof devName, "/dev/ttyRPMSG%d", channel);
}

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

// What each channel descriptor the module opened refers to (device and
// inode), by descriptor number, from its open to its close through any
// object. A copy of an object holds the same numbers: once one closed a
// descriptor, its number may belong to another file of the process, which
// the other's close or reopen must leave alone. Kept beside the objects,
// whose only state is their slots; its lock is held for a lookup only.
struct FileIdentity {
    dev_t device;
    ino_t inode;
};
std::mutex openedLock;
std::map<int, FileIdentity> openedChannels;

bool identityOf(int fd, FileIdentity* identity)
{
    struct stat info;
    if (fstat(fd, &info) != 0)
        return false;
    *identity = {info.st_dev, info.st_ino};
    return true;
}

void recordChannelOpen(int fd)
{
    FileIdentity identity;
    std::lock_guard<std::mutex> guard(openedLock);
    if (identityOf(fd, &identity))
        openedChannels[fd] = identity;
    else
        openedChannels.erase(fd);
}

// Closes a slot's descriptor while it is still the one the module opened
// under that number, whatever the channel's node names now (another
// channel's terminal after a restart, no node at all while stopped).
void closeChannelDescriptor(int fd)
{
    std::lock_guard<std::mutex> guard(openedLock);
    const auto opened = openedChannels.find(fd);
    if (opened == openedChannels.end())
        return;
    FileIdentity now;
    if (identityOf(fd, &now) && now.device == opened->second.device && now.inode == opened->second.inode)
        close(fd);
    openedChannels.erase(opened);
}

}  // namespace

std::int32_t RTSCoproHelper::Copro_openTtyRpmsg(int ttyNb, int modeRaw)
{
    if (ttyNb < 0)
        return refuseChannelNumber("opening", ttyNb);
    const int channel = ttyNb % kChannelCount;
    DeviceName devName;
    formatDeviceName(devName, channel);

    // Opening an open channel again replaces its descriptor. The old one is
    // closed so that it does not leak, but only while it is still the one
    // this channel opened. It is closed first: the new open may take its
    // number.
    if (mFdRpmsg[channel] >= 0)
        closeChannelDescriptor(mFdRpmsg[channel]);
    mFdRpmsg[channel] = open(devName, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    const int err = errno;
    if (mFdRpmsg[channel] >= 0)
        recordChannelOpen(mFdRpmsg[channel]);
    if (mFdRpmsg[channel] < 0) {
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
        closeChannelDescriptor(mFdRpmsg[channel]);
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

// ---- Firmware control ----
//
// Each operation decides afresh whether the process counts as root (from
// USER alone). As root it opens the sysfs file itself; otherwise a shell runs
// a command as root through su, and a read takes its text from a relay file
// under /tmp that the shell fills with the process's own rights.

namespace {

struct FirmwareFile {
    const char* name;  // as the messages show it
    const char* sysfsPath;
    const char* relayPath;
    const char* readCommand;
    const char* openError;  // printf format, the open's errno as argument
    // What a privileged write puts after the string, as a printf escape.
    // The kernel ends a firmware name at its first line feed, but keeps one
    // in the search path, where its loader would then look in "PATH\n/NAME".
    const char* writtenAfter;
};

const FirmwareFile kStateFile{
    "remoteproc0/state", "/sys/class/remoteproc/remoteproc0/state", "/tmp/remoteproc0_state",
    "XTERM=xterm su root -c 'cat /sys/class/remoteproc/remoteproc0/state' > /tmp/remoteproc0_state",
    "CA7 : Error opening remoteproc0/state, err=-%d\n", ""};
const FirmwareFile kSearchPathFile{
    "firmware_class/parameters/path", "/sys/module/firmware_class/parameters/path", "/tmp/parameters_path",
    "XTERM=xterm su root -c 'cat /sys/module/firmware_class/parameters/path' > /tmp/parameters_path",
    "CA7 : Error opening firmware_class/parameters/path, err=-%d\n", ""};
const FirmwareFile kNameFile{
    "remoteproc0/firmware", "/sys/class/remoteproc/remoteproc0/firmware", "/tmp/remoteproc0_firmware",
    "XTERM=xterm su root -c 'cat /sys/class/remoteproc/remoteproc0/firmware' > /tmp/remoteproc0_firmware",
    "CA7 : Error opening remoteproc0/firmware, err=-%d\n", "\\012"};

const char kStopCommand[] = "su root -c 'echo stop > /sys/class/remoteproc/remoteproc0/state'";
const char kStartCommand[] = "su root -c 'echo start > /sys/class/remoteproc/remoteproc0/state'";

constexpr std::size_t kCommandSize = 1024;  // the longest command line, its zero included
constexpr std::size_t kFwReadSize = 80;

// How long a privileged read waits while one other process holds the relay
// file's lock (a read of the same file, by another process or thread of
// this user): far above what one read through su takes on a slow board, so
// that only a read that makes no progress (its process stopped, its su
// waiting for a password) runs into it.
constexpr int kRelayLockWaitSeconds = 15;

// Direct access when USER is unset or begins with "root".
bool countsAsRoot()
{
    const char* user = std::getenv("USER");
    return user == nullptr || std::strncmp(user, "root", 4) == 0;
}

// The whole environment of a privileged command. PATH is there because the
// commands name su, cat, echo and printf; it holds system folders only, as
// the caller's could find other programs of those names first (an empty
// entry stands for the working directory). Nothing of the caller's is
// passed on: BASH_ENV, ENV and SHELLOPTS change what root's shell runs or
// how, IFS how it reads the line.
char kCommandPath[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
char* const kCommandEnvironment[] = {kCommandPath, nullptr};

// Runs a command line with /bin/sh -c, in "/" and its own fixed
// environment, and waits for it to end. Unlike system(), it leaves the
// process's signals alone: a Ctrl-C meanwhile reaches the application. The
// command inherits the calling thread's signal mask and the signals the
// process ignores, as system()'s does. Answers 0 when it succeeded, else
// its status as a shell gives it (128 + the signal for one that a signal
// ended), or the negated errno when it cannot be started. Where the
// process ignores SIGCHLD the system reaps the command itself and its
// status cannot be had: it counts as a success, and its text decides.
int runPrivileged(const char* commandLine)
{
    posix_spawn_file_actions_t inRoot;
    int err = posix_spawn_file_actions_init(&inRoot);
    if (err != 0)
        return -err;
    char shell[] = "sh";
    char option[] = "-c";
    char* const argv[] = {shell, option, const_cast<char*>(commandLine), nullptr};
    pid_t child = -1;
    err = posix_spawn_file_actions_addchdir_np(&inRoot, "/");
    if (err == 0)
        err = posix_spawn(&child, "/bin/sh", &inRoot, nullptr, argv, kCommandEnvironment);
    posix_spawn_file_actions_destroy(&inRoot);
    if (err != 0)
        return -err;
    int status = 0;
    pid_t ended;
    while ((ended = waitpid(child, &status, 0)) < 0 && errno == EINTR) {
    }
    if (ended < 0)
        return 0;
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

// Runs a privileged command for `doing` (a verb) the file. Answers whether
// it succeeded; when not, its line says how it ended and what to do.
bool runPrivilegedFor(const char* commandLine, const char* doing, const FirmwareFile& file)
{
    const int status = runPrivileged(commandLine);
    if (status == 0)
        return true;
    if (status < 0)
        std::printf("CA7 : Error %s %s: the shell for su root -c cannot be started, err=-%d\n", doing,
                    file.name, -status);
    else
        std::printf("CA7 : Error %s %s: su root -c ended with status %d: su refused this user (let it "
                    "through su without a password), this process may not gain privileges (drop "
                    "NoNewPrivileges=yes from its service, or run it as root), or the command failed "
                    "as root\n",
                    doing, file.name, status);
    std::fflush(stdout);
    return false;
}

std::int32_t reportOpenError(const FirmwareFile& file, int err)
{
    std::printf(file.openError, err);
    std::fflush(stdout);
    return -err;
}

// After the file's message, says what is wrong with the relay file there and
// what to do. Another user's file cannot be removed by this one in the
// sticky /tmp: say whose it is. One of this user's own that was refused
// (`refused`) can simply be removed, and the next read makes a sound one.
void explainRelayFile(const FirmwareFile& file, bool refused)
{
    struct stat entry;
    if (lstat(file.relayPath, &entry) < 0)
        return;
    if (entry.st_uid != geteuid()) {
        passwd record;
        passwd* found = nullptr;
        char names[1024];
        if (getpwuid_r(entry.st_uid, &record, names, sizeof names, &found) == 0 && found)
            std::printf("CA7 : %s belongs to user %s, not to this process's user: "
                        "remove it as root or as that user\n",
                        file.relayPath, found->pw_name);
        else
            std::printf("CA7 : %s belongs to user id %u, not to this process's user: "
                        "remove it as root or as that user\n",
                        file.relayPath, static_cast<unsigned>(entry.st_uid));
        std::fflush(stdout);
        return;
    }
    if (!refused)
        return;
    const char* what = S_ISLNK(entry.st_mode) ? "is a symbolic link" : "is not a regular file";
    std::printf("CA7 : %s %s: remove it, and the next read makes one for this user alone\n",
                file.relayPath, what);
    std::fflush(stdout);
}

// The process that holds the lock (flock) of fd's file, as /proc/locks
// shows it, or 0 when it cannot be told (no /proc, or a process of another
// pid namespace).
pid_t lockHolder(int fd)
{
    struct stat info;
    if (fstat(fd, &info) < 0)
        return 0;
    std::FILE* locks = std::fopen("/proc/locks", "re");
    if (!locks)
        return 0;
    pid_t holder = 0;
    char line[256];
    while (holder == 0 && std::fgets(line, sizeof line, locks)) {
        // "1: FLOCK  ADVISORY  WRITE 1234 00:2a:5678 0 EOF"; a request that
        // waits reads "1: -> FLOCK ...", and matches nothing here.
        char kind[16];
        int pid = 0;
        unsigned devMajor = 0, devMinor = 0;
        unsigned long long inode = 0;
        if (std::sscanf(line, "%*d: %15s %*s %*s %d %x:%x:%llu", kind, &pid, &devMajor, &devMinor,
                        &inode) == 5 &&
            std::strcmp(kind, "FLOCK") == 0 && pid > 0 && devMajor == major(info.st_dev) &&
            devMinor == minor(info.st_dev) && inode == info.st_ino)
            holder = pid;
    }
    std::fclose(locks);
    return holder;
}

// After the file's message for EWOULDBLOCK: who kept the relay file locked,
// and what to do.
void explainLockHolder(const FirmwareFile& file, int fd)
{
    char holder[32] = "another process";  // where /proc/locks does not show it
    if (const pid_t pid = lockHolder(fd); pid > 0)
        std::snprintf(holder, sizeof holder, "process %d", static_cast<int>(pid));
    std::printf("CA7 : %s has been locked by %s for %d s, and its privileged read does not end: "
                "resume that process if it is stopped, or end it\n",
                file.relayPath, holder, kRelayLockWaitSeconds);
    std::fflush(stdout);
}

// Whether a close of the watched file was reported, taking every report.
bool closedSinceLastAsked(int closes)
{
    bool closed = false;
    alignas(inotify_event) char events[1024];
    while (closes >= 0 && read(closes, events, sizeof events) > 0)
        closed = true;
    return closed;
}

// Takes the exclusive lock of a relay file's descriptor, waiting while other
// reads hold it, until one process has held it for kRelayLockWaitSeconds:
// reads of several processes that follow one another keep the wait going,
// one that makes no progress ends it. Each close of the file (every read
// ends with one) wakes the wait through inotify, so that the lock is taken
// about as soon as a blocking flock would take it; it is also asked for
// every 10 ms. Answers 0, or the errno: EWOULDBLOCK when the wait ran out.
int lockRelayFile(int fd, const char* path)
{
    using Clock = std::chrono::steady_clock;
    const auto patience = std::chrono::seconds(kRelayLockWaitSeconds);
    Clock::time_point deadline = Clock::now() + patience;
    pid_t holder = 0;  // who held it when last looked at, 0 when unknown
    int closes = -1;   // inotify, from the first time the lock is found held
    bool watching = false;
    int err = 0;
    for (;;) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0)
            break;
        if (errno == EINTR)
            continue;
        if (errno != EWOULDBLOCK) {
            err = errno;
            break;
        }
        if (!watching) {
            // Asked for again at once: a close before the watch goes unseen.
            watching = true;
            closes = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
            if (closes >= 0 && inotify_add_watch(closes, path, IN_CLOSE | IN_DONT_FOLLOW) < 0) {
                close(closes);
                closes = -1;
            }
            holder = lockHolder(fd);
            continue;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0 || closedSinceLastAsked(closes)) {
            const pid_t now = lockHolder(fd);
            if (now != 0 && now != holder) {
                holder = now;
                deadline = Clock::now() + patience;
                left = std::chrono::duration_cast<std::chrono::milliseconds>(patience).count();
            } else if (left <= 0) {
                err = EWOULDBLOCK;
                break;
            }
        }
        pollfd wake{closes, POLLIN, 0};  // a negative descriptor is ignored: a plain pause
        poll(&wake, 1, static_cast<int>(std::min<long long>(left, 10)));
    }
    if (closes >= 0)
        close(closes);
    return err;
}

// A relay file of this user's that others may open (the shell's `>` makes
// them so under the usual umask, and an earlier run may have left one), or
// that has other names: another user may hold a descriptor of it already,
// and with it the lock below, and the shell's `>` would empty the file
// under every name. It is replaced by a fresh private file under the same
// name, so that such a descriptor refers to a file nobody reads any more,
// and the other names keep their text. Answers the new file's descriptor,
// or the negated errno.
int replaceWithPrivateFile(const FirmwareFile& file)
{
    char fresh[64];
    std::snprintf(fresh, sizeof fresh, "%s.XXXXXX", file.relayPath);
    const int fd = mkostemp(fresh, O_CLOEXEC);  // mode 0600
    if (fd < 0)
        return -errno;
    if (rename(fresh, file.relayPath) < 0) {
        const int err = errno;
        unlink(fresh);
        close(fd);
        return -err;
    }
    return fd;
}

// True while fd is the file that path names.
bool isNamedBy(int fd, const char* path)
{
    struct stat held, named;
    return fstat(fd, &held) == 0 && lstat(path, &named) == 0 && held.st_dev == named.st_dev &&
           held.st_ino == named.st_ino;
}

// The relay files have fixed names in a directory that every user may write.
// Before the shell writes one, it must be a regular file of this process's
// user with no other name: a planted symbolic link would have the shell
// overwrite the file it points to, and another user's file would hold that
// user's stale text. Once ours, nobody else can replace it in the sticky
// /tmp. A missing file is created here, never through a link, and for this
// user alone; one of this user's that others may open, or with other names,
// is replaced by a private one (replaceWithPrivateFile).
//
// The shell's redirection empties the file and the command refills it, so
// the descriptor answered holds an exclusive lock on the file, taken before
// the command runs and kept until the caller has read the text
// (closeFirmwareText): other processes' reads of the same sysfs file wait
// meanwhile (lockRelayFile), instead of emptying the file under this one. A
// file that another process of this user replaced or removed while this one
// waited for its lock is claimed again, by name. Once locked, the file is
// emptied here: a command that writes nothing (one that cannot even be
// started, or whose shell cannot open the file) leaves no text of an
// earlier read behind.
// Answers the descriptor, open for reading and writing, or the negated
// errno once the file's message is printed.
int claimRelayFile(const FirmwareFile& file)
{
    for (;;) {
        int fd = open(file.relayPath, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno == EEXIST)
            fd = open(file.relayPath, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        int err = fd < 0 ? errno : 0;
        // A symbolic link, a directory, a socket (or a device without its
        // driver, ENXIO too) cannot even be opened as a relay file.
        bool refused = err == ELOOP || err == EISDIR || err == ENXIO;
        if (err == EISDIR || err == ENXIO)
            err = EPERM;  // refused as not a regular file, as a pipe there is
        struct stat info;
        if (fd >= 0 && fstat(fd, &info) < 0) {
            err = errno;
        } else if (fd >= 0 && (!S_ISREG(info.st_mode) || info.st_uid != geteuid())) {
            refused = true;
            err = EPERM;
        } else if (fd >= 0 && ((info.st_mode & 077) != 0 || info.st_nlink != 1)) {
            close(fd);
            fd = replaceWithPrivateFile(file);
            if (fd < 0)
                err = -fd;
        }
        if (err == 0)
            err = lockRelayFile(fd, file.relayPath);
        if (err == 0 && isNamedBy(fd, file.relayPath)) {
            if (ftruncate(fd, 0) == 0)
                return fd;
            err = errno;
        }
        if (err == 0) {
            close(fd);
            continue;
        }
        const std::int32_t answer = reportOpenError(file, err);
        if (err == EWOULDBLOCK)
            explainLockHolder(file, fd);
        else
            explainRelayFile(file, refused);
        if (fd >= 0)
            close(fd);
        return answer;
    }
}

// Ends the lock of a relay file explicitly: a process forked by another
// thread meanwhile holds a copy of the descriptor, and with it the lock, for
// as long as it lives. (A sysfs descriptor holds no lock; unlocking it does
// nothing.)
void closeFirmwareText(int fd)
{
    flock(fd, LOCK_UN);
    close(fd);
}

// What openFirmwareText answers when the privileged command failed (its
// line printed): the caller answers as for a failed read. No errno is this
// far from 0.
constexpr int kCommandFailed = std::numeric_limits<int>::min();

// Opens the text of a firmware file for reading: the sysfs file itself with
// directFlags, or the locked relay file after a privileged copy into it.
// Answers the descriptor, the negated errno once the file's message is
// printed, or kCommandFailed.
int openFirmwareText(const FirmwareFile& file, int directFlags)
{
    if (!countsAsRoot()) {
        const int relay = claimRelayFile(file);
        if (relay >= 0 && !runPrivilegedFor(file.readCommand, "reading", file)) {
            closeFirmwareText(relay);
            return kCommandFailed;
        }
        return relay;
    }
    const int fd = open(file.sysfsPath, directFlags | O_CLOEXEC);
    if (fd < 0)
        return reportOpenError(file, errno);
    return fd;
}

std::int32_t readFirmwareText(const FirmwareFile& file, int directFlags, char* buffer)
{
    const int fd = openFirmwareText(file, directFlags);
    if (fd == kCommandFailed)
        return -1;
    if (fd < 0)
        return fd;
    const ssize_t got = read(fd, buffer, kFwReadSize);
    closeFirmwareText(fd);
    return static_cast<std::int32_t>(got);
}

bool appendText(char* cmd, std::size_t& used, const char* text)
{
    const std::size_t length = std::strlen(text);
    if (used + length >= kCommandSize)
        return false;
    std::memcpy(cmd + used, text, length + 1);
    used += length;
    return true;
}

// Letters, digits and "/._-" mean nothing to a shell or to printf, inside
// double quotes inside single quotes; only a leading "-" would be taken for
// one of printf's options.
bool passesAsItself(unsigned char byte, bool first)
{
    return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
           (byte >= '0' && byte <= '9') || byte == '/' || byte == '.' || byte == '_' ||
           (byte == '-' && !first);
}

// Composes the command that has root write `value` (and the file's
// writtenAfter) into the file. Every other byte of the value goes into the
// command as an octal escape ("\040" for a space) that only printf decodes:
// no quote, $, ;, space or line feed of the value is ever seen by a shell,
// so all of it is data. Answers false when the command would not fit in
// kCommandSize bytes.
bool composeWriteCommand(char (&cmd)[kCommandSize], const char* value, const FirmwareFile& file)
{
    std::size_t used = 0;
    cmd[0] = '\0';
    if (!appendText(cmd, used, "su root -c 'printf \""))
        return false;
    for (const unsigned char* byte = reinterpret_cast<const unsigned char*>(value); *byte; ++byte) {
        char escape[5] = {static_cast<char>(*byte), '\0'};
        if (!passesAsItself(*byte, byte == reinterpret_cast<const unsigned char*>(value)))
            std::snprintf(escape, sizeof escape, "\\%03o", *byte);
        if (!appendText(cmd, used, escape))
            return false;
    }
    return appendText(cmd, used, file.writtenAfter) && appendText(cmd, used, "\" > ") &&
           appendText(cmd, used, file.sysfsPath) && appendText(cmd, used, "'");
}

// A privileged write that failed answers -1, as a failed write does under
// direct access.
std::int32_t writeFirmwareText(const FirmwareFile& file, const char* value)
{
    const std::size_t length = std::strlen(value);
    if (countsAsRoot()) {
        const int fd = open(file.sysfsPath, O_RDWR | O_CLOEXEC);
        if (fd < 0)
            return reportOpenError(file, errno);
        const ssize_t written = write(fd, value, length);
        close(fd);
        return static_cast<std::int32_t>(written);
    }
    char cmd[kCommandSize];
    if (!composeWriteCommand(cmd, value, file)) {
        std::printf("CA7 : Error setting %s: %zu bytes are too long for the privileged command, "
                    "use a shorter one, err=-%d\n",
                    file.name, length, E2BIG);
        std::fflush(stdout);
        return -E2BIG;
    }
    if (!runPrivilegedFor(cmd, "setting", file))
        return -1;
    return static_cast<std::int32_t>(length);
}

// 0 whatever came of the request, as under direct access, where a failed
// write goes unseen; a privileged command that failed gets its line.
std::int32_t requestFirmwareState(const char* word, const char* privilegedCommand, const char* doing)
{
    if (!countsAsRoot()) {
        runPrivilegedFor(privilegedCommand, doing, kStateFile);
        return 0;
    }
    const int fd = open(kStateFile.sysfsPath, O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return reportOpenError(kStateFile, errno);
    // The kernel takes the bare word, without a zero or a line feed.
    const ssize_t ignored = write(fd, word, std::strlen(word));
    (void)ignored;
    close(fd);
    return 0;
}

}  // namespace

std::int32_t RTSCoproHelper::Init(std::string fwPath, std::string fwName)
{
    (void)fwPath;
    (void)fwName;
    return Copro_isFwRunning() != 0 ? 1 : 0;
}

std::int32_t RTSCoproHelper::Copro_isFwRunning()
{
    std::int32_t result = 0;
    const int fd = openFirmwareText(kStateFile, O_RDONLY);
    if (fd == kCommandFailed)
        return 0;
    if (fd < 0)
        return fd;
    char bufRead[kFwReadSize];
    std::memset(bufRead, 0, sizeof bufRead);
    ssize_t got = read(fd, bufRead, sizeof bufRead - 1);  // stays zero-terminated
    if (got < 0)
        got = 0;
    if (got > 6 && std::strstr(bufRead, "running") != nullptr)
        result = 1;
    closeFirmwareText(fd);
    return result;
}

std::int32_t RTSCoproHelper::Copro_stopFw()
{
    return requestFirmwareState("stop", kStopCommand, "sending stop to");
}

std::int32_t RTSCoproHelper::Copro_startFw()
{
    return requestFirmwareState("start", kStartCommand, "sending start to");
}

std::int32_t RTSCoproHelper::Copro_getFwPath(char* pathStr)
{
    return readFirmwareText(kSearchPathFile, O_RDONLY, pathStr);
}

std::int32_t RTSCoproHelper::Copro_setFwPath(char* pathStr)
{
    return writeFirmwareText(kSearchPathFile, pathStr);
}

// Opened for reading and writing although only read: a caller that may not
// change the firmware name gets the open's error.
std::int32_t RTSCoproHelper::Copro_getFwName(char* pathStr)
{
    return readFirmwareText(kNameFile, O_RDWR, pathStr);
}

std::int32_t RTSCoproHelper::Copro_setFwName(char* nameStr)
{
    return writeFirmwareText(kNameFile, nameStr);
}
