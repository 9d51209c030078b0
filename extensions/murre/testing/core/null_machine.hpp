#pragma once
// A state machine that only remembers the last index it was given, for tests and benchmarks.
#include <atomic>

#include "extensions/murre/raft/types/nuraft.hpp"

namespace nuraft::testing {

class NullMachine final : public state_machine {
   public:
    ptr<buffer> commit(std::uint64_t idx, buffer&) override {
        last_ = idx;
        return nullptr;
    }
    void commit_config(std::uint64_t idx, ptr<cluster_config>&) override { last_ = idx; }
    bool apply_snapshot(snapshot&) override { return false; }
    ptr<snapshot> last_snapshot() override { return nullptr; }
    std::uint64_t last_commit_index() override { return last_; }
    void create_snapshot(snapshot&, async_result<bool>::handler_type& done) override {
        bool ok = false;
        ptr<std::exception> err;
        done(ok, err);
    }

   private:
    std::atomic<std::uint64_t> last_{0};
};

}  // namespace nuraft::testing
