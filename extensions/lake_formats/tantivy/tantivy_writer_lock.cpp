/*
 * Holds a process-wide set of busy locations under one mutex: a constructor waits until its
 * location is absent, then inserts it, and the destructor erases it and wakes the waiters.
 */
#include "extensions/lake_formats/tantivy/tantivy_writer_lock.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>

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

TantivyWriterLock::TantivyWriterLock(ClientContext& context, string location_p) : location(std::move(location_p)) {
    auto& b = Busy();
    std::unique_lock guard(b.lock);
    while (b.busy.count(location)) {
        if (context.interrupted) throw InterruptException();
        // The wait is timed because nothing here signals `freed` on an interrupt; each wake
        // rechecks both conditions.
        b.freed.wait_for(guard, kPoll);
    }
    b.busy.insert(location);
}

TantivyWriterLock::~TantivyWriterLock() {
    auto& b = Busy();
    std::lock_guard guard(b.lock);
    b.busy.erase(location);
    b.freed.notify_all();
}

}  // namespace duckdb
