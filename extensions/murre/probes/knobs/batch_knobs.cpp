// The replicated apply batch knobs and the concurrent append probe.
#include "duckdb/common/exception.hpp"
#include "duckdb/common/string_util.hpp"
#include "duckdb/common/types/data_chunk.hpp"
#include "extensions/murre/apply/replicated/replicated_apply_test_hooks.hpp"
#include "extensions/murre/probes/knobs/batch_append.hpp"
#include "extensions/murre/probes/knobs/knob_bodies.hpp"
#include "extensions/murre/probes/knobs/knob_call.hpp"
#include "extensions/murre/wire/murre_typed_mutation_entries.hpp"

namespace duckdb::murre {
namespace {

// One second in microseconds. The range text in CoalescingWindow repeats this number, so change
// both together.
constexpr std::uint64_t kMaxWindowUs = 1000000;
// MurreRunBatchAppend gives each child a thread, so the upper bound also caps the threads one call
// starts.
constexpr std::uint64_t kMinChildren = 2, kMaxChildren = 64;

std::string ChildRejections(KnobCall& c) {
    MurreSetReplicatedBatchChildRejectionsForTesting(c.U64(0));
    return StringUtil::Format("batch_child_rejections=%s", KnobU64(c.U64(0)));
}

// The answer is worked out from the argument, not read back from the hook: an empty path reads
// "off", other text "armed".
std::string CommitHold(KnobCall& c) {
    const auto path = c.Text(0);
    MurreSetReplicatedApplyCommitHoldForTesting(path);
    return path.empty() ? "batch_commit_hold=off" : "batch_commit_hold=armed";
}

std::string CoalescingWindow(KnobCall& c) {
    const auto group = c.Text(0);
    const auto window = c.U64(1);
    // Both ends are allowed: 1 and 1000000 pass, 0 and 1000001 raise.
    if (group.empty() || window < 1 || window > kMaxWindowUs) {
        throw InvalidInputException("batch coalescing probe requires a group and window in [1, 1000000]us");
    }
    auto activation = KnobActivation();
    // Without an activation the id stays empty. The id test below therefore also keeps the
    // activation from being dereferenced when it is null.
    const auto id = activation ? ResolveKnobGroup(*activation, group) : std::string();
    if (id.empty() || !activation->SetCoalescingWindowForGroup(id, window)) {
        throw InvalidInputException("catalog group '%s' is not active", group);
    }
    return StringUtil::Format("group=%s,window_us=%s", group, KnobU64(window));
}

// group, catalog ids, tenant ids, schema, table, count, first id
std::string BatchAppend(KnobCall& c) {
    const auto group = c.Text(0), schema = c.Text(3), table = c.Text(4);
    const auto catalogs = c.Texts(1), tenants = c.Texts(2);
    const auto count = c.U64(5);
    const auto first_id = c.I64(6);
    // The two lists must be exactly as long as count, because the loop below indexes both up to
    // count - 1.
    if (group.empty() || schema.empty() || table.empty() || count < kMinChildren || count > kMaxChildren ||
        catalogs.size() != count || tenants.size() != count) {
        throw InvalidInputException(
            "batch append probe requires one canonical catalog_id and storage-owner tenant_id per child");
    }
    auto activation = KnobActivation();
    const auto id = activation ? ResolveKnobGroup(*activation, group) : std::string();
    if (id.empty() || !activation->IsLeaderForGroup(id)) {
        throw InvalidInputException("catalog group '%s' is not led by this process", group);
    }
    // The base group is encoded as an empty catalog group; other names go into the entry
    // unchanged.
    const auto catalog_group = group == "__base__" ? std::string() : group;
    std::vector<MurreBatchAppendChild> children(count);
    for (std::uint64_t i = 0; i < count; ++i) {
        if (catalogs[i].empty() || tenants[i].empty()) {
            throw InvalidInputException("batch append probe child scope must not be empty");
        }
        // The sum is made unsigned so that it wraps where signed addition would be undefined. With
        // first_id -1 and i 2 the row id is 1.
        const auto row_id = static_cast<std::int64_t>(static_cast<std::uint64_t>(first_id) + i);
        DataChunk chunk;
        chunk.Initialize(Allocator::DefaultAllocator(), {LogicalType::BIGINT, LogicalType::VARCHAR});
        chunk.SetValue(0, 0, Value::BIGINT(row_id));
        chunk.SetValue(1, 0, Value("after_" + std::to_string(row_id)));
        chunk.SetCardinality(1);
        // The index keeps request ids apart within one call: schema s, table t and i 0 give
        // "t131:append:s.t:0:sprobe". A second call with the same schema and table builds the same
        // ids again.
        const auto request_id = StringUtil::Format("t131:append:%s.%s:%s:sprobe", schema, table, KnobU64(i));
        children[i].encoded = MurreEncodeReplicatedAppendChunkMutation(id, catalogs[i], tenants[i], "t131", request_id,
                                                                       schema, table, chunk, catalog_group);
        // Decoding here, before the threads exist, keeps its cost out of the measured submit
        // latency.
        children[i].entry = MurreDecodeReplicatedEntry(children[i].encoded);
    }
    MurreBatchAppendOutcome outcome;
    try {
        outcome = MurreRunBatchAppend(*activation, id, children);
    } catch (std::system_error& e) {
        // A failed thread start arrives here after the started threads were joined without
        // submitting, so no row was proposed.
        throw InvalidInputException("batch append probe could not start a submission thread: %s", e.what());
    }
    // Accepted includes duplicates. Answers with other codes count in neither total, so with 4
    // children, 3 accepted and one that threw, the text shows accepted=3 and rejected=0.
    return StringUtil::Format("ok,count=%s,accepted=%s,rejected=%s,p50_us=%s,p99_us=%s", KnobU64(count),
                              KnobU64(outcome.accepted), KnobU64(outcome.rejected), KnobU64(outcome.p50_us),
                              KnobU64(outcome.p99_us));
}

}  // namespace

void InstallBatchKnobs() {
    RegisterTextKnob("murre_replicated_batch_child_rejection_probe", ChildRejections);
    RegisterTextKnob("murre_replicated_batch_commit_hold_probe", CommitHold);
    RegisterTextKnob("murre_replicated_batch_coalescing_window_probe", CoalescingWindow);
    RegisterTextKnob("murre_replicated_batch_append_probe", BatchAppend);
}

}  // namespace duckdb::murre
