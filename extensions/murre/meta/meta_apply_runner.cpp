/*
 * Puts the replicated-entry apply target runner behind the small MurreMetaEntryRunner interface,
 * so callers pass bytes, index and term without seeing the runner's types.
 */
#include "extensions/murre/meta/meta_apply_runner.hpp"

#include "extensions/murre/apply/replicated/replicated_entry_apply_target.hpp"
#include "extensions/murre/runtime/apply_target.hpp"

namespace duckdb {
namespace {

// The node's replicated-entry apply target runner, opened on the one group.
class GroupEntryRunner final : public MurreMetaEntryRunner {
   public:
    GroupEntryRunner(DatabaseInstance& db, const std::string& group_id)
        : runner_(MurreCreateReplicatedEntryApplyTargetRunner(db)) {
        MurreMultiRaftApplyTargetRef ref;
        ref.group_id = group_id;
        // Opening in the constructor means that no caller can hold a runner without a group. If
        // Open throws, the exception leaves MurreOpenMetaEntryRunner and no object is returned.
        runner_->Open(ref);
    }

    bool TryApplyEncodedPayloadAtIndex(const std::string& payload, std::uint64_t index, std::uint64_t term) override {
        return runner_->TryApplyEncodedPayloadAtIndex(payload, index, term);
    }

   private:
    std::shared_ptr<MurreReplicatedEntryApplyTargetRunner> runner_;
};

}  // namespace

std::shared_ptr<MurreMetaEntryRunner> MurreOpenMetaEntryRunner(DatabaseInstance& db, const std::string& group_id) {
    return std::make_shared<GroupEntryRunner>(db, group_id);
}

}  // namespace duckdb
