#pragma once
// An apply target of integer registers for tests and checks: "P <key> <value>" sets a register,
// "A <key> <delta>" adds to it, "C <key> <expected> <new>" sets it only while it holds
// <expected> and answers "cas_swapped" or "cas_failed" (trailing spaces are ignored). A request id applied once is not
// applied again; reused with other bytes it is refused. With a snapshot path the state is
// loaded at Open and written, replacing the file atomically, at Close.
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "extensions/murre/runtime/apply_target.hpp"

namespace duckdb {

class MurreKvApplyTarget final : public MurreMultiRaftApplyTarget {
   public:
    explicit MurreKvApplyTarget(std::string snapshot_path = {}) : snapshot_path_(std::move(snapshot_path)) {}

    void Open(const MurreMultiRaftApplyTargetRef& ref) override;
    void Close() override;
    void Apply(MurreMultiRaftAppliedCommand& command) override;
    std::uint64_t AppliedIndex() override;
    // Even while no apply is changing the state; moves on with every applied command.
    std::pair<std::uint64_t, std::uint64_t> ReadVisibilitySnapshotLockFree() override;
    std::uint64_t AuxiliaryCounterB() override { return degraded_.load() ? 1 : 0; }
    void SetDegraded(bool degraded) { degraded_.store(degraded); }
    std::string ExportSnapshot(std::uint64_t index) override;
    void InstallSnapshot(std::uint64_t index, const std::string& payload) override;

    std::optional<std::int64_t> Register(const std::string& key);
    std::uint64_t AppliedCount();
    std::uint64_t DuplicateCount();
    // FNV-1a chained over every applied payload: its length as 8 bytes little-endian, then its bytes.
    std::uint64_t Checksum();
    bool IsOpen();
    // Throws from the next Close.
    void FailNextClose();

   private:
    std::string SnapshotLocked() const;
    void LoadLocked(const std::string& text);

    const std::string snapshot_path_;
    std::mutex mutex_;
    bool open_ = false;
    bool fail_next_close_ = false;
    std::uint64_t applied_index_ = 0;
    std::uint64_t applied_count_ = 0;
    std::uint64_t duplicate_count_ = 0;
    std::uint64_t checksum_ = 0xcbf29ce484222325ULL;
    std::map<std::string, std::int64_t> registers_;
    std::map<std::string, std::uint64_t> request_digests_;
    std::atomic<std::uint64_t> visibility_version_{2};
    std::atomic<std::uint64_t> visible_index_{0};
    std::atomic<bool> degraded_{false};
};

}  // namespace duckdb
