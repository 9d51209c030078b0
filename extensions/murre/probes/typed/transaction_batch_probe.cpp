/*
 * Drives a fixed script of replicated entries through one database and throws InternalException at
 * the first expectation that fails; if all hold, it returns a summary string. Entries are encoded
 * directly, while validation, apply, watermark reads and batch planning go through `services`, so
 * a caller can replace any of them. The steps share one connection and one group whose applied
 * index climbs through 10, 11, 12, 20, 21, 22 and 23, and later steps read rows and schemas left
 * by earlier ones, so their order is fixed. The last two steps use a separate bootstrap group that
 * starts at index 1.
 */
#include <limits>

#include "duckdb/common/exception.hpp"
#include "duckdb/main/connection.hpp"
#include "extensions/murre/apply/replicated/catalog_scope.hpp"
#include "extensions/murre/apply/replicated/membership_intent.hpp"
#include "extensions/murre/probes/raft/probe_refusal.hpp"
#include "extensions/murre/probes/typed/typed_probe_support.hpp"
#include "extensions/murre/probes/typed/typed_probes.hpp"
#include "extensions/murre/wire/murre_typed_mutation_entries.hpp"

namespace duckdb {

namespace typed_batch_probe {

using Kind = MurreReplicatedPayloadType;
constexpr uint32_t kBatch = static_cast<uint32_t>(Kind::TRANSACTION_BATCH);

// Built by position from four strings, so reordering the fields would swap identities without a
// compile error.
struct Identity {
    std::string group, catalog, tenant, session;
};

// Runs `fn`, swallowing a DuckDB error: the steps that expect a refusal look at its effects.
template <class Fn>
void Ignoring(Fn&& fn) {
    // Only DuckDB exceptions are absorbed; any other type still ends the probe. A refusal that is
    // recorded without being thrown passes through here as well.
    try {
        fn();
    } catch (const Exception&) {
    }
}

// Returns no count: it throws unless exactly one matching record exists. The index is part of the
// filter, so a refusal stored under another index counts as missing, and two records fail just as
// none does.
void CountPreconditionFailures(Connection& con, const Identity& id, const std::string& request_id, uint64_t index) {
    const char* missing = "typed mutation transaction batch rejection outcome was not recorded";
    auto chunk = MurreProbeFirstChunk(
        con,
        "SELECT count(*)::UBIGINT FROM murre_internal.result_cache WHERE group_id = " + MurreProbeSqlLiteral(id.group) +
            " AND catalog_id = " + MurreProbeSqlLiteral(id.catalog) + " AND tenant_id = " +
            MurreProbeSqlLiteral(id.tenant) + " AND request_id = " + MurreProbeSqlLiteral(request_id) +
            " AND applied_index = " + MurreProbeU64(index) + " AND outcome_code = 'precondition_failed'",
        "typed mutation transaction batch rejection outcome lookup failed: %s");
    if (MurreProbeOneRowU64(chunk, 0, missing) != 1) throw InternalException(missing);
}

// The callers report a false answer as an accepted entry.
bool Refused(const std::function<void()>& fn, const char* phrase) {
    return MurreProbeRefusedWith(fn, {phrase});
}

// The outer batch carries `id` while its child differs in one field. The batch is offered to
// validate as decoded fields and to apply as bytes, because each must refuse it independently. For
// seed 5 and label "tenant" the request id is "batch_session_5:cross_tenant_transaction".
void CheckBatchChildGroups(const Identity& id, Connection& con, const std::string& label,
                           const MurreReplicatedEntry& child, const MurreTypedProbeServices& services) {
    const auto request_id = id.session + ":cross_" + label + "_transaction";
    const auto batch = MurreEncodeReplicatedTransactionBatchMutation(
        id.group, id.catalog, id.tenant, id.session, request_id, {MurreEncodeReplicatedEntry(child)}, "");
    const auto decoded = MurreDecodeReplicatedEntry(batch);
    if (!Refused(
            [&] {
                services.validate(con, id.group, id.catalog, id.tenant, id.session, kBatch, decoded.request_id,
                                  decoded.payload, "");
            },
            "identity must match")) {
        throw InternalException("typed mutation transaction batch pre-proposal accepted a cross-%s child entry", label);
    }
    if (!Refused([&] { services.apply(con, batch); }, "identity must match")) {
        throw InternalException("typed mutation transaction batch apply accepted a cross-%s child entry", label);
    }
}

// Here the caller builds the batch under the control identity and passes that same identity in,
// and the refusal must speak of internal control entries, so an identity mismatch is not the error
// looked for. The adjacent string parameters can be swapped without a compile error; `batch` comes
// before the catalog.
void CheckBatchControlChildren(Connection& con, const std::string& group, const std::string& label,
                               const std::string& batch, const std::string& catalog, const std::string& tenant,
                               const std::string& session, const MurreTypedProbeServices& services) {
    const auto decoded = MurreDecodeReplicatedEntry(batch);
    if (!Refused(
            [&] {
                services.validate(con, group, catalog, tenant, session, kBatch, decoded.request_id, decoded.payload,
                                  "");
            },
            "internal control entries")) {
        throw InternalException("typed mutation transaction batch pre-proposal accepted %s control child", label);
    }
    if (!Refused([&] { services.apply(con, batch); }, "internal control entries")) {
        throw InternalException("typed mutation transaction batch apply accepted %s control child", label);
    }
}

// A one-row (BIGINT snapshot id, VARCHAR payload) append into "main"; a null payload when `payload` is empty.
std::string BootstrapRow(const Identity& b, const std::string& suffix, const std::string& table, int64_t snapshot,
                         const std::string& payload) {
    DataChunk chunk;
    chunk.Initialize(Allocator::DefaultAllocator(), {LogicalType::BIGINT, LogicalType::VARCHAR}, 1);
    chunk.SetValue(0, 0, Value::BIGINT(snapshot));
    // The NULL keeps its VARCHAR type, and the payload columns of the bootstrap tables are NOT
    // NULL, so an empty `payload` yields a row that those tables must reject.
    chunk.SetValue(1, 0, payload.empty() ? Value(LogicalType::VARCHAR) : Value(payload));
    // SetValue does not change the chunk's size; without this call the chunk would be encoded with
    // no rows.
    chunk.SetCardinality(1);
    return MurreEncodeReplicatedAppendChunkMutation(b.group, b.catalog, b.tenant, b.session, b.session + suffix, "main",
                                                    table, chunk, "");
}

}  // namespace typed_batch_probe

// Needs a database in which this seed's schemas and its group's log indexes are still unused,
// since it creates objects by plain name and compares the watermark with fixed numbers. A failed
// check throws; the returned string means that every step passed.
std::string MurreProbeTypedMutationTransactionBatch(DatabaseInstance& database, uint64_t seed,
                                                    const MurreTypedProbeServices& services) {
    using namespace typed_batch_probe;
    const auto text = MurreProbeU64(seed);
    const auto schema = "mbatch_schema_" + text, table = "mbatch_table_" + text;
    // Seed 5 gives g5, catalog_0 and tenant_5. Seed 12 gives g5 as well, but catalog_2 and
    // tenant_1, so in one database the two seeds would share a group and its applied index.
    const Identity id{"g" + MurreProbeU64(seed % 7), "catalog_" + MurreProbeU64(seed % 5),
                      "tenant_" + MurreProbeU64(seed % 11), "batch_session_" + text};
    // Applied entries land in a schema whose name is derived from catalog and tenant, so direct
    // SQL has to use this name and not the logical one.
    auto phys = [&](const std::string& logical) {
        return MurreReplicatedPhysicalSchemaNameForScope(id.catalog, id.tenant, logical);
    };
    auto mutation = [&](Kind kind, const std::string& suffix, const std::string& payload) {
        return MurreEncodeReplicatedMutation(id.group, id.catalog, id.tenant, id.session, kind, id.session + suffix,
                                             payload, "");
    };
    auto batch_of = [&](const std::string& suffix, const std::vector<std::string>& children) {
        return MurreEncodeReplicatedTransactionBatchMutation(id.group, id.catalog, id.tenant, id.session,
                                                             id.session + suffix, children, "");
    };
    // False both when the group has no stored index and when the index differs in either
    // direction, so running ahead fails like falling behind.
    auto watermark_is = [&](Connection& con, uint64_t expected) {
        uint64_t index = 0;
        return services.applied_index(con, id.group, index) && index == expected;
    };
    auto c1_owner = MurreProbeConnection(database);
    auto& c1 = *c1_owner;
    // Seed 5 gives the rows (5, 'batch_5') and (6, 'batch_6').
    auto rows = MurreProbeIdValueChunk({{seed, "batch_" + text}, {seed + 1, "batch_" + MurreProbeU64(seed + 1)}});

    // 1. Batch apply and idempotent replay.
    const auto schema_child = mutation(Kind::CREATE_SCHEMA, ":schema", MurreEncodeCreateSchemaPayload(schema));
    const auto append_child = MurreEncodeReplicatedAppendChunkMutation(
        id.group, id.catalog, id.tenant, id.session, id.session + ":append", schema, table, *rows, "");
    // The children depend on their order: the table needs the schema, and the append needs the
    // table.
    const auto batch =
        batch_of(":transaction", {schema_child,
                                  MurreProbeCreateIdValueTable(id.group, id.catalog, id.tenant, id.session,
                                                               id.session + ":table", schema, table),
                                  append_child});
    {
        // validate has no result to test; a refusal of this well-formed batch would be thrown and
        // end the probe.
        const auto decoded = MurreDecodeReplicatedEntry(batch);
        services.validate(c1, id.group, id.catalog, id.tenant, id.session, kBatch, decoded.request_id, decoded.payload,
                          "");
    }
    services.apply_at_index(c1, batch, 10, 1);
    // The same bytes under the next index: the replay must add no rows yet still move the
    // watermark to 11.
    services.apply_at_index(c1, batch, 11, 1);
    // Kept as a string because the read-barrier step runs the same query from another connection.
    const auto rows_sql = "SELECT count(*)::UBIGINT, sum(id)::UBIGINT FROM " + phys(schema) + "." + table;
    uint64_t sum = 0;
    {
        const char* one_row = "typed mutation transaction batch probe expected one result row";
        auto chunk = MurreProbeFirstChunk(c1, rows_sql, "typed mutation transaction batch probe query failed: %s");
        const auto count = MurreProbeOneRowU64(chunk, 0, one_row);
        sum = MurreProbeOneRowU64(chunk, 1, one_row);
        // For seed 5 the result must be 2 rows with sum 11; a replay that inserted again would
        // give 4 and 22. The sum also catches wrong ids behind a right count.
        if (count != 2 || sum != seed + (seed + 1)) {
            throw InternalException("typed mutation transaction batch duplicated or lost committed rows");
        }
    }
    if (!watermark_is(c1, 11)) {
        throw InternalException("typed mutation transaction batch did not advance idempotent replay watermark");
    }

    // 2. Rollback of a refused batch.
    const auto rollback = batch_of(
        ":rollback_transaction",
        {mutation(Kind::CREATE_SCHEMA, ":rollback_schema", MurreEncodeCreateSchemaPayload(schema + "_rollback")),
         mutation(Kind::DROP_TABLE, ":rollback_missing",
                  MurreEncodeDropTablePayload(schema + "_rollback", "missing"))});
    // The first child could succeed alone, but the second drops a table that was never created, so
    // the whole batch must be refused. The error is ignored because the stored effects decide.
    Ignoring([&] { services.apply_at_index(c1, rollback, 12, 1); });
    {
        const char* kept = "typed mutation transaction batch did not rollback earlier child effects";
        auto chunk = MurreProbeFirstChunk(c1,
                                          "SELECT count(*)::UBIGINT FROM information_schema.schemata WHERE "
                                          "schema_name = " +
                                              MurreProbeSqlLiteral(phys(schema + "_rollback")),
                                          "typed mutation transaction batch rollback probe lookup failed: %s");
        // A result without rows fails like a wrong count, so an unanswered lookup cannot pass as
        // zero schemas.
        if (!chunk || chunk->size() == 0 || chunk->GetValue(0, 0).GetValue<uint64_t>() != 0) {
            throw InternalException(kept);
        }
    }
    // A refused entry still uses up its index: the watermark must read 12, not stay at 11.
    if (!watermark_is(c1, 12)) {
        throw InternalException(
            "typed mutation transaction batch committed rejection did not advance the applied watermark");
    }
    CountPreconditionFailures(c1, id, id.session + ":rollback_transaction", 12);

    // 3. A failed entry keeps an earlier commit.
    services.apply_at_index(
        c1, mutation(Kind::CREATE_SCHEMA, ":preserve_schema", MurreEncodeCreateSchemaPayload(schema + "_preserve")), 20,
        1);
    // Unlike the refused batch, this failure is an entry of its own, so the schema committed at
    // index 20 has to survive it. The jump from 12 to 20 shows that indexes need to rise but need
    // not be consecutive.
    Ignoring([&] {
        services.apply_at_index(c1,
                                mutation(Kind::DROP_TABLE, ":preserve_missing",
                                         MurreEncodeDropTablePayload(schema + "_preserve", "missing")),
                                21, 1);
    });
    {
        auto chunk = MurreProbeFirstChunk(
            c1, "SELECT count(*)::UBIGINT FROM information_schema.schemata WHERE schema_name = ?",
            {Value(phys(schema + "_preserve"))}, "typed mutation transaction batch prior-success lookup failed: %s");
        // Exactly one schema must remain; 0 would mean that the failure at 21 reached back into
        // the entry at 20.
        if (!chunk || chunk->size() == 0 || chunk->GetValue(0, 0).GetValue<uint64_t>() != 1) {
            throw InternalException("typed mutation transaction batch failure rolled back a prior committed entry");
        }
    }
    if (!watermark_is(c1, 21)) {
        throw InternalException("typed mutation transaction batch prior-success watermark was not preserved");
    }
    CountPreconditionFailures(c1, id, id.session + ":preserve_missing", 21);

    // 4. Read barrier, seen from a second connection.
    services.apply_at_index(
        c1, MurreEncodeReplicatedReadBarrier(id.group, id.catalog, id.tenant, id.session, id.session + ":barrier", ""),
        22, 1);
    // Declared outside the block because the value is also part of the returned summary.
    uint64_t barrier_index = 0;
    {
        // A separate connection sees only committed data, so reading 22 here shows that the
        // barrier's index was committed and is not just pending on c1.
        auto c2 = MurreProbeConnection(database);
        if (!services.applied_index(*c2, id.group, barrier_index) || barrier_index != 22) {
            throw InternalException("typed mutation transaction batch read barrier watermark was not visible");
        }
        const char* hidden = "typed mutation transaction batch read barrier did not expose committed rows";
        auto chunk = MurreProbeFirstChunk(*c2, rows_sql,
                                          "typed mutation transaction batch read barrier visibility query failed: %s");
        // Compared with the sum read through c1 in the first step, so both connections must agree
        // on the rows.
        if (!chunk || chunk->size() == 0 || chunk->GetValue(0, 0).GetValue<uint64_t>() != 2 ||
            chunk->GetValue(1, 0).GetValue<uint64_t>() != sum) {
            throw InternalException(hidden);
        }
    }

    // 5. Children of another identity.
    {
        // One way to make a child differ from its batch. `label` goes into both the request id and
        // the failure text, so renaming one changes what callers can match on.
        struct Case {
            const char* label;
            void (*alter)(MurreReplicatedEntry&);
        };
        const Case cases[] = {
            {"group", [](MurreReplicatedEntry& e) { e.group_id += "_other"; }},
            {"catalog-group", [](MurreReplicatedEntry& e) { e.catalog_group = "catalog_group_other"; }},
            {"catalog", [](MurreReplicatedEntry& e) { e.catalog_id += "_other"; }},
            {"tenant", [](MurreReplicatedEntry& e) { e.tenant_id += "_other"; }},
        };
        for (const auto& c : cases) {
            // Decoded anew for each case so that the changes do not pile up and exactly one field
            // differs each time.
            auto child = MurreDecodeReplicatedEntry(schema_child);
            c.alter(child);
            CheckBatchChildGroups(id, c1, c.label, child, services);
        }
    }

    // 6. A child of an older cluster ABI.
    {
        auto legacy = MurreDecodeReplicatedEntry(append_child);
        // One below the current version is enough, because the child's version must match and not
        // merely be close.
        legacy.required_cluster_abi_version = MurreReplicatedEntryClusterAbiVersion() - 1;
        const auto legacy_bytes = MurreEncodeReplicatedEntry(legacy);
        const auto legacy_batch = batch_of(":legacy_child_transaction", {legacy_bytes});
        const auto decoded = MurreDecodeReplicatedEntry(legacy_batch);
        const char* phrase = "child cluster ABI must match";
        // Both refusals are stored before they are judged, so validate, apply and the planner all
        // run even if the first one fails.
        const bool validate_refused = Refused(
            [&] {
                services.validate(c1, id.group, id.catalog, id.tenant, id.session, kBatch, decoded.request_id,
                                  decoded.payload, "");
            },
            phrase);
        const bool apply_refused = Refused([&] { services.apply(c1, legacy_batch); }, phrase);
        MurreAutomaticTransactionBatchInput input;
        input.encoded = legacy_bytes;
        input.decoded = true;
        input.entry = MurreDecodeReplicatedEntry(legacy_bytes);
        // Two inputs are the fewest that could be merged. The right plan has 0 batches and 2
        // entries, which means that both old entries go out separately.
        const auto plan = services.batch_plan({input, input}, std::numeric_limits<uint64_t>::max());
        if (!validate_refused || !apply_refused || plan.batch_count != 0 || plan.entries.size() != 2) {
            throw InternalException("typed mutation transaction batch laundered a pre-classifier child ABI");
        }
    }

    // 7. Internal control children.
    {
        MurreMembershipIntent intent;
        intent.command = 1;
        intent.generation = 1;
        intent.operation = "add";
        intent.node_id = "n2";
        intent.endpoint = "https://127.0.0.1:9202";
        intent.raft_id = 2;
        // The new node's endpoint is taken from the intent itself, so the peer list and the intent
        // cannot disagree about it.
        intent.desired_peers = {{"n1", "https://127.0.0.1:9201", 1, false, 1}, {"n2", intent.endpoint, 2, true, 0}};
        const auto membership = MurreEncodeReplicatedTransactionBatchMutation(
            id.group, "__murre_membership", "system", "membership_intent", "membership_intent:batch-outer",
            {MurreEncodeReplicatedMembershipIntent(id.group, "membership_intent:batch-child", intent)}, "");
        // The identity passed here repeats the one encoded into the batch, because validate
        // receives it separately from the payload; change both together.
        CheckBatchControlChildren(c1, id.group, "membership", membership, "__murre_membership", "system",
                                  "membership_intent", services);
        const auto dynamic = MurreEncodeReplicatedTransactionBatchMutation(
            id.group, "__murre_dynamic_groups", "system", "dynamic_group_register",
            "dynamic_group_register:batch-outer",
            {MurreEncodeReplicatedDynamicGroupRegister(id.group, "dynamic_group_register:batch-child", "batch-child")},
            "");
        CheckBatchControlChildren(c1, id.group, "dynamic registration", dynamic, "__murre_dynamic_groups", "system",
                                  "dynamic_group_register", services);
        const char* applied = "typed mutation transaction batch durably applied an internal control child";
        auto chunk = MurreProbeFirstChunk(
            c1, "SELECT count(*)::UBIGINT FROM murre_internal.cluster_membership_intent WHERE owner_group_id = ?",
            {Value(id.group)}, "typed mutation transaction batch control-child lookup failed: %s");
        // A refusal thrown after the intent was written would satisfy the checks above; the empty
        // table rules that out.
        if (MurreProbeOneRowU64(chunk, 0, applied) != 0) throw InternalException(applied);
    }

    // 8. A structural catalog error (DROP TABLE of a view) must not pass for an applied entry. Replicated
    // apply stores an engine refusal every replica meets alike as the entry's outcome, so that it
    // cannot stop the group; then the index advances only together with that refusal record.
    {
        const auto preserve = phys(schema + "_preserve");
        // Depends on the schema kept by the third step. The view is created by plain SQL, not by a
        // replicated entry, so the watermark is still 22 when the drop arrives.
        MurreProbeFirstChunk(c1, "CREATE VIEW " + preserve + ".object_kind_mismatch AS SELECT 1 AS id",
                             "typed rejection object-kind setup failed: %s");
        const auto drop = mutation(Kind::DROP_TABLE, ":object_kind_mismatch",
                                   MurreEncodeDropTablePayload(schema + "_preserve", "object_kind_mismatch"));
        const char* advanced = "unexpected structural catalog error advanced replicated apply";
        bool raised = false;
        try {
            services.apply_at_index(c1, drop, 23, 1);
        } catch (const Exception&) {
            raised = true;
        }
        // Two endings are accepted: an error with the watermark left at 22, or no error with the
        // watermark at 23 and one refusal record for that index. An advance without the record
        // fails.
        if (raised) {
            if (!watermark_is(c1, 22)) throw InternalException(advanced);
        } else {
            if (!watermark_is(c1, 23)) throw InternalException(advanced);
            // The helper throws the text of the earlier rejection check, so it is caught and
            // replaced to make the failure name this step.
            try {
                CountPreconditionFailures(c1, id, id.session + ":object_kind_mismatch", 23);
            } catch (const InternalException&) {
                throw InternalException(advanced);
            }
        }
        auto chunk = MurreProbeFirstChunk(
            c1,
            "SELECT count(*)::UBIGINT FROM information_schema.tables WHERE table_schema = ? AND table_name = "
            "'object_kind_mismatch' AND table_type = 'VIEW'",
            {Value(preserve)}, "typed rejection object-kind setup failed: %s");
        // In either ending the view must still be there, so a drop that removed it fails even if
        // the bookkeeping looks right.
        if (MurreProbeOneRowU64(chunk, 0, advanced) != 1) throw InternalException(advanced);
    }

    // 9. Bootstrap duplicates alone.
    const Identity b{id.group + "_bootstrap", "__ducklake_metadata_probe_" + text, id.tenant + "_bootstrap",
                     id.session + "_bootstrap"};
    const auto main = MurreReplicatedPhysicalSchemaNameForScope(b.catalog, b.tenant, "main");
    {
        std::string setup = "CREATE SCHEMA " + main;
        // The first table serves this step and the other two the next one. The primary key makes a
        // repeated snapshot id conflict, and NOT NULL makes the row with the null payload invalid.
        for (const char* t : {"ducklake_snapshot", "ducklake_snapshot_changes", "bootstrap_sibling"}) {
            setup += "; CREATE TABLE " + main + "." + t + "(snapshot_id BIGINT PRIMARY KEY, payload VARCHAR NOT NULL)";
        }
        MurreProbeFirstChunk(c1, setup, "typed bootstrap duplicate setup failed: %s");
        services.apply_at_index(c1, BootstrapRow(b, ":first", "ducklake_snapshot", 0, "canonical"), 1, 1);
        // Same row as the first append but under another request id, so it meets the stored row as
        // a key conflict and not as a repeat of the same request.
        const auto dup = MurreDecodeReplicatedEntry(BootstrapRow(b, ":duplicate", "ducklake_snapshot", 0, "canonical"));
        // Reuses snapshot id 0 with a null payload, so it collides with the stored row without
        // being identical to it.
        const auto bad = MurreDecodeReplicatedEntry(BootstrapRow(b, ":invalid", "ducklake_snapshot", 0, ""));
        const auto a = services.apply_with_outcome(c1, dup, 2, 1);
        const auto r = services.apply_with_outcome(c1, bad, 3, 1);
        const auto append = static_cast<uint32_t>(Kind::APPEND_CHUNK);
        // The two rows must part ways: the identical one is a bootstrap_duplicate that counts as a
        // committed no-op, the other is a precondition_failed that does not. The no-op test takes
        // the outcome by name, together with the payload and message.
        if (a.outcome != MurreMultiRaftApplyOutcome::bootstrap_duplicate ||
            !services.committed_noop(append, dup.payload, MurreMultiRaftApplyOutcomeName(a.outcome), a.message) ||
            r.outcome != MurreMultiRaftApplyOutcome::precondition_failed ||
            services.committed_noop(append, bad.payload, MurreMultiRaftApplyOutcomeName(r.outcome), r.message)) {
            throw InternalException("typed bootstrap duplicate classification reported a non-identical row as success");
        }
    }

    // 10. A bootstrap duplicate inside an automatic batch.
    {
        // The second child repeats the first, and the third writes to another table. The duplicate
        // must be skipped without taking its neighbours with it.
        const std::vector<std::string> children = {
            BootstrapRow(b, ":batched:first", "ducklake_snapshot_changes", 0, "batched"),
            BootstrapRow(b, ":batched:duplicate", "ducklake_snapshot_changes", 0, "batched"),
            BootstrapRow(b, ":batched:sibling", "bootstrap_sibling", 1, "sibling")};
        const auto automatic = MurreEncodeReplicatedTransactionBatchMutation(
            b.group, b.catalog, b.tenant, b.session, MurreAutomaticTransactionBatchRequestId(children), children, "");
        // The returned outcome is not used; the tables and the result cache show what the batch
        // did.
        services.apply_with_outcome(c1, MurreDecodeReplicatedEntry(automatic), 4, 1);
        const char* false_noop =
            "typed bootstrap duplicate converted an automatic transaction batch into a false committed no-op";
        auto chunk = MurreProbeFirstChunk(
            c1,
            "SELECT (SELECT count(*)::UBIGINT FROM " + main +
                ".ducklake_snapshot_changes), (SELECT count(*)::UBIGINT "
                "FROM " +
                main +
                ".bootstrap_sibling), (SELECT count(*)::UBIGINT FROM murre_internal.result_cache WHERE "
                "group_id = " +
                MurreProbeSqlLiteral(b.group) + " AND request_id = " +
                MurreProbeSqlLiteral(b.session + ":batched:duplicate") + " AND outcome_code = 'bootstrap_duplicate')",
            "typed bootstrap automatic-batch verification failed: %s");
        // Each of the three counts must be 1: the row stored once despite the duplicate, the
        // sibling, and the duplicate's outcome under its own request id. Had the whole batch
        // become a no-op, the sibling count would be 0.
        if (MurreProbeOneRowU64(chunk, 0, false_noop) != 1 || MurreProbeOneRowU64(chunk, 1, false_noop) != 1 ||
            MurreProbeOneRowU64(chunk, 2, false_noop) != 1) {
            throw InternalException(false_noop);
        }
    }

    // Seed 5 gives "ok,2,11,22,rollback,..." where 2 is the row count already checked, 11 the id
    // sum and 22 the barrier index. The rest is fixed text.
    return "ok,2," + MurreProbeU64(sum) + "," + MurreProbeU64(barrier_index) +
           ",rollback,preserve,barrier,cross_tenant,control_children,abi_child,structural_unknown,bootstrap_duplicate,"
           "bootstrap_batch";
}

}  // namespace duckdb
