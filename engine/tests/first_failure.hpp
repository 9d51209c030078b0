// For the engine's tests of many connections: the first failure any of them saw.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

namespace engine_tests {

// Kept once, without its stack trace; the run stops at it.
class Failure {
   public:
    void Set(const std::string& what) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (message_.empty()) message_ = what.substr(0, what.find('\n'));
        failed_ = true;
    }
    bool failed() const { return failed_; }
    std::string message() {
        std::lock_guard<std::mutex> lock(mutex_);
        return message_;
    }

   private:
    std::mutex mutex_;
    std::string message_;
    std::atomic<bool> failed_{false};
};

}  // namespace engine_tests
