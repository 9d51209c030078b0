/*
 * Holds the replaceable functions through which a cluster node reaches its Raft service, log
 * checks, snapshot schedule, read fence and response stamp. Setters store a function under one
 * mutex, and callers copy it out under that mutex and run the copy after releasing it. A slot that
 * was not set yields an exception, an empty value or zero, depending on the seam.
 */
#include "extensions/murre/server/cluster/cluster_seams.hpp"

#include <atomic>
#include <mutex>

#include "duckdb/common/exception.hpp"

namespace duckdb {
namespace {

// Installed once at start-up (or by a test before it serves); read on every call.
std::mutex seams_lock;
// A function-local static is built on first use, so a setter may run during another file's static
// initialization. The other slots follow the same pattern.
MurreClusterRaftServiceFactory& Factory() {
    static MurreClusterRaftServiceFactory factory;
    return factory;
}
MurreAppliedIndexReader& AppliedIndexReader() {
    static MurreAppliedIndexReader reader;
    return reader;
}
MurreRaftLogCoverageReader& CoverageReader() {
    static MurreRaftLogCoverageReader reader;
    return reader;
}
MurreSnapshotDRSchedule& Schedule() {
    static MurreSnapshotDRSchedule schedule;
    return schedule;
}
MurreDmlReadFence& Fence() {
    static MurreDmlReadFence fence;
    return fence;
}
std::atomic<uint64_t (*)()> stamp_source{nullptr};

// The lock covers only the copy. An installed function can therefore be slow, or use these seams
// itself, without blocking on `seams_lock`.
template <class F>
F Copy(F& slot) {
    std::lock_guard guard(seams_lock);
    return slot;
}

}  // namespace

void MurreSetClusterRaftServiceFactory(MurreClusterRaftServiceFactory factory) {
    std::lock_guard guard(seams_lock);
    Factory() = std::move(factory);
}

bool MurreHasClusterRaftServiceFactory() {
    return static_cast<bool>(Copy(Factory()));
}

std::unique_ptr<MurreClusterRaftService> MurreMakeClusterRaftService(DatabaseInstance& db,
                                                                     MurreClusterOptions options) {
    auto factory = Copy(Factory());
    if (!factory) throw IOException("murre_cluster_serve: this build has no cluster Raft service");
    auto service = factory(db, std::move(options));
    // A factory that returns null is treated like a missing one, so callers get a non-null service
    // or an exception.
    if (!service) throw IOException("murre_cluster_serve: this build has no cluster Raft service");
    return service;
}

void MurreSetAppliedIndexReader(MurreAppliedIndexReader reader) {
    std::lock_guard guard(seams_lock);
    AppliedIndexReader() = std::move(reader);
}

std::optional<uint64_t> MurreTryReadReplicatedAppliedIndex(DatabaseInstance& db, const std::string& group) {
    auto reader = Copy(AppliedIndexReader());
    if (!reader) return std::nullopt;
    return reader(db, group);
}

void MurreSetRaftLogCoverageReader(MurreRaftLogCoverageReader reader) {
    std::lock_guard guard(seams_lock);
    CoverageReader() = std::move(reader);
}

MurreRaftLogCoverage MurreReadRaftLogCoverage(DatabaseInstance& db, const MurreClusterOptions& options,
                                              const std::string& group, uint64_t applied_index) {
    auto reader = Copy(CoverageReader());
    if (!reader) return {};
    return reader(db, options, group, applied_index);
}

void MurreSetSnapshotDRSchedule(MurreSnapshotDRSchedule schedule) {
    std::lock_guard guard(seams_lock);
    Schedule() = std::move(schedule);
}

// The reference points to this thread's copy, which the thread's next call overwrites; copy the
// value to keep it longer.
const MurreSnapshotDRSchedule& MurreCurrentSnapshotDRSchedule() {
    // Copied per thread so a later install never changes a schedule that is running.
    thread_local MurreSnapshotDRSchedule copy;
    copy = Copy(Schedule());
    return copy;
}

void MurreSetDmlReadFence(MurreDmlReadFence fence) {
    std::lock_guard guard(seams_lock);
    Fence() = std::move(fence);
}

std::string MurreMultiRaftDmlReadFenceReason() {
    auto fence = Copy(Fence());
    return fence ? fence() : std::string();
}

void MurreSetRaftResponderStampSource(uint64_t (*source)()) {
    // The release store pairs with the acquire load below, so a reader that sees the pointer also
    // sees what was set up before it. No mutex is taken for a stamp.
    stamp_source.store(source, std::memory_order_release);
}

uint64_t MurreRaftResponderStamp() {
    auto source = stamp_source.load(std::memory_order_acquire);
    return source ? source() : 0;
}

}  // namespace duckdb
