#pragma once

// Waiting for what another process, a thread or the kernel does a moment
// after the call that asked for it: a deadline far above what it takes on a
// loaded machine, so that only a fault runs into it.
// Plain C++, no test framework: callers check the results.
#include <chrono>
#include <functional>
#include <thread>

namespace support {

// Whether pred() comes true within `within`, asked every few milliseconds.
inline bool eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds within = std::chrono::seconds(5))
{
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace support
