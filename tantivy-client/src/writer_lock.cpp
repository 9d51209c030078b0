/*
 * Takes an exclusive flock on a file inside the index folder by polling, so that a thread-local
 * flag can end the wait between tries. ScopedStopFlag installs that flag for the calling thread
 * only and puts the previous one back, so scopes must end in reverse order.
 */
#include "tantivy-client/src/writer_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

namespace tantivy_client {

namespace {

thread_local const std::atomic<bool>* stop_flag = nullptr;

}  // namespace

ScopedStopFlag::ScopedStopFlag(const std::atomic<bool>* flag) : previous_(stop_flag) {
    stop_flag = flag;
}

ScopedStopFlag::~ScopedStopFlag() {
    stop_flag = previous_;
}

IoResult<WriterLock> WriterLock::acquire(const std::string& folder) {
    const std::string path = folder + "/" + kWriterLockFile;
    qm::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) {
        auto e = IoError::from_errno(errno);
        return io_fail(e.kind, "cannot open the writer lock '" + path + "': " + e.message);
    }
    // Each acquire opens the file anew, so two writers of one process exclude each other too.
    auto pause = std::chrono::milliseconds(1);
    // A blocking flock could not watch the flag. The pause doubles from 1 to 16 ms and then stays
    // at 20 ms, since 32 is capped.
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR) {
            auto e = IoError::from_errno(errno);
            return io_fail(e.kind, "cannot lock '" + path + "': " + e.message);
        }
        if (stop_flag && stop_flag->load(std::memory_order_relaxed))
            return io_fail(IoErrorKind::Other, kLockWaitStopped);
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
    return WriterLock(std::move(fd));
}

}  // namespace tantivy_client
