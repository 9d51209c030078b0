// Probes of a named server's target groups: the asynchronous starts and their listener, the
// serial-epoch append start, and the authorization-revision model written by typed mutations.
#include "duckdb/common/exception.hpp"
#include "duckdb/common/string_util.hpp"
#include "duckdb/common/types/data_chunk.hpp"
#include "extensions/murre/probes/knobs/knob_bodies.hpp"
#include "extensions/murre/probes/knobs/knob_call.hpp"
#include "extensions/murre/server/murre_server_registry.hpp"
#include "extensions/murre/wire/murre_typed_mutation_entries.hpp"
#include "extensions/murre/wire/murre_typed_payloads.hpp"

namespace duckdb::murre {
namespace {

using Kind = MurreReplicatedPayloadType;

MurreServerRegistry& Registry(KnobCall& c) {
    return MurreServerRegistry::GetState(c.Database());
}

MurreUri Endpoint(KnobCall& c) {
    return MurreUri(c.Text(0), true);
}

std::string ReadBarrierStart(KnobCall& c) {
    auto target = Endpoint(c);
    return Registry(c).StartTargetGroupReadBarrierProbe(target, c.Text(1));
}
std::string SnapshotStart(KnobCall& c) {
    auto target = Endpoint(c);
    return Registry(c).StartTargetGroupSnapshotProbe(target, c.Text(1));
}
std::string StopRaftListener(KnobCall& c) {
    auto target = Endpoint(c);
    return Registry(c).StopRaftListenerProbe(target);
}

std::string PhysicalCatalogLedger(KnobCall& c) {
    return Registry(c).PhysicalCatalogLedgerProbe(c.Text(0));
}

// One-row chunks of the given types.
void OneRow(DataChunk& chunk, const vector<Value>& row) {
    vector<LogicalType> types;
    for (auto& value : row) types.push_back(value.type());
    chunk.Initialize(Allocator::DefaultAllocator(), types, 1);
    for (idx_t i = 0; i < row.size(); ++i) chunk.SetValue(i, 0, row[i]);
    chunk.SetCardinality(1);
}

// endpoint, catalog_id, tenant_id, group_id, schema, table, request_id, id, value, catalog_group
std::string SerialEpochAppendStart(KnobCall& c) {
    DataChunk row;
    OneRow(row, {Value::BIGINT(c.I64(7)), Value(c.Text(8))});
    const auto payload = MurreEncodeAppendChunkPayload(c.Text(4), c.Text(5), row);
    const auto entry =
        MurreEncodeTypedMutationRequest(c.Text(3), c.Text(1), c.Text(2), "t134-serial-epoch-probe",
                                        static_cast<uint32_t>(Kind::APPEND_CHUNK), c.Text(6), payload, c.Text(9));
    auto target = Endpoint(c);
    return Registry(c).StartTargetGroupDirectEntryProbe(target, entry);
}

// The authorization-revision model: a revision table holding (1, revision) and an audit table;
// every row goes in under the ordered request ids of one request epoch.
constexpr const char* kRevisionSession = "t144-authorization-revision-probe";
constexpr const char* kRevisionEpoch = "jseq:t144-authorization-watermark";

struct RevisionContext {
    MurreServerRegistry& registry;
    MurreUri endpoint;
    std::string catalog_id, tenant_id, request_prefix, group_id, catalog_group;

    std::string Propose(Kind kind, const std::string& request_id, const std::string& payload) {
        return registry.ProposeTypedMutationProbe(endpoint, catalog_id, tenant_id, kRevisionSession,
                                                  static_cast<uint32_t>(kind), request_id, payload, group_id,
                                                  catalog_group);
    }
};

std::string OrderedId(std::uint64_t sequence, const std::string& label) {
    return StringUtil::Format("%s:%s:%s", kRevisionEpoch, KnobU64(sequence), label);
}

// endpoint, catalog_id, tenant_id, schema, revision_table, audit_table, request_prefix, group_id,
// catalog_group
std::string RevisionSetup(KnobCall& c) {
    RevisionContext ctx{Registry(c), Endpoint(c), c.Text(1), c.Text(2), c.Text(6), c.Text(7), c.Text(8)};
    const auto schema = c.Text(3), revision_table = c.Text(4), audit_table = c.Text(5);
    struct Step {
        const char* name;
        Kind kind;
        std::string request_id;
        std::string payload;
    };
    DataChunk seed;
    OneRow(seed, {Value::SMALLINT(1), Value::UBIGINT(0)});
    const Step steps[] = {
        {"schema", Kind::CREATE_SCHEMA, ctx.request_prefix + ":1:schema", MurreEncodeCreateSchemaPayload(schema)},
        {"revision_table", Kind::CREATE_TABLE, ctx.request_prefix + ":2:revision_table",
         MurreEncodeCreateTablePayload(schema, revision_table, {"singleton", "revision"},
                                       {LogicalType::SMALLINT, LogicalType::UBIGINT}, {"", ""}, {1, 1},
                                       {"PRIMARY KEY(singleton)"})},
        {"audit_table", Kind::CREATE_TABLE, ctx.request_prefix + ":3:audit_table",
         MurreEncodeCreateTablePayload(schema, audit_table, {"id", "value"},
                                       {LogicalType::UBIGINT, LogicalType::VARCHAR}, {"", ""}, {1, 1},
                                       {"PRIMARY KEY(id)"})},
        {"seed", Kind::APPEND_CHUNK, OrderedId(1, "seed"), MurreEncodeAppendChunkPayload(schema, revision_table, seed)},
    };
    for (auto& step : steps) {
        const auto answer = ctx.Propose(step.kind, step.request_id, step.payload);
        if (!StringUtil::StartsWith(answer, "ok")) {
            return StringUtil::Format("setup_failed,step=%s,result=%s", step.name, answer);
        }
    }
    return "ok,schema=1,revision_table=1,audit_table=1,seed=1";
}

// endpoint, catalog_id, tenant_id, schema, revision_table, audit_table, batch_request_id,
// revision, group_id, catalog_group
std::string RevisionBatch(KnobCall& c) {
    RevisionContext ctx{Registry(c), Endpoint(c), c.Text(1), c.Text(2), "", c.Text(8), c.Text(9)};
    const auto schema = c.Text(3), revision_table = c.Text(4), audit_table = c.Text(5);
    const auto d = c.U64(7);
    std::vector<std::string> children;
    for (std::uint64_t k = 1; k <= 3; ++k) {
        DataChunk row;
        OneRow(row, {Value::UBIGINT(3 * d + k),
                     Value(StringUtil::Format("revision_%s_insert_%s", KnobU64((d + 1)), KnobU64(k)))});
        children.push_back(MurreEncodeTypedMutationRequest(
            ctx.group_id, ctx.catalog_id, ctx.tenant_id, kRevisionSession, static_cast<uint32_t>(Kind::APPEND_CHUNK),
            OrderedId(4 * d + 1 + k, StringUtil::Format("insert_%s", KnobU64(k))),
            MurreEncodeAppendChunkPayload(schema, audit_table, row), ctx.catalog_group));
    }
    DataChunk old_row, new_row;
    OneRow(old_row, {Value::SMALLINT(1), Value::UBIGINT(d)});
    OneRow(new_row, {Value::SMALLINT(1), Value::UBIGINT(d + 1)});
    children.push_back(MurreEncodeTypedMutationRequest(
        ctx.group_id, ctx.catalog_id, ctx.tenant_id, kRevisionSession, static_cast<uint32_t>(Kind::REPLACE_ROWS),
        OrderedId(4 * d + 5, "revision"), MurreEncodeReplaceRowsPayload(schema, revision_table, old_row, new_row),
        ctx.catalog_group));
    return ctx.Propose(Kind::TRANSACTION_BATCH, c.Text(6), MurreEncodeTransactionBatchPayload(children));
}

}  // namespace

void InstallTargetGroupKnobs() {
    RegisterTextKnob("murre_target_group_read_barrier_start_probe", ReadBarrierStart);
    RegisterTextKnob("murre_target_group_snapshot_start_probe", SnapshotStart);
    RegisterTextKnob("murre_target_group_stop_raft_listener_probe", StopRaftListener);
    RegisterTextKnob("murre_physical_catalog_ledger_probe", PhysicalCatalogLedger);
    RegisterTextKnob("murre_serial_epoch_append_start_probe", SerialEpochAppendStart);
    RegisterTextKnob("murre_authorization_revision_setup_probe", RevisionSetup);
    RegisterTextKnob("murre_authorization_revision_batch_probe", RevisionBatch);
}

}  // namespace duckdb::murre
