#pragma once
// Cancellation of long tasks: std::stop_source/std::stop_token plus an interruptible sleep.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace qm {

using StopSource = std::stop_source;
using StopToken = std::stop_token;

// Sleeps for `d` or until a stop is requested; true when it slept the whole time.
template <class Rep, class Period>
bool sleep_for(const StopToken& token, std::chrono::duration<Rep, Period> d) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lk(mu);
    cv.wait_for(lk, token, d, [] { return false; });
    return !token.stop_requested();
}

}  // namespace qm
