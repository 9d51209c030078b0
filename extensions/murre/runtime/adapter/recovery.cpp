#include "extensions/murre/runtime/adapter/recovery.hpp"

#include <stdexcept>

namespace duckdb {

void MurreRecoverGroupAtStart(const MurreMultiRaftGroupConfig& config, MurreMultiRaftStateMachine& state_machine,
                              MurreMultiRaftStateManager& state_manager) {
    std::uint64_t index = config.seed_snapshot_index;
    std::uint64_t term = config.seed_snapshot_term;
    std::string payload = config.seed_snapshot_payload;
    // The loader reads what is stored now: a group started again after it took a snapshot has
    // outgrown the values it was configured with.
    if (config.seed_snapshot_loader) {
        index = term = 0;
        payload.clear();
        config.seed_snapshot_loader(index, term, payload);
    }
    // A payload that is itself a group envelope must be this group's.
    MurreDecodedSnapshotPayload envelope;
    if (MurreDecodeSnapshotPayload(payload, envelope)) {
        if (envelope.group_id != state_machine.GroupId() || envelope.shard_id != state_machine.ShardId())
            throw std::runtime_error("multi-raft runtime snapshot identity mismatch");
        if (index != 0 && envelope.index != index)
            throw std::runtime_error("multi-raft runtime snapshot index mismatch");
        index = envelope.index;
        payload = std::move(envelope.payload);
    }
    const auto& target = config.apply_target;
    if (payload.empty()) {
        const std::uint64_t applied = target ? target->AppliedIndex() : 0;
        if (applied == 0) return;
        state_machine.RecoverAppliedIndex(applied);
        return;
    }
    if (index == 0 && target) index = target->AppliedIndex();
    if (index == 0 || !target)
        throw std::runtime_error("multi-raft seeded snapshot recovery requires target, index, and payload");
    if (target->AppliedIndex() < index) target->InstallSnapshot(index, payload);
    state_machine.RecoverSeededSnapshot(index, term, payload, state_manager.load_config());
}

}  // namespace duckdb
