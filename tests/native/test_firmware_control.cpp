// What each firmware operation of RTSCoproHelper answers, through the shared
// object users link, under direct and privileged access.
//
// Most cases are about the files the module meets, whatever they hold:
// plain files of their choosing at the sysfs paths (firmware::Board, in
// tests/support/firmware_fixture.h). The OnTheKernel cases drive the
// board's kernel itself: the emulated board's real remoteproc core with the
// test kernel module (tests/armhf-system/board-tests.sh, as root and as the
// board's normal user), or the stand-in board's kernel, which answers the
// same. What the relay files of privileged reads withstand is in
// test_relay_files.cpp.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "RTSCoproHelper.h"
#include "board_fixture.h"
#include "files.h"
#include "firmware_fixture.h"
#include "kernel_case.h"
#include "kernel_files.h"
#include "waiting.h"

namespace {

using namespace board;     // the helper's private operations, captured output, mounts
using namespace firmware;  // plain files at the sysfs paths, the accesses, the operations
using namespace support;   // files
using kernel::kFirmware;
using kernel::kSearchPath;
using kernel::kState;

// The two files whose text the helper reads and sets: its operations on
// each, the name its messages give the file, what the privileged command
// writes after the string (a line feed for the name, which the kernel ends
// there; none for the search path, which the kernel keeps as written), and
// the room the privileged command line leaves for the string.
struct TextFile {
    const std::string& file;
    std::int32_t (*get)(RTSCoproHelper&, char*);
    std::int32_t (*set)(RTSCoproHelper&, const std::string&);
    const char* shown;
    const char* privilegedEnd;
    std::size_t room;
};

const TextFile kTextFiles[] = {
    {kSearchPath, getFwPath, setFwPath, "firmware_class/parameters/path", "", 956},
    {kFirmware, getFwName, setFwName, "remoteproc0/firmware", "\n", 952},
};

// ---- The root check ----

TEST_F(Board, PrivilegedAccessOnlyWhenUserIsSetAndDoesNotBeginWithRoot)
{
    const std::string noSu = whyNoSu();
    if (!noSu.empty())
        GTEST_SKIP() << noSu;
    struct Case {
        const char* user;  // null: unset
        bool privileged;
    };
    const Case cases[] = {{nullptr, false}, {"root", false}, {"rootless", false},
                          {"", true},       {"roo", true},   {"someone", true},
                          {"Root", true},   {"xroot", true}};
    writeFile(kState, "running\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.user ? std::string("USER=\"") + c.user + "\"" : "USER unset");
        removeFile(kStateRelay);
        if (c.user)
            setenv("USER", c.user, 1);
        else
            unsetenv("USER");
        EXPECT_EQ(1, helper.Copro_isFwRunning());
        // Only a privileged read goes through the relay file.
        EXPECT_EQ(c.privileged, exists(kStateRelay));
    }
}

// ---- Behaviour shared by both kinds of access ----

class BothAccesses : public Board, public EachAccess {
protected:
    std::string whyNotThisCase() const override { return privileged() ? whyNoSu() : ""; }
    Access access() const override { return GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(Access, BothAccesses, testing::Values(Access::Direct, Access::Privileged),
                         accessName);

TEST_P(BothAccesses, IsFwRunningFindsRunningInTheFirst79BytesOfTheStateText)
{
    struct Case {
        std::string text;
        std::int32_t running;
    };
    const Case cases[] = {
        {"running\n", 1},
        {"running", 1},  // 7 bytes: searched
        {"offline\n", 0},
        {"crashed\n", 0},
        {"", 0},
        {"runnin", 0},  // 6 bytes: no search
        {"suspended, was running\n", 1},
        {std::string(72, 'x') + "running", 1},   // ends at byte 79
        {std::string(73, 'x') + "running", 0},   // its last letter is byte 80
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("state text \"" + c.text + "\"");
        writeFile(kState, c.text);
        EXPECT_EQ(c.running, helper.Copro_isFwRunning());
        EXPECT_EQ(c.running, helper.Init("any/path", "any.elf"));
    }
}

// A pipe in place of the state file shows the exact bytes of each request:
// the bare word written directly, the privileged command's echo adds a line
// feed.
TEST_P(BothAccesses, StartAndStopWriteTheBareWord)
{
    removeFile(kState);
    ASSERT_EQ(0, mkfifo(kState.c_str(), 0644));
    const int reader = open(kState.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    const std::string end = privileged() ? "\n" : "";
    char got[32];

    EXPECT_EQ(0, helper.Copro_startFw());
    ssize_t n = read(reader, got, sizeof got);
    EXPECT_EQ("start" + end, std::string(got, n > 0 ? n : 0));
    EXPECT_EQ(0, helper.Copro_stopFw());
    n = read(reader, got, sizeof got);
    EXPECT_EQ("stop" + end, std::string(got, n > 0 ? n : 0));
    close(reader);
}

TEST_P(BothAccesses, GetFwPathAndNamePlaceAtMost80BytesUnterminated)
{
    for (const TextFile& t : kTextFiles) {
        SCOPED_TRACE(t.file);
        const std::string longText(99, 'p');
        writeFile(t.file, longText + "\n");
        char buf[100];
        std::memset(buf, '#', sizeof buf);
        EXPECT_EQ(80, t.get(helper, buf));
        EXPECT_EQ(std::string(80, 'p'), std::string(buf, 80));
        EXPECT_EQ('#', buf[80]);  // nothing added after the bytes

        writeFile(t.file, "/lib/firmware/extra\n");  // 20 bytes
        EXPECT_EQ(20, t.get(helper, buf));
        EXPECT_EQ("/lib/firmware/extra\n", std::string(buf, 20));
    }
}

TEST_P(BothAccesses, SetFwPathAndNameWriteTheString)
{
    for (const TextFile& t : kTextFiles) {
        SCOPED_TRACE(t.file);
        writeFile(t.file, "");
        EXPECT_EQ(3, t.set(helper, "abc"));
        // Direct access writes the bytes alone; the privileged command adds
        // a line feed to the name only.
        EXPECT_EQ(privileged() ? std::string("abc") + t.privilegedEnd : "abc", readFile(t.file));
    }
}

// ---- Direct access: files that cannot be opened, read or written ----

class DirectAccess : public Board {};

TEST_F(DirectAccess, MissingFileAnswersTheOpensErrnoWithItsMessage)
{
    for (const Operation& op : operations()) {
        SCOPED_TRACE(op.name);
        resetBoard();
        removeFile(op.file);
        const Outcome outcome = capture([&] { return op.call(helper); });
        EXPECT_EQ(-ENOENT, outcome.answer);
        EXPECT_EQ(openError(op.message, ENOENT), outcome.printed);
    }
    // Without a state text the firmware counts as running.
    removeFile(kState);
    const Outcome init = capture([&] { return helper.Init("", ""); });
    EXPECT_EQ(1, init.answer);
    EXPECT_EQ(openError(kStateError, ENOENT), init.printed);
}

// A directory opens for reading, but reading it fails: the state then counts
// as not running, and a path read answers -1. Opening it for writing fails.
TEST_F(DirectAccess, UnreadableFileAnswersAsAFailedRead)
{
    for (const std::string& file : {kState, kSearchPath, kFirmware}) {
        removeFile(file);
        ASSERT_EQ(0, mkdir(file.c_str(), 0755));
    }
    char buf[80];
    const Outcome state = capture([&] { return helper.Copro_isFwRunning(); });
    EXPECT_EQ(0, state.answer);
    EXPECT_EQ("", state.printed);
    EXPECT_EQ(0, helper.Init("", ""));
    EXPECT_EQ(-1, getFwPath(helper, buf));
    const Outcome name = capture([&] { return getFwName(helper, buf); });
    EXPECT_EQ(-EISDIR, name.answer);
    EXPECT_EQ(openError(kFirmwareError, EISDIR), name.printed);
    EXPECT_EQ(-EISDIR, helper.Copro_startFw());
}

// A full device in place of a file: the open succeeds and every write fails.
TEST_F(DirectAccess, FailedWriteAnswersMinusOneForSetAndZeroForStartStop)
{
    MountOver fullState("/dev/full", kState);
    MountOver fullPath("/dev/full", kSearchPath);
    ASSERT_TRUE(fullState.ok() && fullPath.ok()) << fullState.error() << fullPath.error();
    EXPECT_EQ(-1, setFwPath(helper, "/lib/firmware"));
    EXPECT_EQ(0, helper.Copro_startFw());
    EXPECT_EQ(0, helper.Copro_stopFw());
}

// Root may write any file whatever its mode. These cases run in a separate
// test process started through setpriv without the capabilities that
// override file modes (CTest's firmware_control_without_override): root
// there meets the permission bits as an ordinary user would.
class WithoutFileOverride : public Board {
protected:
    void SetUp() override
    {
        Board::SetUp();
        if (IsSkipped())
            return;
        const std::string probe = "/tmp/override-probe";
        writeFile(probe, "", 0444);
        const int fd = open(probe.c_str(), O_WRONLY);
        if (fd >= 0)
            close(fd);
        ASSERT_LT(fd, 0) << "a read-only file opened for writing: run these cases through "
                            "setpriv --bounding-set -dac_override,-dac_read_search,-fowner";
    }
};

TEST_F(WithoutFileOverride, FileReadableButNotWritableRefusesWhatOpensItForWriting)
{
    for (const std::string& file : {kState, kSearchPath, kFirmware})
        chmod(file.c_str(), 0444);
    char buf[80];
    const Outcome name = capture([&] { return getFwName(helper, buf); });
    EXPECT_EQ(-EACCES, name.answer);
    EXPECT_EQ(openError(kFirmwareError, EACCES), name.printed);

    const Outcome path = capture([&] { return getFwPath(helper, buf); });
    EXPECT_EQ(1, path.answer);  // the "\n" of an empty search path
    EXPECT_EQ("", path.printed);

    EXPECT_EQ(-EACCES, capture([&] { return setFwPath(helper, "x"); }).answer);
    EXPECT_EQ(-EACCES, capture([&] { return helper.Copro_stopFw(); }).answer);
    EXPECT_EQ(0, helper.Copro_isFwRunning());
}

// The remoteproc directory mounted read-only: what opens a file for writing
// fails with EROFS, reads go on.
TEST_F(DirectAccess, ReadOnlyMountRefusesWhatOpensItForWriting)
{
    {
        MountOver readOnly(kernel::kRemoteproc, kernel::kRemoteproc);
        readOnly.remountReadOnly();
        ASSERT_TRUE(readOnly.ok()) << readOnly.error();
        char buf[80];
        const Outcome name = capture([&] { return getFwName(helper, buf); });
        EXPECT_EQ(-EROFS, name.answer);
        EXPECT_EQ(openError(kFirmwareError, EROFS), name.printed);
        EXPECT_EQ(-EROFS, setFwName(helper, "x"));
        const Outcome start = capture([&] { return helper.Copro_startFw(); });
        EXPECT_EQ(-EROFS, start.answer);
        EXPECT_EQ(openError(kStateError, EROFS), start.printed);
        EXPECT_EQ(0, helper.Copro_isFwRunning());
    }
    EXPECT_EQ(0, helper.Copro_startFw());  // works again once writable
    EXPECT_EQ("start", readFile(kState).value_or("").substr(0, 5));
}

// ---- Privileged access ----

// A su that refuses (here its PAM configuration denies everyone, root
// too) runs nothing: each call says so in a line with su's status. A read
// answers as a failed read does, whatever text the file or an earlier read
// left; a start or stop request answers 0, a write -1.
TEST_F(PrivilegedAccess, RefusingSuIsToldAndEachCallAnswersAsItsFailure)
{
    writeFile(kState, "running\n");
    writeFile(kSearchPath, "/opt/fw\n");
    for (const Operation* read : relayReads())
        ASSERT_GT(read->call(helper), 0) << read->name << ": earlier text in its relay file";
    writeFile("/tmp/su-denies", "auth requisite pam_deny.so\n");
    MountOver denyingSu("/tmp/su-denies", "/etc/pam.d/su");
    ASSERT_TRUE(denyingSu.ok()) << denyingSu.error();
    for (const Operation& op : operations())
        expectFailedCommand(helper, op, 1);
    EXPECT_EQ(0, capture([&] { return helper.Init("", ""); }).answer);
    EXPECT_EQ("running\n", readFile(kState));
    EXPECT_EQ("/opt/fw\n", readFile(kSearchPath));
    EXPECT_EQ(kernel::kFirmwareName + "\n", readFile(kFirmware));
}

// Where the application ignores SIGCHLD the system reaps each command
// before its status can be had: the commands count as succeeded, and the
// calls answer from their text as usual.
TEST_F(PrivilegedAccess, CallsWorkWhereTheApplicationIgnoresSigchld)
{
    struct IgnoredSigchld {
        const sighandler_t was = signal(SIGCHLD, SIG_IGN);
        ~IgnoredSigchld() { signal(SIGCHLD, was); }
    } ignored;
    writeFile(kState, "running\n");
    const Outcome running = capture([&] { return helper.Copro_isFwRunning(); });
    EXPECT_EQ(1, running.answer);
    EXPECT_EQ("", running.printed);
    char buf[80];
    EXPECT_EQ(13, getFwName(helper, buf));
    EXPECT_EQ(3, setFwPath(helper, "abc"));
    EXPECT_EQ("abc", readFile(kSearchPath));
}

// The su that the module's commands find first, in their own PATH.
std::string modulesSu()
{
    for (const char* folder : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
        const std::string su = std::string(folder) + "/su";
        if (access(su.c_str(), X_OK) == 0)
            return su;
    }
    return "";
}

// What su is given, as the command line that gave it: the assignment before
// it, its words (quoted where they hold a space), and the relay file its
// output goes to. The board's own su, behind a script that records that,
// runs each command: the fixed command lines of the reads and requests
// reach it whole.
TEST_F(PrivilegedAccess, SuIsGivenTheFixedCommandLinesWhole)
{
    const std::string su = modulesSu();
    ASSERT_FALSE(su.empty()) << "no su in the commands' PATH";
    const std::string realSu = "/tmp/real-su";
    const std::string calls = "/tmp/su-calls";
    writeFile(realSu, "", 0755);
    MountOver keptSu(su, realSu);
    ASSERT_TRUE(keptSu.ok()) << keptSu.error();
    writeFile("/tmp/recording-su",
              "#!/bin/sh\n"
              "out=$(readlink /proc/$$/fd/1)\n"
              "{\n"
              "  [ \"${XTERM+set}\" ] && printf 'XTERM=%s ' \"$XTERM\"\n"
              "  printf su\n"
              "  for word; do case $word in *' '*) printf \" '%s'\" \"$word\" ;; *) printf ' %s' \"$word\" ;; esac; done\n"
              "  case $out in /tmp/*) printf ' > %s' \"$out\" ;; esac\n"
              "  echo\n"
              "} >>" + calls + "\n"
              "exec " + realSu + " \"$@\"\n",
              0755);
    MountOver recordingSu("/tmp/recording-su", su);
    ASSERT_TRUE(recordingSu.ok()) << recordingSu.error();

    writeFile(kState, "running\n");
    const struct {
        const char* operation;
        std::string commandLine;
    } cases[] = {
        {"Copro_isFwRunning",
         "XTERM=xterm su root -c 'cat /sys/class/remoteproc/remoteproc0/state' > /tmp/remoteproc0_state"},
        {"Copro_getFwPath",
         "XTERM=xterm su root -c 'cat /sys/module/firmware_class/parameters/path' > /tmp/parameters_path"},
        {"Copro_getFwName",
         "XTERM=xterm su root -c 'cat /sys/class/remoteproc/remoteproc0/firmware' > /tmp/remoteproc0_firmware"},
        {"Copro_stopFw", "su root -c 'echo stop > /sys/class/remoteproc/remoteproc0/state'"},
        {"Copro_startFw", "su root -c 'echo start > /sys/class/remoteproc/remoteproc0/state'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.operation);
        removeFile(calls);
        const Outcome outcome = capture([&] { return operation(c.operation).call(helper); });
        EXPECT_EQ(c.commandLine + "\n", readFile(calls));
        EXPECT_EQ("", outcome.printed) << "the command ran";
    }
    EXPECT_EQ("start\n", readFile(kState));
}

// Privileged access for a user whom su does not make root: one it refuses
// (CTest's firmware_control_su_refused), or a process that may not gain
// privileges, as under systemd's NoNewPrivileges=yes, where su runs
// without its own (firmware_control_no_new_privs). Run as that user, on the
// board's kernel: each call says so in a line with su's status (1 for
// either refusal), answers as its failure, and nothing reaches the kernel.
// A case on the kernel's files whose relay files go with it: on a board
// whose /tmp stays, the next user would be refused another user's.
class LeavesNoRelayFiles : public kernel::Case {
protected:
    void TearDown() override
    {
        if (IsSkipped())
            return;
        kernel::Case::TearDown();
        removeOwnRelayFiles();
    }
};

class WhenSuFails : public LeavesNoRelayFiles {
protected:
    std::string whyNotThisCase() const override
    {
        if (geteuid() == 0)
            return "for a user whom su does not make root: run it through tests/board/board-user "
                   "--refused, or under setpriv --no-new-privs";
        return "";
    }

    RTSCoproHelper helper;

private:
    SavedUser savedUser_;
};

TEST_F(WhenSuFails, EachCallSaysSoAndAnswersAsItsFailure)
{
    ASSERT_NE(0, std::system("su root -c true </dev/null >/dev/null 2>&1"))
        << "su lets this user through: run these cases as one whom it refuses";
    useAccess(Access::Privileged);
    const std::string searchPath = kernel::read(kSearchPath);
    for (const Operation& op : operations())
        expectFailedCommand(helper, op, 1);
    EXPECT_EQ("offline", kernel::state());
    EXPECT_EQ(kernel::kFirmwareName + "\n", kernel::read(kFirmware));
    EXPECT_EQ(searchPath, kernel::read(kSearchPath));
}

// Environment variables and the working directory of the process, set for
// a scope and put back as they were when it ends.
class CallersSurroundings {
public:
    CallersSurroundings(const std::vector<std::pair<const char*, std::string>>& variables, const char* folder)
    {
        char here[4096];
        if (getcwd(here, sizeof here))
            folder_ = here;
        for (const auto& [name, value] : variables) {
            const char* was = std::getenv(name);
            saved_.push_back({name, was ? std::optional<std::string>(was) : std::nullopt});
            setenv(name, value.c_str(), 1);
        }
        changed_ = chdir(folder) == 0;
    }
    ~CallersSurroundings()
    {
        for (const auto& [name, value] : saved_) {
            if (value)
                setenv(name, value->c_str(), 1);
            else
                unsetenv(name);
        }
        (void)!chdir(folder_.c_str());
    }
    CallersSurroundings(const CallersSurroundings&) = delete;
    CallersSurroundings& operator=(const CallersSurroundings&) = delete;

    bool changed() const { return changed_; }

private:
    std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
    std::string folder_;
    bool changed_ = false;
};

// What runs as root is the module's own commands whatever the caller's
// environment: programs named like the commands' in a folder that another
// user may write, found through an empty PATH entry while the application
// works there; start-up files of root's shell (BASH_ENV, ENV); options that
// change how it runs the line (SHELLOPTS=noclobber refuses the redirection
// into an existing file); IFS.
TEST_F(PrivilegedAccess, CallersEnvironmentAndFolderChangeNothingThatRuns)
{
    const std::string planted = "/tmp/planted";
    removeFile(planted);
    ASSERT_EQ(0, mkdir(planted.c_str(), 0777));
    const std::string plantedScript = "#!/bin/sh\ntouch " + kCanary + "\n";
    for (const char* program : {"su", "cat", "echo", "printf", "sh", "bash"})
        writeFile(planted + "/" + program, plantedScript, 0755);
    writeFile(planted + "/startup", "touch " + kCanary + "\n", 0644);
    writeFile(kState, "running\n");
    {
        const CallersSurroundings surroundings({{"PATH", ":/usr/bin:/bin"},
                                                {"BASH_ENV", planted + "/startup"},
                                                {"ENV", planted + "/startup"},
                                                {"SHELLOPTS", "noclobber"},
                                                {"IFS", "/"}},
                                               planted.c_str());
        ASSERT_TRUE(surroundings.changed());
        EXPECT_EQ(1, helper.Copro_isFwRunning());
        EXPECT_EQ(0, helper.Copro_startFw());
        EXPECT_EQ("start\n", readFile(kState));
        EXPECT_EQ(6, setFwName(helper, "new.fw"));
    }
    EXPECT_EQ("new.fw\n", readFile(kFirmware));
    EXPECT_FALSE(exists(kCanary)) << "a program or start-up file of the caller's ran";
    removeFile(planted);
}

// Ctrl-C sends SIGINT to the foreground process group: an application that
// takes it as the default does ends, also while a privileged call waits for
// its command (here a read held up by a pipe in place of the state file).
TEST_F(PrivilegedAccess, CtrlCDuringAPrivilegedCallEndsTheApplication)
{
    removeFile(kState);
    ASSERT_EQ(0, mkfifo(kState.c_str(), 0644));
    std::fflush(stdout);
    const pid_t application = fork();
    ASSERT_GE(application, 0) << std::strerror(errno);
    if (application == 0) {
        setpgid(0, 0);
        signal(SIGINT, SIG_DFL);  // as a shell's foreground job has it
        sigset_t interrupt;
        sigemptyset(&interrupt);
        sigaddset(&interrupt, SIGINT);
        sigprocmask(SIG_UNBLOCK, &interrupt, nullptr);
        RTSCoproHelper own;
        own.Copro_isFwRunning();
        _exit(0);
    }
    setpgid(application, application);
    // The read's cat has the pipe open once a writer may open it.
    int writer = -1;
    eventually(
        [&] { return (writer = open(kState.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; },
        std::chrono::seconds(30));
    EXPECT_GE(writer, 0) << "the read's command never opened the state file: " << std::strerror(errno);
    kill(-application, SIGINT);
    int status = 0;
    const bool ended = eventually([&] { return waitpid(application, &status, WNOHANG) == application; },
                                  std::chrono::seconds(60));
    if (!ended) {
        kill(application, SIGKILL);
        waitpid(application, &status, 0);
    }
    if (writer >= 0)
        close(writer);
    ASSERT_TRUE(ended);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT)
        << "the application went on after SIGINT (status " << status << ")";
}

// Strings that a shell would take for commands, quotes, expansions,
// redirections, options of printf or escapes.
std::vector<std::string> hostileStrings()
{
    const std::string touch = "touch " + kCanary;
    return {
        "",
        "with spaces  and\ttabs",
        "it's",
        "'; " + touch + "; '",
        "\"; " + touch + "; \"",
        "a;" + touch,
        "$(" + touch + ")",
        "`" + touch + "`",
        "${HOME}$USER$$",
        "> " + kCanary,
        "< /etc/passwd | " + touch + " &",
        "line one\nline two\n" + touch,
        "back\\slash\\n\\101\\",
        "%s%n%d%%",
        "-n",
        "-e \\x41",
        "-",
        "--",
        "--help",
        "/lib/fw-1.2_b/a-b",
        "\x01\x1b[31m\x7f\xff\xfe",
        "*?[a-z]~",
    };
}

// Whatever the string holds reaches the file as data (with a line feed
// after a name); nothing in it is run.
TEST_F(PrivilegedAccess, HostileStringsReachTheFileByteForByte)
{
    const std::vector<std::string> strings = hostileStrings();
    for (const TextFile& t : kTextFiles) {
        for (const std::string& s : strings) {
            SCOPED_TRACE(t.file + " <- \"" + s + "\"");
            writeFile(t.file, "");
            EXPECT_EQ(static_cast<std::int32_t>(s.size()), t.set(helper, s));
            EXPECT_EQ(s + t.privilegedEnd, readFile(t.file));
            EXPECT_FALSE(exists(kCanary));
        }
    }
}

// The search path the firmware loader takes holds up to 255 bytes: one that
// long, of the characters paths are made of, reaches the file byte for byte.
std::string longestSearchPath()
{
    std::string path = "/lib/firmware";
    for (int part = 0; path.size() < 255; ++part)
        path += "/board-" + std::to_string(part) + "_rev.2";
    path.resize(255);
    return path;
}

// Bytes outside letters, digits and "/._-" (and a leading "-") take four
// bytes of the command line as octal escapes, the others one; the fixed part
// of the command leaves the file's room of the 1024 bytes for the string
// (the name's is 4 bytes less: its line feed takes an escape).
TEST_F(PrivilegedAccess, StringsUpToTheCommandLinesRoomReachTheFileLongerOnesAreRefused)
{
    struct Case {
        std::string what;
        std::string value;
        bool accepted;
    };
    const std::string withSpaces = longestSearchPath().replace(20, 40, std::string(40, ' '));
    for (const TextFile& t : kTextFiles) {
        const std::size_t escapes = t.room / 4;
        const Case cases[] = {
            {"255-byte search path", longestSearchPath(), true},
            {"255-byte path with 40 spaces", withSpaces, true},
            {"the room in plain bytes", std::string(t.room, 'f'), true},
            {"a plain byte more", std::string(t.room + 1, 'f'), false},
            {"the room in spaces", std::string(escapes, ' '), true},
            {"a space more", std::string(escapes + 1, ' '), false},
            {"leading dash and spaces", "-" + std::string(escapes - 1, ' '), true},
            {"leading dash and a space more", "-" + std::string(escapes, ' '), false},
            {"5000 plain bytes", std::string(5000, 'f'), false},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(t.file + " <- " + c.what + " (" + std::to_string(c.value.size()) + " bytes)");
            writeFile(t.file, "untouched\n");
            const Outcome outcome = capture([&] { return t.set(helper, c.value); });
            if (c.accepted) {
                EXPECT_EQ(static_cast<std::int32_t>(c.value.size()), outcome.answer);
                EXPECT_EQ(c.value + t.privilegedEnd, readFile(t.file));
                EXPECT_EQ("", outcome.printed);
            } else {
                EXPECT_EQ(-E2BIG, outcome.answer);
                EXPECT_EQ("untouched\n", readFile(t.file));
                EXPECT_EQ(std::string("CA7 : Error setting ") + t.shown + ": " +
                              std::to_string(c.value.size()) +
                              " bytes are too long for the privileged command, use a shorter one, "
                              "err=-7\n",
                          outcome.printed);
            }
        }
    }
}

// ---- The board's kernel ----
//
// The module against the kernel's own files: Linux 6.1's remoteproc core on
// the emulated board, the stand-in kernel on the host. The kernel acts on a
// request before the write returns, counts starts, refuses what it does
// not take, and keeps its own text: the module passes each of its answers
// on as the interface says.

class OnTheKernel : public LeavesNoRelayFiles, public EachAccess {
protected:
    void SetUp() override
    {
        kernel::Case::SetUp();
        if (IsSkipped())
            return;
        useAccess(GetParam());
    }

    std::string whyNotThisCase() const override
    {
        if (privileged())
            return whyNoSu();
        return geteuid() != 0 ? "direct access to the kernel's files is root's" : "";
    }

    // The search path back to as good as empty (a parameter cannot be
    // emptied, and an empty write leaves it as it is: a line feed alone).
    void clearSearchPath() { EXPECT_EQ(1, setFwPath(helper, "\n")); }

    std::string readName()
    {
        char buf[80];
        const std::int32_t got = getFwName(helper, buf);
        return got > 0 ? std::string(buf, got) : "answer " + std::to_string(got);
    }

    RTSCoproHelper helper;

private:
    SavedUser savedUser_;
};

INSTANTIATE_TEST_SUITE_P(Access, OnTheKernel, testing::Values(Access::Direct, Access::Privileged),
                         accessName);

TEST_P(OnTheKernel, StartAndStopTakeEffectBeforeTheyAnswer)
{
    ASSERT_EQ(0, helper.Copro_isFwRunning());
    EXPECT_EQ(0, helper.Copro_startFw());
    EXPECT_EQ(1, helper.Copro_isFwRunning());
    EXPECT_EQ(1, helper.Init("", ""));
    EXPECT_EQ((std::vector<int>{0, 1}), kernel::nodes());
    EXPECT_EQ(0, helper.Copro_stopFw());
    EXPECT_EQ(0, helper.Copro_isFwRunning());
    EXPECT_EQ(0, helper.Init("", ""));
    EXPECT_TRUE(kernel::nodes().empty());
}

// The module only asks: on Linux 6.1 each start counts, and the processor
// stops at the stop that matches the first start.
TEST_P(OnTheKernel, EachStartNeedsItsStop)
{
    EXPECT_EQ(0, helper.Copro_startFw());
    EXPECT_EQ(0, helper.Copro_startFw());
    EXPECT_EQ(0, helper.Copro_stopFw());
    EXPECT_EQ(1, helper.Copro_isFwRunning());
    EXPECT_EQ(0, helper.Copro_stopFw());
    EXPECT_EQ(0, helper.Copro_isFwRunning());
    EXPECT_EQ(0, helper.Copro_stopFw()) << "a stop too many is asked for all the same";
    EXPECT_EQ(0, helper.Copro_isFwRunning());
}

// The kernel refuses a start whose firmware file it cannot find (ENOENT)
// and a new name while the processor runs (EBUSY). The module does not
// look at what came of a start or a stop; a name written directly answers
// -1 with the kernel's errno, one written through su -1 with the failed
// command's line.
TEST_P(OnTheKernel, WhatTheKernelRefusesLeavesItsStateAsItWas)
{
    EXPECT_EQ(11, setFwName(helper, "missing.elf"));
    EXPECT_EQ("missing.elf\n", readName());
    EXPECT_EQ(0, helper.Copro_startFw());
    EXPECT_EQ(0, helper.Copro_isFwRunning());

    EXPECT_EQ(12, setFwName(helper, kernel::kFirmwareName));
    EXPECT_EQ(0, helper.Copro_startFw());
    ASSERT_EQ(1, helper.Copro_isFwRunning());
    if (privileged()) {
        const Outcome rename = capture([&] { return setFwName(helper, "other.elf"); });
        EXPECT_EQ(-1, rename.answer);
        EXPECT_EQ(failedCommand(operation("Copro_setFwName"), 1).printed, rename.printed);
    } else {
        errno = 0;
        EXPECT_EQ(-1, setFwName(helper, "other.elf"));
        EXPECT_EQ(EBUSY, errno);
    }
    EXPECT_EQ(kernel::kFirmwareName + "\n", readName());
}

// The kernel shows the firmware name up to its first line feed, and keeps
// the search path as written; its loader looks there as kept, so a search
// path set under either access leads a start to the firmware.
TEST_P(OnTheKernel, NameAndSearchPathReachTheKernel)
{
    EXPECT_EQ(3, setFwName(helper, "abc"));
    EXPECT_EQ("abc\n", readName());
    EXPECT_EQ(7, setFwPath(helper, "/opt/fw"));
    char buf[80];
    const std::int32_t got = getFwPath(helper, buf);
    EXPECT_EQ("/opt/fw\n", std::string(buf, got > 0 ? got : 0));

    const kernel::SearchedFirmware searched;
    ASSERT_TRUE(searched.ok()) << "no copy of the firmware in " << searched.kFolder;
    EXPECT_EQ(static_cast<std::int32_t>(searched.kName.size()), setFwName(helper, searched.kName));
    EXPECT_EQ(static_cast<std::int32_t>(searched.kFolder.size()), setFwPath(helper, searched.kFolder));
    EXPECT_EQ(0, helper.Copro_startFw());
    EXPECT_EQ(1, helper.Copro_isFwRunning()) << "the loader found no firmware where the search path leads";
    EXPECT_EQ(0, helper.Copro_stopFw());
    clearSearchPath();
}

// Through the board's own su into the board's own kernel: every string
// reaches the search path byte for byte (the empty one writes nothing, and
// the kernel keeps what it had), and nothing of it runs. (Each
// write into a sysfs file replaces its text, and su's shell writes a line
// at a time: of a string with line feeds inside, the kernel keeps the last
// line. No search path holds one.)
TEST_P(OnTheKernel, HostileStringsReachTheSearchPathByteForByte)
{
    if (!privileged())
        GTEST_SKIP() << "about the privileged command";
    for (const std::string& s : hostileStrings()) {
        if (s.find('\n') != std::string::npos)
            continue;
        SCOPED_TRACE("\"" + s + "\"");
        const std::string before = kernel::read(kSearchPath);
        EXPECT_EQ(static_cast<std::int32_t>(s.size()), setFwPath(helper, s));
        EXPECT_EQ(s.empty() ? before : s + "\n", kernel::read(kSearchPath));
        EXPECT_FALSE(exists(kCanary));
    }
    clearSearchPath();
}

// A user who is not root but whom USER counts as root gets the kernel's
// refusal of its files: what opens one for writing answers EACCES, reads
// of the world-readable state and search path go on.
TEST(NotRootOnTheKernel, DirectAccessMeetsTheFilesRights)
{
    if (!kernel::whyNotHere().empty() || geteuid() == 0)
        GTEST_SKIP() << "for a user who is not root, on a board";
    const SavedUser savedUser;
    unsetenv("USER");
    RTSCoproHelper helper;
    EXPECT_EQ(0, helper.Copro_isFwRunning());
    const Outcome start = capture([&] { return helper.Copro_startFw(); });
    EXPECT_EQ(-EACCES, start.answer);
    EXPECT_EQ(openError(kStateError, EACCES), start.printed);
    char buf[80];
    EXPECT_EQ(-EACCES, capture([&] { return getFwName(helper, buf); }).answer);
    EXPECT_GT(getFwPath(helper, buf), 0);
    EXPECT_EQ("offline", kernel::state());
}

}  // namespace
