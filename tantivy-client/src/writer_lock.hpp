#pragma once
// One writer at a time per local index folder, across threads and processes: an advisory lock
// on ".insert.lock" inside the folder, held from a writer's creation to its end. The kernel
// drops it with a process that dies, so a killed writer never blocks the next one.
#include <atomic>
#include <string>

#include "common/unique_fd.hpp"
#include "tantivy-client/src/io_error.hpp"

namespace tantivy_client {

inline constexpr const char* kWriterLockFile = ".insert.lock";

class WriterLock {
   public:
    // Waits for the folder's lock (the folder must exist). The wait ends early, with an
    // Interrupted error, once the calling thread's stop flag is set.
    static IoResult<WriterLock> acquire(const std::string& folder);

    WriterLock() = default;
    bool held() const { return static_cast<bool>(fd_); }

   private:
    explicit WriterLock(qm::UniqueFd fd) : fd_(std::move(fd)) {}
    qm::UniqueFd fd_;  // closing it drops the lock
};

// The flag a lock wait on this thread polls, for its scope; the engine binds the statement's
// interrupt flag, so that a cancelled statement stops waiting.
class ScopedStopFlag {
   public:
    explicit ScopedStopFlag(const std::atomic<bool>* flag);
    ~ScopedStopFlag();
    ScopedStopFlag(const ScopedStopFlag&) = delete;
    ScopedStopFlag& operator=(const ScopedStopFlag&) = delete;

   private:
    const std::atomic<bool>* previous_;
};

// The text of the error a stopped wait gives.
inline constexpr const char* kLockWaitStopped = "interrupted while waiting for the index's writer lock";

}  // namespace tantivy_client
