#include "extensions/lake_formats/tantivy/tantivy_writer_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

namespace duckdb {

namespace {

constexpr auto kPoll = std::chrono::milliseconds(20);

struct BusyLocations {
    std::mutex lock;
    std::condition_variable freed;
    std::set<string> busy;
};

BusyLocations& Busy() {
    static BusyLocations b;
    return b;
}

}  // namespace

string TantivyWriterLockFile(const string& index_dir) {
    return index_dir + "/.insert.lock";
}

TantivyWriterLock::TantivyWriterLock(ClientContext& context, string location_p, const string& lock_file)
    : location(std::move(location_p)) {
    auto& b = Busy();
    {
        std::unique_lock guard(b.lock);
        while (b.busy.count(location)) {
            if (context.interrupted) throw InterruptException();
            b.freed.wait_for(guard, kPoll);
        }
        b.busy.insert(location);
    }
    try {
        if (lock_file.empty()) return;
        fd.reset(::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
        if (!fd) throw IOException("cannot open the writer lock '%s': %s", lock_file, strerror(errno));
        while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
            if (errno != EWOULDBLOCK && errno != EINTR)
                throw IOException("cannot lock '%s': %s", lock_file, strerror(errno));
            if (context.interrupted) throw InterruptException();
            std::this_thread::sleep_for(kPoll);
        }
    } catch (...) {
        std::lock_guard guard(b.lock);
        b.busy.erase(location);
        b.freed.notify_all();
        throw;
    }
}

TantivyWriterLock::~TantivyWriterLock() {
    fd.reset();  // closing drops the advisory lock
    auto& b = Busy();
    std::lock_guard guard(b.lock);
    b.busy.erase(location);
    b.freed.notify_all();
}

}  // namespace duckdb
