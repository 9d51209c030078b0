/*
 * Keeps one process-wide text behind a mutex: each successful set replaces the last, and reading
 * returns a copy, empty until a failure is stored.
 */
#include "extensions/murre/transport/raft_transport_last_failure.hpp"

#include <mutex>

#include "duckdb/common/error_data.hpp"

namespace duckdb {

namespace {

std::mutex& LastFailureMutex() {
    static auto* mutex = new std::mutex();
    return *mutex;
}

std::string& LastFailureText() {
    static auto* text = new std::string();
    return *text;
}

}  // namespace

void MurreSetRaftTransportLastFailure(const std::string& text) {
    try {
        // Locking and copying can both throw; the catch keeps failure reporting from raising a
        // failure of its own.
        std::lock_guard<std::mutex> lock(LastFailureMutex());
        LastFailureText() = text;
    } catch (...) {
    }
}

void MurreSetRaftTransportLastFailure(const char* label, const std::exception& error) {
    try {
        // The text is built before the other overload takes the mutex, so the lock covers only the
        // assignment.
        MurreSetRaftTransportLastFailure(std::string(label) + ": " + ErrorData(error).RawMessage());
    } catch (...) {
    }
}

std::string MurreRaftTransportLastFailure() {
    std::lock_guard<std::mutex> lock(LastFailureMutex());
    return LastFailureText();
}

}  // namespace duckdb
