// What the relay files of RTSCoproHelper's privileged reads withstand, in
// the /tmp that every user of a board shares: links and pipes planted at
// their names, another user's files, files others may open and lock, several
// processes reading at once, a process forked during a read, a full /tmp.
// Through the shared object users link, on plain files of the tests' own at
// the sysfs paths (firmware::Board, in tests/support/firmware_fixture.h),
// every read through the real su. What each operation answers is in
// test_firmware_control.cpp.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "RTSCoproHelper.h"
#include "board_fixture.h"
#include "files.h"
#include "firmware_fixture.h"
#include "kernel_files.h"
#include "processes.h"
#include "waiting.h"

namespace {

using namespace board;     // the helper's private operations, captured output, mounts
using namespace firmware;  // plain files at the sysfs paths, the relay files, the operations
using namespace support;   // files, waiting, other processes
using kernel::kSearchPath;
using kernel::kState;

TEST_F(PrivilegedAccess, ReadsLeaveTheirTextInOwnRelayFiles)
{
    writeFile(kState, "running\n");
    writeFile(kSearchPath, "/opt/fw\n");
    char buf[80];
    EXPECT_EQ(1, helper.Copro_isFwRunning());
    EXPECT_EQ(8, getFwPath(helper, buf));
    EXPECT_EQ(13, getFwName(helper, buf));
    EXPECT_EQ("copro-fw.elf\n", std::string(buf, 13));
    for (const std::string& relay : {kStateRelay, kPathRelay, kFirmwareRelay}) {
        SCOPED_TRACE(relay);
        struct stat info;
        ASSERT_EQ(0, lstat(relay.c_str(), &info));
        EXPECT_TRUE(S_ISREG(info.st_mode));
        EXPECT_EQ(geteuid(), info.st_uid);
        EXPECT_EQ(0600u, info.st_mode & 07777);
    }
    EXPECT_EQ("/opt/fw\n", readFile(kPathRelay));
}

// The line that follows the refusal of a relay file of this user's own.
std::string ownRelayFileLine(const std::string& relay, const std::string& what)
{
    return "CA7 : " + relay + " " + what + ": remove it, and the next read makes one for this user alone\n";
}

// A listening socket's name in the file system (which no open can open).
int bindSocket(const std::string& path)
{
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    const int bound = fd < 0 ? -1 : bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    if (fd >= 0)
        close(fd);
    return bound;
}

// A symbolic link planted at a relay file would have the shell's
// redirection, made with the caller's rights, overwrite the file it points
// to. Such a relay is refused before any command runs: the victim keeps its
// text. A pipe, a directory or a socket is refused as not a regular file.
TEST_F(PrivilegedAccess, PlantedLinkAtARelayFileIsRefused)
{
    struct Plant {
        const char* kind;
        int err;
        const char* explained;
        std::function<int(const std::string& victim, const std::string& relay)> make;
    };
    const Plant plants[] = {
        {"symbolic link", ELOOP, "is a symbolic link",
         [](auto& v, auto& r) { return symlink(v.c_str(), r.c_str()); }},
        {"pipe", EPERM, "is not a regular file", [](auto&, auto& r) { return mkfifo(r.c_str(), 0600); }},
        {"directory", EPERM, "is not a regular file", [](auto&, auto& r) { return mkdir(r.c_str(), 0700); }},
        {"socket", EPERM, "is not a regular file", [](auto&, auto& r) { return bindSocket(r); }},
    };
    const std::string victim = "/tmp/precious";
    for (const Operation* read : relayReads()) {
        for (const Plant& plant : plants) {
            SCOPED_TRACE(std::string(read->name) + " through a " + plant.kind);
            writeFile(victim, "precious\n", 0600);
            removeFile(*read->relay);
            ASSERT_EQ(0, plant.make(victim, *read->relay));
            const Outcome outcome = capture([&] { return read->call(helper); });
            EXPECT_EQ(-plant.err, outcome.answer);
            EXPECT_EQ(openError(read->message, plant.err) + ownRelayFileLine(*read->relay, plant.explained),
                      outcome.printed);
            EXPECT_EQ("precious\n", readFile(victim));
            removeFile(*read->relay);
        }
    }
    // A dangling link is not followed to create its target either; Init,
    // unable to read the state, counts the firmware as running.
    ASSERT_EQ(0, symlink("/tmp/created-through-link", kStateRelay.c_str()));
    EXPECT_EQ(-ELOOP, capture([&] { return helper.Copro_isFwRunning(); }).answer);
    const Outcome init = capture([&] { return helper.Init("", ""); });
    EXPECT_EQ(1, init.answer);
    EXPECT_EQ(openError(kStateError, ELOOP) + ownRelayFileLine(kStateRelay, "is a symbolic link"),
              init.printed);
    EXPECT_FALSE(exists("/tmp/created-through-link"));
}

// Another user's relay file holds that user's text, not the current state.
// Nobody else can remove it from the sticky /tmp, so the refusal names its
// owner and the way out.
TEST_F(PrivilegedAccess, RelayFileOfAnotherUserIsRefusedNamingItsOwner)
{
    struct Owner {
        uid_t uid;
        std::string shown;
    };
    std::vector<Owner> owners;
    if (const passwd* nobody = getpwnam("nobody"))
        owners.push_back({nobody->pw_uid, "user nobody"});
    uid_t unnamed = 4242;
    while (getpwuid(unnamed))
        ++unnamed;
    owners.push_back({unnamed, "user id " + std::to_string(unnamed)});
    writeFile(kState, "offline\n");
    for (const Owner& owner : owners) {
        for (const Operation* read : relayReads()) {
            const std::string& relay = *read->relay;
            SCOPED_TRACE(std::string(read->name) + " with a relay file of " + owner.shown);
            removeFile(relay);
            writeFile(relay, "running\n", 0644);
            if (chown(relay.c_str(), owner.uid, owner.uid) != 0)
                GTEST_SKIP() << "no other user id is mapped in this user namespace (chown: "
                             << std::strerror(errno) << "); run as root for this case";
            const Outcome outcome = capture([&] { return read->call(helper); });
            EXPECT_EQ(-EPERM, outcome.answer);
            EXPECT_EQ(openError(read->message, EPERM) + "CA7 : " + relay + " belongs to " + owner.shown +
                          ", not to this process's user: remove it as root or as that user\n",
                      outcome.printed);
            EXPECT_EQ("running\n", readFile(relay));  // no command wrote it
        }
    }
    // A link that another user planted is refused as a link, and named too.
    removeFile(kStateRelay);
    ASSERT_EQ(0, symlink("/tmp/elsewhere", kStateRelay.c_str()));
    ASSERT_EQ(0, lchown(kStateRelay.c_str(), owners.back().uid, owners.back().uid));
    EXPECT_EQ(openError(kStateError, ELOOP) + "CA7 : " + kStateRelay + " belongs to " +
                  owners.back().shown + ", not to this process's user: remove it as root or as that user\n",
              capture([&] { return helper.Copro_isFwRunning(); }).printed);
}

// Runs call in a child (Child), so that a wait on a lock shows as
// a failure instead of holding up the whole suite: the answer and what it
// printed, or nothing when the child failed or had not ended in a minute.
template <typename Call>
std::optional<Outcome> outcomeInChild(Call&& call)
{
    Child child([&] {
        const Outcome outcome = capture(call);
        return std::to_string(outcome.answer) + "\n" + outcome.printed;
    });
    const std::optional<std::string> report = child.report();
    if (!report)
        return std::nullopt;
    const std::size_t lineEnd = report->find('\n');
    return Outcome{std::stoi(report->substr(0, lineEnd)), report->substr(lineEnd + 1)};
}

// What a second user of the board meets where this user's private relay
// file is: its open refused with EACCES, then the owner's name. No command
// runs.
TEST_F(PrivilegedAccess, SecondUserMeetsAccessRefusedAtTheFirstUsersRelayFile)
{
    const passwd* nobody = getpwnam("nobody");
    if (!nobody)
        GTEST_SKIP() << "no user nobody to be the second user";
    const passwd* self = getpwuid(geteuid());
    ASSERT_NE(nullptr, self);
    const std::string owner = self->pw_name;
    writeFile(kState, "running\n");
    for (const Operation* read : relayReads()) {
        SCOPED_TRACE(read->name);
        ASSERT_GT(read->call(helper), 0);  // this user's private relay file, as reads leave it
        const std::optional<Outcome> second = outcomeInChild([&] {
            if (setgroups(0, nullptr) != 0 || setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0)
                return -9999;
            return read->call(helper);
        });
        ASSERT_TRUE(second);
        EXPECT_EQ(-EACCES, second->answer);
        EXPECT_EQ(openError(read->message, EACCES) + "CA7 : " + *read->relay + " belongs to user " + owner +
                      ", not to this process's user: remove it as root or as that user\n",
                  second->printed);
    }
}

// A relay file of this user's that others may open (left by a shell's
// redirection, mode 0644, or an earlier version) serves as a fresh private
// one would, without a word: it is replaced by a private file, so that
// another user who opened it before and holds its lock keeps no read of
// this user waiting.
TEST_F(PrivilegedAccess, OwnRelayFileThatOthersMayOpenIsReplacedByAPrivateOneAndServes)
{
    const passwd* nobody = getpwnam("nobody");
    if (!nobody)
        GTEST_SKIP() << "no user nobody to hold the lock";
    writeFile(kState, "running\n");
    writeFile(kSearchPath, "/opt/firmware\n");
    for (const Operation* read : relayReads()) {
        const std::string& relay = *read->relay;
        removeFile(relay);
        const std::int32_t fresh = read->call(helper);
        const std::optional<std::string> freshText = readFile(relay);
        for (const mode_t mode : {0644, 0640, 0602, 0666}) {
            char shown[8];
            std::snprintf(shown, sizeof shown, "%04o", static_cast<unsigned>(mode));
            SCOPED_TRACE(std::string(read->name) + " with a relay file of mode " + shown);
            removeFile(relay);
            writeFile(relay, "stale\n", mode);
            if (mode & 070) {  // open to its group: nobody's
                ASSERT_EQ(0, chown(relay.c_str(), geteuid(), nobody->pw_gid));
            }
            struct stat before;
            ASSERT_EQ(0, lstat(relay.c_str(), &before));
            std::optional<Outcome> outcome;
            {
                const LockHeldAs holder(*nobody, relay);
                if (!holder.held())
                    GTEST_SKIP() << "user nobody could not open and lock the relay file here";
                outcome = outcomeInChild([&] { return read->call(helper); });
            }
            ASSERT_TRUE(outcome) << "the read waited for the lock another user holds";
            EXPECT_EQ(fresh, outcome->answer);
            EXPECT_EQ("", outcome->printed);
            EXPECT_EQ(freshText, readFile(relay));
            struct stat after;
            ASSERT_EQ(0, lstat(relay.c_str(), &after));
            EXPECT_EQ(0600u, after.st_mode & 07777);
            EXPECT_EQ(geteuid(), after.st_uid);
            EXPECT_NE(before.st_ino, after.st_ino) << "the file others opened still serves";
        }
    }
    writeFile(kState, "offline\n");
    writeFile(kStateRelay, "running\n", 0644);
    const Outcome init = capture([&] { return helper.Init("", ""); });
    EXPECT_EQ(0, init.answer);
    EXPECT_EQ("", init.printed);
}

// A relay file of this user's with other names (a hard link another user
// made, where the kernel lets users link files they do not own): the
// shell's redirection would empty it under every name. It is replaced by a
// private file under the relay name, without a word: the other name keeps
// its text, and the link stands in the way of no later read.
TEST_F(PrivilegedAccess, OwnRelayFileWithOtherNamesIsReplacedAndTheOtherNameKeepsItsText)
{
    writeFile(kState, "running\n");
    writeFile(kSearchPath, "/opt/firmware\n");
    const std::string otherName = "/tmp/other-name";
    for (const Operation* read : relayReads()) {
        const std::string& relay = *read->relay;
        SCOPED_TRACE(std::string(read->name) + " with a hard link to its relay file");
        removeFile(relay);
        const std::int32_t fresh = read->call(helper);
        removeFile(otherName);
        writeFile(relay, "kept\n", 0600);
        ASSERT_EQ(0, link(relay.c_str(), otherName.c_str()));
        for (int again = 0; again < 2; ++again) {
            const Outcome outcome = capture([&] { return read->call(helper); });
            EXPECT_EQ(fresh, outcome.answer);
            EXPECT_EQ("", outcome.printed);
        }
        EXPECT_EQ("kept\n", readFile(otherName));
        struct stat info;
        ASSERT_EQ(0, lstat(relay.c_str(), &info));
        EXPECT_EQ(1u, info.st_nlink);
        EXPECT_EQ(0600u, info.st_mode & 07777);
    }
    removeFile(otherName);
}

// Several processes of one user read at once, each through the one relay
// file of the sysfs file: every answer is its own command's text. (No hang
// guard of its own: on the emulated board the 1 200 reads through su take
// minutes.)
TEST_F(PrivilegedAccess, ConcurrentReadsOfSeveralProcessesGetTheirOwnText)
{
    writeFile(kState, "running\n");
    writeFile(kSearchPath, "/opt/firmware\n");
    struct Case {
        const char* what;
        int reads;  // by each process
        std::function<bool(RTSCoproHelper&)> right;
    };
    const Case cases[] = {
        {"Copro_isFwRunning", 200, [](RTSCoproHelper& h) { return h.Copro_isFwRunning() == 1; }},
        {"Copro_getFwPath", 50,
         [](RTSCoproHelper& h) {
             char buf[80];
             return getFwPath(h, buf) == 14 && std::string(buf, 14) == "/opt/firmware\n";
         }},
        {"Copro_getFwName", 50,
         [](RTSCoproHelper& h) {
             char buf[80];
             return getFwName(h, buf) == 13 && std::string(buf, 13) == "copro-fw.elf\n";
         }},
    };
    constexpr int kProcesses = 4;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::fflush(stdout);
        std::vector<pid_t> readers;
        for (int i = 0; i < kProcesses; ++i) {
            const pid_t child = fork();
            ASSERT_GE(child, 0) << std::strerror(errno);
            if (child == 0) {
                RTSCoproHelper own;
                int wrong = 0;
                for (int read = 0; read < c.reads; ++read)
                    wrong += c.right(own) ? 0 : 1;
                std::fflush(stdout);
                _exit(std::min(wrong, 250));
            }
            readers.push_back(child);
        }
        int wrong = 0;
        for (pid_t reader : readers) {
            int status = 0;
            ASSERT_EQ(reader, waitpid(reader, &status, 0));
            ASSERT_TRUE(WIFEXITED(status));
            wrong += WEXITSTATUS(status);
        }
        EXPECT_EQ(0, wrong) << "of " << kProcesses * c.reads << " reads";
    }
}

// A process forked while a read is in flight (by another thread of the
// application) inherits the locked relay descriptor. The lock must end with
// the read all the same, or every later read would wait for that child. A
// pipe in place of the state file holds the read's command until the child
// is there.
TEST_F(PrivilegedAccess, ChildForkedDuringAReadDoesNotKeepTheLock)
{
    removeFile(kState);
    ASSERT_EQ(0, mkfifo(kState.c_str(), 0644));
    std::int32_t answer = -9999;
    std::thread reader([&] { answer = helper.Copro_isFwRunning(); });

    // By the reader, once its relay file is there.
    const bool locked = eventually([] { return lockedElsewhere(kStateRelay); });
    int release[2];
    ASSERT_EQ(0, pipe(release));
    const pid_t child = locked ? fork() : -1;
    if (child == 0) {
        close(release[1]);
        char byte;
        (void)!read(release[0], &byte, 1);  // holds what it inherited until told
        _exit(0);
    }
    // Lets the reader's command finish, once its cat has the pipe open
    // (after su has started it).
    int writer = -1;
    eventually(
        [&] { return (writer = open(kState.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; },
        std::chrono::seconds(30));
    ASSERT_GE(writer, 0) << "the read's command never opened the state file: " << std::strerror(errno);
    ASSERT_EQ(8, write(writer, "running\n", 8));
    close(writer);
    reader.join();
    ASSERT_TRUE(locked) << "the read never held its relay file's lock";
    ASSERT_GT(child, 0) << std::strerror(errno);
    EXPECT_EQ(1, answer);

    ASSERT_TRUE(exists(kStateRelay));
    EXPECT_FALSE(lockedElsewhere(kStateRelay)) << "the child still holds the lock";
    close(release[0]);
    close(release[1]);  // the child reads the end of the pipe and leaves
    int status = 0;
    EXPECT_EQ(child, waitpid(child, &status, 0));
}

// A process stopped (Ctrl-Z, a debugger) while its read holds the relay
// file's lock keeps it as long as it stays stopped. Another process's read
// of the same file waits a bounded time for it, then gives up naming the
// holder and what to do; once the holder is gone, reads serve again.
TEST_F(PrivilegedAccess, ReadGivesUpOnTheLockOfAStoppedReadNamingItsProcess)
{
    writeFile(kState, "running\n");
    ASSERT_EQ(1, helper.Copro_isFwRunning());  // a relay file of this user's, as reads leave it
    int locked = -1;
    pid_t stopped = forkWithPipe(locked, [](int out) {
        const int fd = open(kStateRelay.c_str(), O_RDONLY | O_CLOEXEC);
        const char held = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 ? 'y' : 'n';
        (void)!write(out, &held, 1);
        raise(SIGSTOP);
        pause();
    });
    ASSERT_GT(stopped, 0) << std::strerror(errno);
    char held = 'n';
    (void)!read(locked, &held, 1);
    close(locked);
    ASSERT_EQ('y', held);

    const std::optional<Outcome> outcome = outcomeInChild([&] { return helper.Copro_isFwRunning(); });
    const pid_t holder = stopped;
    killChild(stopped);
    ASSERT_TRUE(outcome) << "the read kept waiting for the stopped process's lock";
    EXPECT_EQ(-EWOULDBLOCK, outcome->answer);
    EXPECT_EQ(openError(kStateError, EWOULDBLOCK) + "CA7 : " + kStateRelay + " has been locked by process " +
                  std::to_string(holder) +
                  " for 15 s, and its privileged read does not end: resume that process if it is "
                  "stopped, or end it\n",
              outcome->printed);
    EXPECT_EQ(1, helper.Copro_isFwRunning());
}

// Whether posix_spawn answers an exec that fails itself, as Linux's does.
bool spawnReportsExecFailure()
{
    char path[] = "/nonexistent/program";
    char* const argv[] = {path, nullptr};
    pid_t child;
    if (posix_spawn(&child, path, nullptr, nullptr, argv, environ) != 0)
        return true;
    int status;
    waitpid(child, &status, 0);
    return false;
}

// A read whose command cannot write the relay file answers from no text,
// never from the text an earlier read left there: with no shell to start
// (as at the process limit) it says so and answers as a failed read does;
// with a read-only /tmp the relay file cannot be emptied, and the read
// fails as its open does.
TEST_F(PrivilegedAccess, ReadWhoseCommandWritesNothingAnswersNoEarlierText)
{
    writeFile(kSearchPath, "/opt/fw\n");
    auto leaveEarlierText = [&] {
        writeFile(kState, "running\n");
        for (const Operation* read : relayReads())
            ASSERT_GT(read->call(helper), 0) << read->name;
        writeFile(kState, "offline\n");
    };
    {
        leaveEarlierText();
        writeFile("/tmp/not-a-shell", "", 0644);
        MountOver noShell("/tmp/not-a-shell", "/bin/sh");
        ASSERT_TRUE(noShell.ok()) << noShell.error();
        // A user-mode emulator runs a spawned child as a fork: the exec's
        // failure comes as the child's status 127, not as the spawn's.
        const int failure = spawnReportsExecFailure() ? -EACCES : 127;
        for (const Operation* read : relayReads()) {
            SCOPED_TRACE("with no shell to start");
            expectFailedCommand(helper, *read, failure);
        }
        EXPECT_EQ(0, helper.Init("", ""));
    }
    {
        leaveEarlierText();
        MountOver readOnlyTmp("/tmp", "/tmp");
        readOnlyTmp.remountReadOnly();
        ASSERT_TRUE(readOnlyTmp.ok()) << readOnlyTmp.error();
        for (const Operation* read : relayReads()) {
            SCOPED_TRACE(std::string(read->name) + " with a read-only /tmp");
            const Outcome outcome = capture([&] { return read->call(helper); });
            EXPECT_EQ(-EROFS, outcome.answer);
            EXPECT_EQ(openError(read->message, EROFS), outcome.printed);
        }
    }
    EXPECT_EQ(0, helper.Copro_isFwRunning());
}

// A full /tmp: a tiny tmpfs over the board's /tmp, filled up. Without room
// for a new relay file the read fails with its message and ENOSPC, and runs
// no command; with the relay file there but no room for its text the
// command's own error goes to standard error and the text read is empty.
// Once there is room again, everything works as before.
TEST_F(PrivilegedAccess, FullTmpGivesItsErrorAndNothingElseChanges)
{
    writeFile(kState, "running\n");
    MountOver smallTmp("none", "/tmp", "tmpfs", 0, "size=64k,nr_inodes=8,mode=1777");
    if (!smallTmp.ok())
        GTEST_SKIP() << smallTmp.error();
    std::vector<std::string> fillers;
    for (int i = 0; i < 16; ++i) {
        const std::string name = "/tmp/filler" + std::to_string(i);
        const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (fd < 0)
            break;
        close(fd);
        fillers.push_back(name);
    }
    ASSERT_LT(fillers.size(), 16u) << "the small /tmp did not run out of files";

    for (const Operation* read : relayReads()) {
        SCOPED_TRACE(read->name);
        const Outcome outcome = capture([&] { return read->call(helper); });
        EXPECT_EQ(-ENOSPC, outcome.answer);
        EXPECT_EQ(openError(read->message, ENOSPC), outcome.printed);
    }
    EXPECT_EQ("running\n", readFile(kState));

    // Room for the relay file, none for its text.
    for (int freed = 0; freed < 2; ++freed) {
        removeFile(fillers.back());
        fillers.pop_back();
    }
    {
        const int fd = open(kStateRelay.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(fd, 0);
        close(fd);
        const int filler = open("/tmp/filler-data", O_WRONLY | O_CREAT, 0600);
        ASSERT_GE(filler, 0);
        const std::string block(4096, 'x');
        while (write(filler, block.data(), block.size()) > 0) {
        }
        close(filler);
    }
    // The shell empties the relay file and cat cannot fill it: the command's
    // failure goes unnoticed, as every failed privileged command does.
    EXPECT_EQ(0, capture([&] { return helper.Copro_isFwRunning(); }).answer);
    removeFile("/tmp/filler-data");
    for (const std::string& filler : fillers)
        removeFile(filler);
    EXPECT_EQ(1, helper.Copro_isFwRunning());
    char buf[80];
    EXPECT_EQ(13, getFwName(helper, buf));
}

}  // namespace
