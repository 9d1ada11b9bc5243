#pragma once

// Whole files read and written as the tests' own fixtures: a test puts text
// at a path and reads back what a call left there.
// Plain C++ and POSIX, no test framework: callers check the results.
#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace support {

// The whole text of a file, or nothing when it cannot be opened.
inline std::optional<std::string> readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Makes the file hold exactly text, with the given mode.
inline void writeFile(const std::string& path, const std::string& text, mode_t mode = 0644)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    chmod(path.c_str(), mode);
}

// Whether anything is at path, a dangling link included.
inline bool exists(const std::string& path)
{
    struct stat info;
    return lstat(path.c_str(), &info) == 0;
}

}  // namespace support
