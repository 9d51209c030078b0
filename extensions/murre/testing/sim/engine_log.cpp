#include "extensions/murre/testing/sim/engine_log.hpp"

#include <stdexcept>

#include "extensions/murre/raft/log/core_multiraft_log_engine.hpp"

namespace murre::sim {

namespace {
// The engine's file on the node's disk; the node's own log file is "log".
constexpr const char* kEngineFile = "multiraft-log";
}  // namespace

SimEngineLog::SimEngineLog(Loop& loop, int node, SimDisk& disk, SimClock& clock)
    : loop_(loop), node_(node), disk_(disk), clock_(clock), store_(std::make_shared<SimBlockStore>(disk, kEngineFile)) {
    // The window was waited out on the virtual clock before the flush event runs: the commit
    // cycle itself has nothing left to wait for.
    engine_ = duckdb::MurreCreateCoreMultiRaftLogEngine(store_, [](std::chrono::microseconds) {});
    group_ = std::make_shared<duckdb::MurreMultiRaftGroupLogStore>("sim", engine_);
    if (!engine_->Recover()) throw std::runtime_error("the engine log could not be recovered");
}

std::uint64_t SimEngineLog::append(nuraft::ptr<nuraft::log_entry>& entry) {
    ++changes_;
    return group_->append(entry);
}

void SimEngineLog::write_at(std::uint64_t index, nuraft::ptr<nuraft::log_entry>& entry) {
    ++changes_;
    group_->write_at(index, entry);
}

void SimEngineLog::apply_pack(std::uint64_t index, nuraft::buffer& pack) {
    ++changes_;
    group_->apply_pack(index, pack);
}

bool SimEngineLog::compact(std::uint64_t last_log_index) {
    ++changes_;
    // Past the end of the log only an installed snapshot moves the start: the log then starts after it.
    if (last_log_index >= group_->next_slot()) return group_->install_snapshot_through(last_log_index);
    return group_->compact(last_log_index);
}

void SimEngineLog::end_of_append_batch(std::uint64_t, std::uint64_t) {
    if (flush_scheduled_) return;
    flush_scheduled_ = true;
    std::weak_ptr<SimEngineLog> weak = weak_from_this();
    // The window on the node's clock, then the disk's latency; both are events of the node, so
    // a crash in between drops them with everything staged.
    const std::uint64_t window = clock_.true_delay(engine_->GroupCommitWindowMicros());
    loop_.after(window, node_, [weak] {
        auto self = weak.lock();
        if (!self) return;
        self->disk_.request_sync(kEngineFile, [weak] {
            if (auto s = weak.lock()) s->flush_now();
        });
    });
}

void SimEngineLog::flush_now() {
    flush_scheduled_ = false;
    const std::uint64_t before = group_->last_durable_index();
    // The group store fail-stops the process when the flush fails twice.
    group_->end_of_append_batch(0, 0);
    if (group_->last_durable_index() != before && on_durable_) on_durable_();
}

bool SimEngineLog::flush() {
    const std::uint64_t before = group_->last_durable_index();
    const bool ok = group_->flush();
    if (ok && group_->last_durable_index() != before && on_durable_) on_durable_();
    return ok;
}

nuraft::ptr<SimEngineLog> open_engine_log(Loop& loop, int node, SimDisk& disk, SimClock& clock) {
    return std::make_shared<SimEngineLog>(loop, node, disk, clock);
}

}  // namespace murre::sim
