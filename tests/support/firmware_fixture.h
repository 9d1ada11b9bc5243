#pragma once

// The firmware-control cases' board: plain files of the tests' own at the
// sysfs paths (a tmpfs over each folder, in the stand-in board's private
// mount namespace, with a private /tmp and the real su), the two kinds of
// access, the relay files, the messages, and the table of the firmware
// operations. For tests/native/test_firmware_control.cpp (what each
// operation answers) and tests/native/test_relay_files.cpp (what the relay
// files withstand).
//
// Direct access runs with USER unset; privileged access with USER=someone,
// so that `su root -c` runs for real (as root inside the stand-in board, as
// the normal user on the emulated board).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "RTSCoproHelper.h"
#include "board_fixture.h"
#include "files.h"
#include "kernel_files.h"

namespace firmware {

inline const std::string kStateRelay = "/tmp/remoteproc0_state";
inline const std::string kPathRelay = "/tmp/parameters_path";
inline const std::string kFirmwareRelay = "/tmp/remoteproc0_firmware";
// What the commands that hostile strings would run create.
inline const std::string kCanary = "/tmp/canary";

inline const std::string kStateError = "CA7 : Error opening remoteproc0/state, err=-";
inline const std::string kPathError = "CA7 : Error opening firmware_class/parameters/path, err=-";
inline const std::string kFirmwareError = "CA7 : Error opening remoteproc0/firmware, err=-";

// The whole line of an open's message with its errno.
inline std::string openError(const std::string& prefix, int err)
{
    return prefix + std::to_string(err) + "\n";
}

// ---- The two kinds of access ----

enum class Access { Direct, Privileged };

inline void useAccess(Access access)
{
    if (access == Access::Direct)
        unsetenv("USER");
    else
        setenv("USER", "someone", 1);
}

// Why privileged access cannot run here (the stand-in board says so when
// it has no su), or "".
inline std::string whyNoSu()
{
    const char* reason = std::getenv("RTS_BOARD_NO_SU");
    return reason ? std::string("privileged access: ") + reason : "";
}

// A case run once under each kind of access, its parameter; the cases are
// named ".../Direct" and ".../Privileged".
class EachAccess : public testing::WithParamInterface<Access> {
protected:
    bool privileged() const { return GetParam() == Access::Privileged; }
};

inline std::string accessName(const testing::TestParamInfo<Access>& info)
{
    return info.param == Access::Direct ? "Direct" : "Privileged";
}

// USER as it was when the object was made, set back when it ends.
class SavedUser {
public:
    SavedUser()
    {
        if (const char* user = std::getenv("USER"))
            saved_ = user;
    }
    ~SavedUser()
    {
        if (saved_)
            setenv("USER", saved_->c_str(), 1);
        else
            unsetenv("USER");
    }
    SavedUser(const SavedUser&) = delete;
    SavedUser& operator=(const SavedUser&) = delete;

private:
    std::optional<std::string> saved_;
};

// Removes the relay files of this process's user: on a board whose /tmp
// stays, the next user would be refused another user's.
inline void removeOwnRelayFiles()
{
    for (const std::string& relay : {kStateRelay, kPathRelay, kFirmwareRelay}) {
        struct stat info;
        if (lstat(relay.c_str(), &info) == 0 && info.st_uid == geteuid())
            unlink(relay.c_str());
    }
}

// ---- Plain files at the sysfs paths ----

// Takes away what is at path, to put something else there (a directory, a
// pipe, a link).
inline void removeFile(const std::string& path)
{
    std::error_code error;
    std::filesystem::remove_all(path, error);
    ASSERT_FALSE(error) << "remove " << path << ": " << error.message();
}

// Plain files at the sysfs paths, for as long as a case runs, under the
// case's access (direct unless it says otherwise).
class Board : public testing::Test {
protected:
    void SetUp() override
    {
        if (!std::getenv("RTS_STANDIN_BOARD"))
            GTEST_SKIP() << "run through tests/board/standin-board: these tests put their own files "
                            "at the remoteproc sysfs paths";
        const std::string unmet = whyNotThisCase();
        if (!unmet.empty())
            GTEST_SKIP() << unmet;
        for (const std::string& dir : {kernel::kRemoteproc, std::string("/sys/module/firmware_class/parameters")}) {
            plainFiles_.emplace_back(std::make_unique<board::MountOver>("none", dir, "tmpfs", 0, "mode=0755"));
            ASSERT_TRUE(plainFiles_.back()->ok()) << plainFiles_.back()->error();
        }
        resetBoard();
        useAccess(access());
    }

    // What else the case needs and lacks here, or "": asked before the
    // board is set up.
    virtual std::string whyNotThisCase() const { return ""; }
    virtual Access access() const { return Access::Direct; }

    // The board as it starts: firmware offline, no relay file.
    static void resetBoard()
    {
        for (const std::string& path : {kernel::kState, kernel::kFirmware, kernel::kSearchPath, kStateRelay,
                                        kPathRelay, kFirmwareRelay, kCanary})
            removeFile(path);
        support::writeFile(kernel::kState, "offline\n");
        support::writeFile(kernel::kFirmware, kernel::kFirmwareName + "\n");
        support::writeFile(kernel::kSearchPath, "\n");
    }

    RTSCoproHelper helper;

private:
    SavedUser savedUser_;
    std::vector<std::unique_ptr<board::MountOver>> plainFiles_;
};

class PrivilegedAccess : public Board {
protected:
    std::string whyNotThisCase() const override { return whyNoSu(); }
    Access access() const override { return Access::Privileged; }
};

// ---- The operations ----

// A firmware operation that opens a file: the sysfs file it opens under
// direct access, the relay file that it reads under privileged access (none
// for a request or a write, which read nothing back), and its message when
// it cannot open either.
struct Operation {
    const char* name;
    std::int32_t (*call)(RTSCoproHelper&);
    const std::string& file;
    const std::string* relay;
    const std::string& message;
};

inline const std::vector<Operation>& operations()
{
    using board::getFwName;
    using board::getFwPath;
    using board::setFwName;
    using board::setFwPath;
    static const std::vector<Operation> table = {
        {"Copro_isFwRunning", [](RTSCoproHelper& h) { return h.Copro_isFwRunning(); }, kernel::kState,
         &kStateRelay, kStateError},
        {"Copro_stopFw", [](RTSCoproHelper& h) { return h.Copro_stopFw(); }, kernel::kState, nullptr,
         kStateError},
        {"Copro_startFw", [](RTSCoproHelper& h) { return h.Copro_startFw(); }, kernel::kState, nullptr,
         kStateError},
        {"Copro_getFwPath", [](RTSCoproHelper& h) { char b[80]; return getFwPath(h, b); },
         kernel::kSearchPath, &kPathRelay, kPathError},
        {"Copro_setFwPath", [](RTSCoproHelper& h) { return setFwPath(h, "x"); }, kernel::kSearchPath,
         nullptr, kPathError},
        {"Copro_getFwName", [](RTSCoproHelper& h) { char b[80]; return getFwName(h, b); },
         kernel::kFirmware, &kFirmwareRelay, kFirmwareError},
        {"Copro_setFwName", [](RTSCoproHelper& h) { return setFwName(h, "x"); }, kernel::kFirmware,
         nullptr, kFirmwareError},
    };
    return table;
}

inline const Operation& operation(const std::string& name)
{
    for (const Operation& op : operations())
        if (name == op.name)
            return op;
    throw std::invalid_argument("no operation " + name);
}

// What an operation answers, and the line it prints, when its privileged
// command fails (ends with `status`, or, with `status` negative, cannot be
// started: the negated errno): a read answers as a failed read does, a
// start or stop request 0, a write -1.
struct FailedCommand {
    std::int32_t answer;
    std::string printed;
};

inline FailedCommand failedCommand(const Operation& op, int status)
{
    struct Doing {
        const char* name;
        std::int32_t answer;
        const char* doing;
    };
    static const Doing table[] = {
        {"Copro_isFwRunning", 0, "reading remoteproc0/state"},
        {"Copro_stopFw", 0, "sending stop to remoteproc0/state"},
        {"Copro_startFw", 0, "sending start to remoteproc0/state"},
        {"Copro_getFwPath", -1, "reading firmware_class/parameters/path"},
        {"Copro_setFwPath", -1, "setting firmware_class/parameters/path"},
        {"Copro_getFwName", -1, "reading remoteproc0/firmware"},
        {"Copro_setFwName", -1, "setting remoteproc0/firmware"},
    };
    for (const Doing& row : table) {
        if (op.name != std::string(row.name))
            continue;
        const std::string start = std::string("CA7 : Error ") + row.doing + ": ";
        if (status < 0)
            return {row.answer, start + "the shell for su root -c cannot be started, err=" +
                                    std::to_string(status) + "\n"};
        return {row.answer, start + "su root -c ended with status " + std::to_string(status) +
                                ": su refused this user (let it through su without a password), this "
                                "process may not gain privileges (drop NoNewPrivileges=yes from its "
                                "service, or run it as root), or the command failed as root\n"};
    }
    ADD_FAILURE() << "no failed command for " << op.name;
    return {};
}

// Runs op and checks its answer and line for a privileged command that
// fails as failedCommand() says.
inline void expectFailedCommand(RTSCoproHelper& helper, const Operation& op, int status)
{
    SCOPED_TRACE(op.name);
    const FailedCommand failed = failedCommand(op, status);
    const board::Outcome outcome = board::capture([&] { return op.call(helper); });
    EXPECT_EQ(failed.answer, outcome.answer);
    EXPECT_EQ(failed.printed, outcome.printed);
}

// The privileged reads: the operations that go through a relay file.
inline std::vector<const Operation*> relayReads()
{
    std::vector<const Operation*> reads;
    for (const Operation& op : operations())
        if (op.relay)
            reads.push_back(&op);
    return reads;
}

}  // namespace firmware
