// The exactly-once write path, one piece at a time: the dedup retention window, an append through
// the node's own Raft group, grouped-table routing, and two scripted apply scenarios that write
// replicated entries straight into the calling database.
#include "duckdb/common/exception.hpp"
#include "duckdb/common/string_util.hpp"
#include "duckdb/common/types/data_chunk.hpp"
#include "duckdb/main/connection.hpp"
#include "extensions/murre/apply/dml/sql_group_map.hpp"
#include "extensions/murre/apply/replicated/catalog_scope.hpp"
#include "extensions/murre/apply/replicated/replicated_apply_spine.hpp"
#include "extensions/murre/apply/replicated/replicated_request_dedup.hpp"
#include "extensions/murre/probes/knobs/knob_bodies.hpp"
#include "extensions/murre/probes/knobs/knob_call.hpp"
#include "extensions/murre/server/murre_server_registry.hpp"
#include "extensions/murre/wire/murre_typed_mutation_entries.hpp"
#include "extensions/murre/wire/murre_typed_payloads.hpp"

namespace duckdb::murre {
namespace {

// Shared ceiling of RetentionEntries and RetentionScenario. Both error messages spell the number
// out, so they must change with it.
constexpr std::uint64_t kMaxRetentionEntries = 1024;
// Applies to the scripted scenario only; RetentionEntries takes windows down to 1.
constexpr std::uint64_t kMinScenarioRetention = 4;

std::string RetentionEntries(KnobCall& c) {
    const auto entries = c.U64(0);
    if (entries < 1 || entries > kMaxRetentionEntries) {
        throw InvalidInputException("murre_dedup_retention_entries_probe entries must be in [1, 1024]");
    }
    // This writes a shared atomic, so the effect is not tied to the calling connection.
    // RetentionScenario instead issues a SET on a connection of its own.
    MurreDurableDedupRetentionOverride.store(entries, std::memory_order_seq_cst);
    return StringUtil::Format("retention=%s", KnobU64(entries));
}

// Fills a chunk with a single row of id and text. It initializes the chunk itself, so callers pass
// a fresh one, and the id value should have the type named by id_type, as both callers ensure.
void IdValueRow(DataChunk& chunk, const LogicalType& id_type, const Value& id, const std::string& value) {
    chunk.Initialize(Allocator::DefaultAllocator(), {id_type, LogicalType::VARCHAR});
    chunk.SetValue(0, 0, id);
    chunk.SetValue(1, 0, Value(value));
    chunk.SetCardinality(1);
}

// catalog_id, tenant_id, schema, table, session_id, request_id, id, value
std::string DefaultAppend(KnobCall& c) {
    auto& registry = MurreServerRegistry::GetState(c.Database());
    const auto group = registry.RaftGroupId();
    // The group id is written into the entry, so an empty one has to be refused before encoding.
    if (group.empty()) throw InvalidInputException("murre_dedup_default_append_probe requires a running Raft group");
    DataChunk chunk;
    IdValueRow(chunk, LogicalType::BIGINT, Value::BIGINT(c.I64(6)), c.Text(7));
    // The encoder wants session and request (arguments 4 and 5) ahead of schema and table (2 and
    // 3), which is not the order of the knob's own arguments.
    const auto entry = MurreEncodeReplicatedAppendChunkMutation(group, c.Text(0), c.Text(1), c.Text(4), c.Text(5),
                                                                c.Text(2), c.Text(3), chunk, "");
    const auto answer = registry.AppendReplicatedEntry(entry);
    // A refused proposal is returned as text, not raised. An answer that starts with "ok" passes
    // through unchanged; other answers keep their wording behind "proposal_failed,".
    return StringUtil::StartsWith(answer, "ok") ? answer : "proposal_failed," + answer;
}

// tenant_id, catalog_id, schema, table, request_id, id, value
std::string GroupedAppend(KnobCall& c) {
    auto& route = MurreCurrentKnobOwners().route_append;
    MurreKnobRouteAnswer answer;
    // With no route installed the answer keeps its default values and is still formatted, so this
    // case raises nothing. The request id, argument 4, is passed last, after the row's id and
    // value.
    if (route) answer = route(c.Text(0), c.Text(1), c.Text(2), c.Text(3), c.I64(5), c.Text(6), c.Text(4));
    return StringUtil::Format("enabled=%s,handled=%s,ok=%s,rows=%s,reason=%s", KnobBool(answer.enabled),
                              KnobBool(answer.handled), KnobBool(answer.ok), KnobU64(answer.rows), answer.reason);
}

// tenant_id, catalog_id, schema, table, shard_key, initial_groups, shard_epoch
std::string GroupedReconcile(KnobCall& c) {
    auto activation = KnobActivation();
    if (!activation) {
        throw InvalidInputException("grouped table reconcile probe requires an active multi-group runtime");
    }
    MurreKnobTableGrouping grouping;
    grouping.tenant_id = c.Text(0);
    grouping.catalog_id = c.Text(1);
    const auto schema = c.Text(2), table = c.Text(3);
    // Schema s and table t give the key "s.t"; an empty schema gives plain "t", without a leading
    // dot.
    grouping.table_key = schema.empty() ? table : schema + "." + table;
    grouping.shard_key = c.Text(4);
    grouping.initial_groups = static_cast<std::uint32_t>(c.U64(5));
    grouping.shard_epoch = c.U64(6);
    const auto answer = activation->ReconcileTable(grouping);
    return StringUtil::Format("code=%s,reason=%s", answer.code, answer.reason);
}

// The first value of a one-row answer as an unsigned 64-bit number.
std::uint64_t QueryScalarU64(Connection& connection, const std::string& sql, const std::string& label) {
    auto result = connection.Query(sql);
    if (!result || result->HasError()) {
        throw InternalException("%s failed: %s", label, result ? result->GetError() : std::string("no result"));
    }
    auto chunk = result->Fetch();
    // Fetch gives a null chunk when there are no rows. An empty answer, more than one row in the
    // chunk and a NULL value all raise, so a caller can't mistake them for a count of 0.
    if (!chunk || chunk->size() != 1 || chunk->GetValue(0, 0).IsNull()) {
        throw InternalException("%s returned no scalar row", label);
    }
    return chunk->GetValue(0, 0).GetValue<uint64_t>();
}

// Quotes text for use inside the SQL strings below; a single quote within it is doubled, so o'x
// becomes 'o''x'.
std::string Literal(const std::string& text) {
    return Value(text).ToSQLString();
}

// seed, retention
std::string RetentionScenario(KnobCall& c) {
    // The script uses fixed log positions: schema at 1, table at 2, the appends from 3 on, then
    // two retries. With retention 4 there are 16 appends at 3 to 18, a retry of the last one at 19
    // and of the first one at 20.
    const auto s = c.U64(0), retention = c.U64(1);
    if (retention < kMinScenarioRetention || retention > kMaxRetentionEntries) {
        throw InvalidInputException("murre_replicated_apply_retention_probe retention must be in [4, 1024]");
    }
    const auto seed = std::to_string(s);
    const auto schema = "mret_schema_" + seed, table = "mret_table_" + seed;
    // Group, catalog and tenant come from remainders: seed 20 gives group 3, catalog 7 and tenant
    // 1. The three together repeat only for seeds 4199 apart, while schema, table and session
    // carry the whole seed.
    const auto group = "retention_group_" + std::to_string(s % 17);
    const auto catalog = "retention_catalog_" + std::to_string(s % 13);
    const auto tenant = "retention_tenant_" + std::to_string(s % 19);
    const auto session = "retention_session_" + seed;

    Connection connection(c.Database());
    // The window is set on the same connection that applies the entries, and before the first of
    // them.
    auto set = connection.Query("SET murre_replicated_apply_retention_entries=" + std::to_string(retention));
    if (!set || set->HasError()) {
        throw InternalException("T0.8 retention probe could not set retention window: %s",
                                set ? set->GetError() : std::string("no result"));
    }
    auto apply = [&](const std::string& entry, std::uint64_t index) {
        MurreApplyReplicatedEntryAtIndex(connection, entry, index, 1);
    };
    // The order matters: the table needs its schema, and the appends need the table.
    apply(MurreEncodeReplicatedMutation(group, catalog, tenant, session, MurreReplicatedPayloadType::CREATE_SCHEMA,
                                        session + ":schema", MurreEncodeCreateSchemaPayload(schema), ""),
          1);
    apply(MurreEncodeReplicatedCreateTableMutation(group, catalog, tenant, session, session + ":table", schema, table,
                                                   {"id", "value"}, {LogicalType::UBIGINT, LogicalType::VARCHAR},
                                                   {"", ""}, {0, 0}, {}),
          2);
    // Twelve requests more than the window holds, so the first one has dropped out by the end
    // while the last one is still inside.
    const auto appends = retention + 12;
    std::string first_entry, last_entry, first_request, last_request;
    for (std::uint64_t i = 0; i < appends; ++i) {
        DataChunk chunk;
        IdValueRow(chunk, LogicalType::UBIGINT, Value::UBIGINT(s * 1000 + i), "retained_" + std::to_string(i));
        // Sequence numbers in the request id start at 1, so i 0 with seed 7 gives
        // "jseq:retention_session_7:1:append".
        const auto request = "jseq:" + session + ":" + std::to_string(i + 1) + ":append";
        auto entry = MurreEncodeReplicatedAppendChunkMutation(group, catalog, tenant, session, request, schema, table,
                                                              chunk, "");
        apply(entry, i + 3);
        // The encoded bytes are kept, not rebuilt, so each retry repeats its entry and request id
        // exactly.
        if (i == 0) first_entry = entry, first_request = request;
        if (i + 1 == appends) last_entry = entry, last_request = request;
    }
    // Each retry takes a new log position though its request is old. The first tests a request the
    // window still remembers, the second one that it has already dropped; neither may add a row.
    apply(last_entry, retention + 15);
    apply(first_entry, retention + 16);

    // The rows live under a physical schema name derived from catalog, tenant and schema, so the
    // plain schema name can't be used here.
    const auto rows =
        QueryScalarU64(connection,
                       "SELECT count(*)::UBIGINT FROM " +
                           MurreReplicatedPhysicalSchemaNameForScope(catalog, tenant, schema) + "." + table,
                       "T0.8 retention user-row count");
    // With retention 4 the count must be 16. A retry applied a second time would make it larger, a
    // lost append smaller.
    if (rows != appends) {
        throw InternalException("T0.8 retention retry double-applied or lost rows: rows=%s expected=%s", KnobU64(rows),
                                KnobU64(appends));
    }
    // The text ends inside its WHERE clause so that the lookups below can add further AND
    // conditions.
    const auto scope = "SELECT count(*)::UBIGINT FROM murre_internal.result_cache WHERE group_id = " + Literal(group) +
                       " AND catalog_id = " + Literal(catalog) + " AND tenant_id = " + Literal(tenant);
    const auto cached = QueryScalarU64(connection, scope, "T0.8 retention result-cache count");
    const auto retained = QueryScalarU64(connection, scope + " AND request_id = " + Literal(last_request),
                                         "T0.8 retention retained retry lookup");
    // Two separate demands: the cache holds no more rows than the window, and the newest request
    // is still there exactly once. A cache that evicted too much would pass the first and fail the
    // second.
    if (cached > retention || retained != 1) {
        throw InternalException(
            "T0.8 retention did not bound durable metadata or evicted a retry-window request: "
            "result_cache=%s retained=%s retention=%s",
            KnobU64(cached), KnobU64(retained), KnobU64(retention));
    }
    // The late retry of the first request must leave a row of its own outcome, so that it is told
    // apart from a request that was never seen.
    const auto expired = QueryScalarU64(
        connection,
        scope + " AND request_id = " + Literal(first_request) + " AND outcome_code = 'retry_window_expired'",
        "T0.20 expired retry outcome");
    if (expired != 1) {
        throw InternalException("T0.20 expired retry did not record a terminal retry_window_expired outcome");
    }
    std::uint64_t index = 0;
    // The applied index has to reach the last retry's position, 20 for retention 4, although
    // neither retry added a row.
    if (!MurreTryReadReplicatedAppliedIndex(connection, group, index) || index != retention + 16) {
        throw InternalException("T0.8 retention did not advance applied watermark after retained retry");
    }
    return StringUtil::Format("ok,retention=%s,rows=%s,result_cache=%s,index=%s", KnobU64(retention), KnobU64(appends),
                              KnobU64(cached), KnobU64((retention + 16)));
}

// seed
std::string RegistrationCapacity(KnobCall& c) {
    // Registers two groups under one owner, marks both resident, then reports the stored counter
    // beside the counted rows. Unlike RetentionScenario it compares nothing itself: the caller
    // judges whether the two agree.
    const auto seed = std::to_string(c.U64(0));
    const auto owner = "registration_capacity_owner_" + seed;
    const auto a = "registration_capacity_a_" + seed, b = "registration_capacity_b_" + seed;
    Connection connection(c.Database());
    // Log positions 1 to 4 are applied in order on one connection, and both registrations come
    // before the residency entries that refer to them.
    MurreApplyReplicatedEntryAtIndex(
        connection, MurreEncodeReplicatedDynamicGroupRegister(owner, "dynamic_group_register:" + a, a), 1, 1);
    MurreApplyReplicatedEntryAtIndex(
        connection, MurreEncodeReplicatedDynamicGroupRegister(owner, "dynamic_group_register:" + b, b), 2, 1);
    MurreApplyReplicatedEntryAtIndex(
        connection, MurreEncodeReplicatedDynamicGroupResidency(owner, "dynamic_group_residency:" + a, a, 1, true, 2), 3,
        1);
    MurreApplyReplicatedEntryAtIndex(
        connection, MurreEncodeReplicatedDynamicGroupResidency(owner, "dynamic_group_residency:" + b, b, 1, true, 2), 4,
        1);
    // One statement reads all three values, so counter, row count and listing come from the same
    // snapshot. The ordering inside string_agg makes the listing repeatable, and coalesce turns an
    // owner without groups into empty text.
    auto statement = connection.Prepare(
        "SELECT (SELECT resident_catalog_group_count FROM murre_internal.runtime_reconcile_revision WHERE group_id = "
        "?), (SELECT count(*)::UBIGINT FROM murre_internal.catalog_group_registry WHERE owner_group_id = ? AND "
        "desired_resident), (SELECT coalesce(string_agg(catalog_group || ':' || desired_resident::VARCHAR || ':' || "
        "residency_generation::VARCHAR, ',' ORDER BY catalog_group), '') FROM murre_internal.catalog_group_registry "
        "WHERE owner_group_id = ?)");
    if (!statement || statement->HasError()) {
        throw InternalException("dynamic registration capacity probe read failed: %s",
                                statement ? statement->GetError() : std::string("no result"));
    }
    // One value for each of the three placeholders, all the same owner.
    vector<Value> params{Value(owner), Value(owner), Value(owner)};
    // False asks for a materialized result instead of a streaming one.
    auto result = statement->Execute(params, false);
    if (!result || result->HasError()) {
        throw InternalException("dynamic registration capacity probe read failed: %s",
                                result ? result->GetError() : std::string("no result"));
    }
    auto chunk = result->Fetch();
    if (!chunk || chunk->size() != 1) throw InternalException("dynamic registration capacity probe result is missing");
    // A missing counter row makes its subquery NULL, which is shown as 0 and not raised.
    auto number = [&](idx_t column) {
        auto value = chunk->GetValue(column, 0);
        return KnobU64(value.IsNull() ? 0 : value.GetValue<uint64_t>());
    };
    auto registry = chunk->GetValue(2, 0);
    // The registry text lists each group as name:resident:generation, separated by commas and
    // sorted by name.
    return StringUtil::Format("ok,counter=%s,resident_rows=%s,registry=%s", number(0), number(1),
                              registry.IsNull() ? std::string() : registry.ToString());
}

}  // namespace

// Makes the bodies above reachable by name. Callers depend on these strings and on the argument
// positions each body reads.
void InstallDedupKnobs() {
    RegisterTextKnob("murre_dedup_retention_entries_probe", RetentionEntries);
    RegisterTextKnob("murre_dedup_default_append_probe", DefaultAppend);
    RegisterTextKnob("murre_multiraft_grouped_append_probe", GroupedAppend);
    RegisterTextKnob("murre_multiraft_grouped_table_reconcile_probe", GroupedReconcile);
    RegisterTextKnob("murre_replicated_apply_retention_probe", RetentionScenario);
    RegisterTextKnob("murre_dynamic_group_registration_capacity_probe", RegistrationCapacity);
}

}  // namespace duckdb::murre
