// Coverage-guided fuzzer (libFuzzer) of the privileged write of the firmware
// search path and the firmware file name. For every string either the file
// receives exactly its bytes (and one line feed after a name), or the call
// is refused with a negative answer and the file is untouched; no input ever
// runs a command of its own (a canary file that injected commands in the
// dictionary would create stays absent).
//
// Runs on the stand-in board, as root there, with USER set to a non-root
// name so that every call goes through `su root -c`:
//   tests/board/standin-board build-sanitize/tests/fuzz/fuzz_privileged_write \
//       -dict=tests/fuzz/shell.dict -max_len=300 -close_fd_mask=1 CORPUS_DIR tests/fuzz/seeds
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "RTSCoproHelper.h"
#include "board_fixture.h"
#include "files.h"

namespace {

const char kPath[] = "/sys/module/firmware_class/parameters/path";
const char kFirmware[] = "/sys/class/remoteproc/remoteproc0/firmware";
const char kCanary[] = "/tmp/c";  // what the dictionary's commands touch
const char kUntouched[] = "untouched\n";
// What the 1024-byte command line must always take: any string of up to 238
// bytes (each byte as a four-byte escape), and any search path the kernel
// takes (255 bytes) made of letters, digits and "/._-", which pass as
// themselves.
const std::size_t kLongestOfAnyBytes = 238;
const std::size_t kLongestPath = 255;

bool plainPath(const std::string& value)
{
    for (unsigned char byte : value)
        if (!std::isalnum(byte) && byte != '/' && byte != '.' && byte != '_' && byte != '-')
            return false;
    return true;
}

[[noreturn]] void fail(const std::string& what, const std::string& value)
{
    std::fprintf(stderr, "fuzz_privileged_write: %s for a string of %zu bytes\n", what.c_str(),
                 value.size());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    if (!std::getenv("RTS_STANDIN_BOARD")) {
        std::fprintf(stderr, "fuzz_privileged_write: run it through tests/board/standin-board: "
                             "it writes the remoteproc sysfs files\n");
        std::exit(2);
    }
    if (const char* reason = std::getenv("RTS_BOARD_NO_SU")) {
        std::fprintf(stderr, "fuzz_privileged_write: SKIP: %s\n", reason);
        std::exit(77);
    }
    // Plain files of the fuzzer's own at the sysfs paths, which hold what
    // is written byte for byte (the board's kernel keeps its own text).
    for (const char* dir : {"/sys/class/remoteproc/remoteproc0", "/sys/module/firmware_class/parameters"}) {
        static std::vector<std::unique_ptr<board::MountOver>> plainFiles;
        plainFiles.emplace_back(std::make_unique<board::MountOver>("none", dir, "tmpfs", 0, "mode=0755"));
        if (!plainFiles.back()->ok()) {
            std::fprintf(stderr, "fuzz_privileged_write: %s\n", plainFiles.back()->error().c_str());
            std::exit(2);
        }
    }
    setenv("USER", "fuzz-user", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    // The first byte picks the file; the string ends at the first zero byte.
    const bool name = data[0] & 1;
    const char* bytes = reinterpret_cast<const char*>(data + 1);
    const std::string value(bytes, strnlen(bytes, size - 1));
    const char* file = name ? kFirmware : kPath;
    support::writeFile(file, kUntouched);
    unlink(kCanary);

    RTSCoproHelper helper;
    const std::int32_t answer = name ? board::setFwName(helper, value) : board::setFwPath(helper, value);

    const std::string written = support::readFile(file).value_or("");
    if (answer >= 0) {
        if (static_cast<std::size_t>(answer) != value.size())
            fail("the answer is " + std::to_string(answer) + ", not the length,", value);
        if (written != (name ? value + "\n" : value))
            fail("the file does not hold exactly the string (and a line feed after a name)", value);
    } else {
        if (value.size() <= kLongestOfAnyBytes || (value.size() <= kLongestPath && plainPath(value)))
            fail("a string that fits the command line was refused", value);
        if (written != kUntouched)
            fail("a refused string changed the file", value);
    }
    if (access(kCanary, F_OK) == 0)
        fail("a command from the string ran", value);
    return 0;
}
