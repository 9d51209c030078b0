#pragma once
// An apply target whose state is the concatenation of every applied payload, for snapshot
// tests that need large snapshots. Its install can be told to fail once after it wrote.
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>

#include "extensions/murre/runtime/apply_target.hpp"

namespace duckdb {

class MurreBlobApplyTarget final : public MurreMultiRaftApplyTarget {
   public:
    void Open(const MurreMultiRaftApplyTargetRef&) override {}
    void Close() override {}
    void Apply(MurreMultiRaftAppliedCommand& c) override {
        std::lock_guard lock(mutex_);
        state_ += c.payload;
        applied_ = c.log_index;
    }
    std::uint64_t AppliedIndex() override {
        std::lock_guard lock(mutex_);
        return applied_;
    }
    std::string ExportSnapshot(std::uint64_t) override {
        std::lock_guard lock(mutex_);
        return state_;
    }
    void InstallSnapshot(std::uint64_t index, const std::string& payload) override {
        std::lock_guard lock(mutex_);
        state_ = payload;
        applied_ = index;
        ++installs_;
        if (fail_after_write_.exchange(false)) throw std::runtime_error("install failed after writing");
    }
    void FailNextInstallAfterWriting() { fail_after_write_.store(true); }
    std::string State() {
        std::lock_guard lock(mutex_);
        return state_;
    }
    int Installs() {
        std::lock_guard lock(mutex_);
        return installs_;
    }

   private:
    std::mutex mutex_;
    std::string state_;
    std::uint64_t applied_ = 0;
    int installs_ = 0;
    std::atomic<bool> fail_after_write_{false};
};

}  // namespace duckdb
