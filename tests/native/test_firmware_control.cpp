// Firmware control of RTSCoproHelper through the shared object users link.
//
// Most cases are about the files the module meets, whatever they hold: they
// put plain files of their choosing at the sysfs paths (a tmpfs over each
// folder, in the stand-in board's private mount namespace, with a private
// /tmp and the real su). The OnTheKernel cases drive the board's kernel
// itself: the emulated board's real remoteproc core with the test kernel
// module (tests/armhf-system/board-tests.sh, as root and as the board's
// normal user), or the stand-in board's kernel, which answers the same.
//
// Direct access runs with USER unset; privileged access with USER=someone,
// so that `su root -c` runs for real (as root inside the stand-in board, as
// the normal user on the emulated board).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "RTSCoproHelper.h"
#include "board_fixture.h"
#include "kernel_files.h"

namespace {

using board::capture;
using board::getFwName;
using board::getFwPath;
using board::MountOver;
using board::Outcome;
using board::setFwName;
using board::setFwPath;

const std::string kState = "/sys/class/remoteproc/remoteproc0/state";
const std::string kFirmware = "/sys/class/remoteproc/remoteproc0/firmware";
const std::string kPath = "/sys/module/firmware_class/parameters/path";
const std::string kStateRelay = "/tmp/remoteproc0_state";
const std::string kPathRelay = "/tmp/parameters_path";
const std::string kFirmwareRelay = "/tmp/remoteproc0_firmware";
const std::string kCanary = "/tmp/canary";

const std::string kStateError = "CA7 : Error opening remoteproc0/state, err=-";
const std::string kPathError = "CA7 : Error opening firmware_class/parameters/path, err=-";
const std::string kFirmwareError = "CA7 : Error opening remoteproc0/firmware, err=-";

void writeFile(const std::string& path, const std::string& text, mode_t mode = 0644)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    chmod(path.c_str(), mode);
}

std::optional<std::string> readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool exists(const std::string& path)
{
    struct stat info;
    return lstat(path.c_str(), &info) == 0;
}

// Replaces a stand-in file by something else (a directory, a pipe, a link).
void removeFile(const std::string& path)
{
    std::error_code error;
    std::filesystem::remove_all(path, error);
    ASSERT_FALSE(error) << "remove " << path << ": " << error.message();
}

std::string openError(const std::string& prefix, int err) { return prefix + std::to_string(err) + "\n"; }

enum class Access { Direct, Privileged };

// Plain files at the sysfs paths, for as long as a case runs.
class Board : public testing::Test {
protected:
    void SetUp() override
    {
        if (!std::getenv("RTS_STANDIN_BOARD"))
            GTEST_SKIP() << "run through tests/board/standin-board: these tests put their own files "
                            "at the remoteproc sysfs paths";
        savedUser_ = std::getenv("USER") ? std::optional<std::string>(std::getenv("USER")) : std::nullopt;
        for (const std::string& dir : {kernel::kRemoteproc, std::string("/sys/module/firmware_class/parameters")}) {
            plainFiles_.emplace_back(std::make_unique<MountOver>("none", dir, "tmpfs", 0, "mode=0755"));
            ASSERT_TRUE(plainFiles_.back()->ok()) << plainFiles_.back()->error();
        }
        resetBoard();
        useAccess(Access::Direct);
    }

    // The board as it starts: firmware offline, no relay file.
    static void resetBoard()
    {
        for (const std::string& path : {kState, kFirmware, kPath, kStateRelay, kPathRelay,
                                        kFirmwareRelay, kCanary})
            removeFile(path);
        writeFile(kState, "offline\n");
        writeFile(kFirmware, "copro-fw.elf\n");
        writeFile(kPath, "\n");
    }

    void TearDown() override
    {
        if (savedUser_)
            setenv("USER", savedUser_->c_str(), 1);
        else
            unsetenv("USER");
    }

    static void useAccess(Access access)
    {
        if (access == Access::Direct)
            unsetenv("USER");
        else
            setenv("USER", "someone", 1);
    }

    static bool suMissing() { return std::getenv("RTS_BOARD_NO_SU") != nullptr; }

    RTSCoproHelper helper;

private:
    std::optional<std::string> savedUser_;
    std::vector<std::unique_ptr<MountOver>> plainFiles_;
};

#define SKIP_WITHOUT_SU()                                                      \
    do {                                                                       \
        if (suMissing())                                                       \
            GTEST_SKIP() << "privileged access: " << std::getenv("RTS_BOARD_NO_SU"); \
    } while (0)

// ---- The root check ----

TEST_F(Board, PrivilegedAccessOnlyWhenUserIsSetAndDoesNotBeginWithRoot)
{
    SKIP_WITHOUT_SU();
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

class BothAccesses : public Board, public testing::WithParamInterface<Access> {
protected:
    void SetUp() override
    {
        Board::SetUp();
        if (IsSkipped())
            return;
        if (GetParam() == Access::Privileged)
            SKIP_WITHOUT_SU();
        useAccess(GetParam());
    }

    bool privileged() const { return GetParam() == Access::Privileged; }
};

INSTANTIATE_TEST_SUITE_P(Access, BothAccesses, testing::Values(Access::Direct, Access::Privileged),
                         [](const testing::TestParamInfo<Access>& info) {
                             return info.param == Access::Direct ? "Direct" : "Privileged";
                         });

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
    struct Target {
        const std::string& file;
        std::int32_t (*get)(RTSCoproHelper&, char*);
    };
    for (const Target& t : {Target{kPath, getFwPath}, Target{kFirmware, getFwName}}) {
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
    struct Target {
        const std::string& file;
        std::int32_t (*set)(RTSCoproHelper&, const std::string&);
    };
    for (const Target& t : {Target{kPath, setFwPath}, Target{kFirmware, setFwName}}) {
        SCOPED_TRACE(t.file);
        writeFile(t.file, "");
        EXPECT_EQ(3, t.set(helper, "abc"));
        // Direct access writes the bytes alone; the privileged command adds
        // the line feed that the shell's echo would.
        EXPECT_EQ(privileged() ? "abc\n" : "abc", readFile(t.file));
    }
}

// ---- Direct access: files that cannot be opened, read or written ----

class DirectAccess : public Board {};

// An operation, the file it opens, and the message when it cannot.
struct Operation {
    const char* name;
    std::function<std::int32_t(RTSCoproHelper&)> call;
    const std::string* file;
    const std::string* message;
};

const Operation kOperations[] = {
    {"Copro_isFwRunning", [](RTSCoproHelper& h) { return h.Copro_isFwRunning(); }, &kState, &kStateError},
    {"Copro_stopFw", [](RTSCoproHelper& h) { return h.Copro_stopFw(); }, &kState, &kStateError},
    {"Copro_startFw", [](RTSCoproHelper& h) { return h.Copro_startFw(); }, &kState, &kStateError},
    {"Copro_getFwPath", [](RTSCoproHelper& h) { char b[80]; return getFwPath(h, b); }, &kPath, &kPathError},
    {"Copro_setFwPath", [](RTSCoproHelper& h) { return setFwPath(h, "x"); }, &kPath, &kPathError},
    {"Copro_getFwName", [](RTSCoproHelper& h) { char b[80]; return getFwName(h, b); }, &kFirmware, &kFirmwareError},
    {"Copro_setFwName", [](RTSCoproHelper& h) { return setFwName(h, "x"); }, &kFirmware, &kFirmwareError},
};

TEST_F(DirectAccess, MissingFileAnswersTheOpensErrnoWithItsMessage)
{
    for (const Operation& op : kOperations) {
        SCOPED_TRACE(op.name);
        resetBoard();
        removeFile(*op.file);
        const Outcome outcome = capture([&] { return op.call(helper); });
        EXPECT_EQ(-ENOENT, outcome.answer);
        EXPECT_EQ(openError(*op.message, ENOENT), outcome.printed);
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
    for (const std::string& file : {kState, kPath, kFirmware}) {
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
    MountOver fullPath("/dev/full", kPath);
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
    for (const std::string& file : {kState, kPath, kFirmware})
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
    const std::string dir = "/sys/class/remoteproc/remoteproc0";
    {
        MountOver readOnly(dir, dir);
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

class PrivilegedAccess : public Board {
protected:
    void SetUp() override
    {
        Board::SetUp();
        if (IsSkipped())
            return;
        SKIP_WITHOUT_SU();
        useAccess(Access::Privileged);
    }
};

TEST_F(PrivilegedAccess, ReadsLeaveTheirTextInOwnRelayFiles)
{
    writeFile(kState, "running\n");
    writeFile(kPath, "/opt/fw\n");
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

TEST_F(PrivilegedAccess, FailedCommandsGoUnnoticed)
{
    removeFile(kState);
    removeFile(kPath);
    char buf[80];
    EXPECT_EQ(0, helper.Copro_isFwRunning());  // the relay file stays empty
    EXPECT_EQ(0, getFwPath(helper, buf));
    EXPECT_EQ(0, helper.Copro_startFw());
    EXPECT_EQ(0, helper.Copro_stopFw());
    EXPECT_EQ(2, setFwPath(helper, "/x"));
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

// Whatever the string holds reaches the file as data, with one line feed;
// nothing in it is run.
TEST_F(PrivilegedAccess, HostileStringsReachTheFileByteForByte)
{
    const std::vector<std::string> strings = hostileStrings();
    struct Target {
        const std::string& file;
        std::int32_t (*set)(RTSCoproHelper&, const std::string&);
    };
    for (const Target& t : {Target{kPath, setFwPath}, Target{kFirmware, setFwName}}) {
        for (const std::string& s : strings) {
            SCOPED_TRACE(t.file + " <- \"" + s + "\"");
            writeFile(t.file, "");
            EXPECT_EQ(static_cast<std::int32_t>(s.size()), t.set(helper, s));
            EXPECT_EQ(s + "\n", readFile(t.file));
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
// of the command leaves 952 bytes of the 1024 for the string.
TEST_F(PrivilegedAccess, StringsUpToTheCommandLinesRoomReachTheFileLongerOnesAreRefused)
{
    struct Case {
        const char* what;
        std::string value;
        bool accepted;
    };
    const std::string withSpaces = longestSearchPath().replace(20, 40, std::string(40, ' '));
    const Case cases[] = {
        {"255-byte search path", longestSearchPath(), true},
        {"255-byte path with 40 spaces", withSpaces, true},
        {"952 plain bytes", std::string(952, 'f'), true},
        {"953 plain bytes", std::string(953, 'f'), false},
        {"238 spaces", std::string(238, ' '), true},
        {"239 spaces", std::string(239, ' '), false},
        {"leading dash and 237 spaces", "-" + std::string(237, ' '), true},
        {"leading dash and 238 spaces", "-" + std::string(238, ' '), false},
        {"5000 plain bytes", std::string(5000, 'f'), false},
    };
    struct Target {
        const std::string& file;
        std::int32_t (*set)(RTSCoproHelper&, const std::string&);
        const char* what;
    };
    const Target targets[] = {{kPath, setFwPath, "firmware_class/parameters/path"},
                              {kFirmware, setFwName, "remoteproc0/firmware"}};
    for (const Target& t : targets) {
        for (const Case& c : cases) {
            SCOPED_TRACE(t.file + " <- " + c.what);
            writeFile(t.file, "untouched\n");
            const Outcome outcome = capture([&] { return t.set(helper, c.value); });
            if (c.accepted) {
                EXPECT_EQ(static_cast<std::int32_t>(c.value.size()), outcome.answer);
                EXPECT_EQ(c.value + "\n", readFile(t.file));
                EXPECT_EQ("", outcome.printed);
            } else {
                EXPECT_EQ(-E2BIG, outcome.answer);
                EXPECT_EQ("untouched\n", readFile(t.file));
                EXPECT_EQ(std::string("CA7 : Error setting ") + t.what + ": " +
                              std::to_string(c.value.size()) +
                              " bytes are too long for the privileged command, use a shorter one, "
                              "err=-7\n",
                          outcome.printed);
            }
        }
    }
}

// The privileged reads, each with its relay file.
const Operation kRelayReads[] = {
    {"Copro_isFwRunning", [](RTSCoproHelper& h) { return h.Copro_isFwRunning(); }, &kStateRelay, &kStateError},
    {"Copro_getFwPath", [](RTSCoproHelper& h) { char b[80]; return getFwPath(h, b); }, &kPathRelay, &kPathError},
    {"Copro_getFwName", [](RTSCoproHelper& h) { char b[80]; return getFwName(h, b); }, &kFirmwareRelay, &kFirmwareError},
};

// The line that follows the refusal of a relay file of this user's own.
std::string ownRelayFileLine(const std::string& relay, const std::string& what)
{
    return "CA7 : " + relay + " " + what + ": remove it, and the next read makes one for this user alone\n";
}

// A link planted at a relay file would have the shell's redirection, made
// with the caller's rights, overwrite the file it points to. Such a relay is
// refused before any command runs: the victim keeps its text.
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
        {"hard link", EPERM, "has other names (hard links)",
         [](auto& v, auto& r) { return link(v.c_str(), r.c_str()); }},
        {"pipe", EPERM, "is not a regular file", [](auto&, auto& r) { return mkfifo(r.c_str(), 0600); }},
    };
    const std::string victim = "/tmp/precious";
    for (const Operation& read : kRelayReads) {
        for (const Plant& plant : plants) {
            SCOPED_TRACE(std::string(read.name) + " through a " + plant.kind);
            writeFile(victim, "precious\n", 0600);
            removeFile(*read.file);
            ASSERT_EQ(0, plant.make(victim, *read.file));
            const Outcome outcome = capture([&] { return read.call(helper); });
            EXPECT_EQ(-plant.err, outcome.answer);
            EXPECT_EQ(openError(*read.message, plant.err) + ownRelayFileLine(*read.file, plant.explained),
                      outcome.printed);
            EXPECT_EQ("precious\n", readFile(victim));
            removeFile(*read.file);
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
        for (const Operation& read : kRelayReads) {
            SCOPED_TRACE(std::string(read.name) + " with a relay file of " + owner.shown);
            removeFile(*read.file);
            writeFile(*read.file, "running\n", 0644);
            if (chown(read.file->c_str(), owner.uid, owner.uid) != 0)
                GTEST_SKIP() << "no other user id is mapped in this user namespace (chown: "
                             << std::strerror(errno) << "); run as root for this case";
            const Outcome outcome = capture([&] { return read.call(helper); });
            EXPECT_EQ(-EPERM, outcome.answer);
            EXPECT_EQ(openError(*read.message, EPERM) + "CA7 : " + *read.file + " belongs to " +
                          owner.shown + ", not to this process's user: remove it as root or as that user\n",
                      outcome.printed);
            EXPECT_EQ("running\n", readFile(*read.file));  // no command wrote it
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

// Another user's process that opened a relay file while it was open to
// others, and holds its lock: answers its pid once the lock is held, or -1
// when that user cannot open and lock the file here.
pid_t holdRelayLockAs(const passwd& other, const std::string& relay)
{
    int locked[2];
    if (pipe(locked) != 0)
        return -1;
    std::fflush(stdout);
    const pid_t holder = fork();
    if (holder == 0) {
        close(locked[0]);
        int fd = -1;
        if (setgid(other.pw_gid) == 0 && setuid(other.pw_uid) == 0) {
            fd = open(relay.c_str(), O_RDONLY | O_NONBLOCK);
            if (fd < 0)
                fd = open(relay.c_str(), O_WRONLY | O_NONBLOCK);
        }
        const char held = fd >= 0 && flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
        (void)!write(locked[1], &held, 1);
        pause();  // keeps the lock until killed
        _exit(0);
    }
    close(locked[1]);
    char held = 'n';
    if (holder > 0)
        (void)!::read(locked[0], &held, 1);
    close(locked[0]);
    if (holder > 0 && held != 'y') {
        kill(holder, SIGKILL);
        waitpid(holder, nullptr, 0);
        return -1;
    }
    return holder;
}

// Runs call in a child, so that a wait on a lock shows as a failure instead
// of holding up the whole suite: the answer and what it printed, or nothing
// when it had not ended after a minute.
template <typename Call>
std::optional<Outcome> outcomeInChild(Call&& call)
{
    int report[2];
    if (pipe(report) != 0)
        return std::nullopt;
    std::fflush(stdout);
    const pid_t reader = fork();
    if (reader == 0) {
        close(report[0]);
        const Outcome outcome = capture(call);
        const std::string text = std::to_string(outcome.answer) + "\n" + outcome.printed;
        (void)!write(report[1], text.data(), text.size());
        _exit(0);
    }
    close(report[1]);
    bool ended = false;
    for (int waited = 0; reader > 0 && waited < 60000 && !ended; waited += 10) {
        ended = waitpid(reader, nullptr, WNOHANG) == reader;
        if (!ended)
            usleep(10000);
    }
    if (reader > 0 && !ended) {
        kill(reader, SIGKILL);
        waitpid(reader, nullptr, 0);
    }
    std::string text;
    char chunk[512];
    for (ssize_t got; (got = ::read(report[0], chunk, sizeof chunk)) > 0;)
        text.append(chunk, static_cast<std::size_t>(got));
    close(report[0]);
    if (!ended)
        return std::nullopt;
    const std::size_t lineEnd = text.find('\n');
    return Outcome{std::stoi(text.substr(0, lineEnd)), text.substr(lineEnd + 1)};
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
    writeFile(kPath, "/opt/firmware\n");
    for (const Operation& read : kRelayReads) {
        removeFile(*read.file);
        const std::int32_t fresh = read.call(helper);
        const std::optional<std::string> freshText = readFile(*read.file);
        for (const mode_t mode : {0644, 0640, 0602, 0666}) {
            char shown[8];
            std::snprintf(shown, sizeof shown, "%04o", static_cast<unsigned>(mode));
            SCOPED_TRACE(std::string(read.name) + " with a relay file of mode " + shown);
            removeFile(*read.file);
            writeFile(*read.file, "stale\n", mode);
            if (mode & 070) {  // open to its group: nobody's
                ASSERT_EQ(0, chown(read.file->c_str(), geteuid(), nobody->pw_gid));
            }
            struct stat before;
            ASSERT_EQ(0, lstat(read.file->c_str(), &before));
            const pid_t holder = holdRelayLockAs(*nobody, *read.file);
            if (holder < 0)
                GTEST_SKIP() << "user nobody could not open and lock the relay file here";
            const std::optional<Outcome> outcome = outcomeInChild([&] { return read.call(helper); });
            kill(holder, SIGKILL);
            waitpid(holder, nullptr, 0);
            ASSERT_TRUE(outcome) << "the read waited for the lock another user holds";
            EXPECT_EQ(fresh, outcome->answer);
            EXPECT_EQ("", outcome->printed);
            EXPECT_EQ(freshText, readFile(*read.file));
            struct stat after;
            ASSERT_EQ(0, lstat(read.file->c_str(), &after));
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

// Several processes of one user read at once, each through the one relay
// file of the sysfs file: every answer is its own command's text.
TEST_F(PrivilegedAccess, ConcurrentReadsOfSeveralProcessesGetTheirOwnText)
{
    writeFile(kState, "running\n");
    writeFile(kPath, "/opt/firmware\n");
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

    bool locked = false;  // by the reader, once its relay file is there
    for (int tries = 0; tries < 50000 && !locked; ++tries) {
        const int probe = open(kStateRelay.c_str(), O_RDONLY | O_CLOEXEC);
        locked = probe >= 0 && flock(probe, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
        if (probe >= 0)
            close(probe);
        if (!locked)
            usleep(100);
    }
    int release[2];
    ASSERT_EQ(0, pipe(release));
    const pid_t child = locked ? fork() : -1;
    if (child == 0) {
        close(release[1]);
        char byte;
        (void)!read(release[0], &byte, 1);  // holds what it inherited until told
        _exit(0);
    }
    // Lets the reader's command finish, once its cat has the pipe open.
    int writer = -1;
    for (int tries = 0; tries < 50000 && writer < 0; ++tries) {
        writer = open(kState.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer < 0)
            usleep(100);
    }
    ASSERT_GE(writer, 0) << "the read's command never opened the state file: " << std::strerror(errno);
    ASSERT_EQ(8, write(writer, "running\n", 8));
    close(writer);
    reader.join();
    ASSERT_TRUE(locked) << "the read never held its relay file's lock";
    ASSERT_GT(child, 0) << std::strerror(errno);
    EXPECT_EQ(1, answer);

    const int probe = open(kStateRelay.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(probe, 0);
    EXPECT_EQ(0, flock(probe, LOCK_EX | LOCK_NB)) << "the child still holds the lock";
    close(probe);
    close(release[0]);
    close(release[1]);  // the child reads the end of the pipe and leaves
    int status = 0;
    EXPECT_EQ(child, waitpid(child, &status, 0));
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

    for (const Operation& read : kRelayReads) {
        SCOPED_TRACE(read.name);
        const Outcome outcome = capture([&] { return read.call(helper); });
        EXPECT_EQ(-ENOSPC, outcome.answer);
        EXPECT_EQ(openError(*read.message, ENOSPC), outcome.printed);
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


// ---- The board's kernel ----
//
// The module against the kernel's own files: Linux 6.1's remoteproc core on
// the emulated board, the stand-in kernel on the host. The kernel acts on a
// request before the write returns, counts starts, refuses what it does
// not take, and keeps its own text: the module passes each of its answers
// on as the interface says.

class OnTheKernel : public testing::TestWithParam<Access> {
protected:
    void SetUp() override
    {
        const std::string why = kernel::whyNotHere();
        if (!why.empty())
            GTEST_SKIP() << why;
        if (privileged() && std::getenv("RTS_BOARD_NO_SU"))
            GTEST_SKIP() << "privileged access: " << std::getenv("RTS_BOARD_NO_SU");
        if (!privileged() && geteuid() != 0)
            GTEST_SKIP() << "direct access to the kernel's files is root's";
        savedUser_ = std::getenv("USER") ? std::optional<std::string>(std::getenv("USER")) : std::nullopt;
        ASSERT_TRUE(kernel::reset()) << "state " << kernel::state();
        if (privileged())
            setenv("USER", "someone", 1);
        else
            unsetenv("USER");
    }

    // The relay files this case made go with it: the board's next user
    // would be refused another user's.
    void TearDown() override
    {
        if (IsSkipped())
            return;
        if (savedUser_)
            setenv("USER", savedUser_->c_str(), 1);
        else
            unsetenv("USER");
        EXPECT_TRUE(kernel::reset());
        for (const std::string& relay : {kStateRelay, kPathRelay, kFirmwareRelay}) {
            struct stat info;
            if (lstat(relay.c_str(), &info) == 0 && info.st_uid == geteuid())
                unlink(relay.c_str());
        }
    }

    bool privileged() const { return GetParam() == Access::Privileged; }

    // The search path back to as good as empty (a parameter cannot be
    // emptied: a line feed alone).
    void clearSearchPath()
    {
        if (privileged())
            EXPECT_EQ(0, setFwPath(helper, ""));
        else
            EXPECT_EQ(0, kernel::write(kernel::kSearchPath, "\n"));
    }

    std::string readName()
    {
        char buf[80];
        const std::int32_t got = getFwName(helper, buf);
        return got > 0 ? std::string(buf, got) : "answer " + std::to_string(got);
    }

    RTSCoproHelper helper;

private:
    std::optional<std::string> savedUser_;
};

INSTANTIATE_TEST_SUITE_P(Access, OnTheKernel, testing::Values(Access::Direct, Access::Privileged),
                         [](const testing::TestParamInfo<Access>& info) {
                             return info.param == Access::Direct ? "Direct" : "Privileged";
                         });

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
// -1 with the kernel's errno, one written through su answers its length.
TEST_P(OnTheKernel, WhatTheKernelRefusesLeavesItsStateAsItWas)
{
    EXPECT_EQ(11, setFwName(helper, "missing.elf"));
    EXPECT_EQ("missing.elf\n", readName());
    EXPECT_EQ(0, helper.Copro_startFw());
    EXPECT_EQ(0, helper.Copro_isFwRunning());

    EXPECT_EQ(12, setFwName(helper, kernel::kFirmwareName));
    EXPECT_EQ(0, helper.Copro_startFw());
    ASSERT_EQ(1, helper.Copro_isFwRunning());
    errno = 0;
    const std::int32_t rename = setFwName(helper, "other.elf");
    if (privileged()) {
        EXPECT_EQ(9, rename);
    } else {
        EXPECT_EQ(-1, rename);
        EXPECT_EQ(EBUSY, errno);
    }
    EXPECT_EQ(kernel::kFirmwareName + "\n", readName());
}

// The kernel shows the firmware name up to its first line feed, and keeps
// the search path as written: the line feed that the privileged command
// adds stays in it (the firmware loader leaves it out when it looks).
TEST_P(OnTheKernel, NameAndSearchPathReachTheKernel)
{
    EXPECT_EQ(3, setFwName(helper, "abc"));
    EXPECT_EQ("abc\n", readName());
    EXPECT_EQ(7, setFwPath(helper, "/opt/fw"));
    char buf[80];
    const std::int32_t got = getFwPath(helper, buf);
    EXPECT_EQ(privileged() ? "/opt/fw\n\n" : "/opt/fw\n", std::string(buf, got > 0 ? got : 0));
    clearSearchPath();
}

// Through the board's own su into the board's own kernel: every string
// reaches the search path byte for byte, and nothing of it runs. (Each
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
        EXPECT_EQ(static_cast<std::int32_t>(s.size()), setFwPath(helper, s));
        EXPECT_EQ(s + "\n\n", kernel::read(kernel::kSearchPath));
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
    const char* user = std::getenv("USER");
    const std::optional<std::string> saved = user ? std::optional<std::string>(user) : std::nullopt;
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
    if (saved)
        setenv("USER", saved->c_str(), 1);
}

}  // namespace
