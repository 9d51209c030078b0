#include <chrono>
#include <functional>
#include <optional>

#include "duckdb/common/error_data.hpp"
#include "duckdb/common/exception.hpp"
#include "duckdb/main/connection.hpp"
#include "extensions/murre/apply/replicated/automatic_transaction_batch.hpp"
#include "extensions/murre/apply/replicated/catalog_scope.hpp"
#include "extensions/murre/apply/replicated/replicated_entry_apply_target.hpp"
#include "extensions/murre/probes/knobs/knob_owners.hpp"
#include "extensions/murre/probes/typed/typed_probe_support.hpp"
#include "extensions/murre/probes/typed/typed_probes.hpp"
#include "extensions/murre/probes/typed/typed_runtime_phases.hpp"
#include "extensions/murre/probes/typed/typed_work_dir.hpp"
#include "extensions/murre/seams/murre_body_registry.hpp"
#include "extensions/murre/wire/murre_typed_mutation_entries.hpp"

namespace duckdb {

namespace typed_apply_target_probe {

using Kind = MurreReplicatedPayloadType;
constexpr uint64_t kTerm = 77;

struct Scope {
    std::string group, catalog, tenant, session, schema, table, mixed, physical;
    const MurreTypedProbeServices* services;
};

MurreMultiRaftAppliedCommand DecodeAppliedEntry(const Scope& s, const std::string& encoded,
                                                const std::string& expected_request_id, uint64_t index) {
    const auto entry = MurreDecodeReplicatedEntry(encoded);
    if (entry.request_id != expected_request_id) {
        throw InternalException("replicated-entry apply target probe request id mismatch");
    }
    const auto identity = s.services->request_identity(entry, "", s.group);
    MurreMultiRaftAppliedCommand command;
    command.group_id = identity.raft_group_id;
    command.shard_id = identity.shard_id;
    command.tenant_id = identity.tenant_id;
    command.catalog_id = identity.catalog_id;
    command.table_id = identity.table_id;
    command.command_version = identity.command_version;
    command.shard_epoch = identity.shard_epoch;
    command.bucket_id = identity.bucket_id;
    command.request_id = identity.request_id;
    command.request_epoch = identity.request_epoch;
    command.request_sequence = identity.request_sequence;
    command.log_index = index;
    command.term = kTerm;
    command.applied_index = index;
    command.payload_type = MURRE_REPLICATED_ENTRY_PAYLOAD_KIND;
    command.payload = encoded;
    return command;
}

void ApplyEntryAtIndex(MurreMultiRaftApplyTarget& target, const Scope& s, const std::string& encoded,
                       const std::string& request_id, uint64_t index) {
    auto command = DecodeAppliedEntry(s, encoded, request_id, index);
    target.Apply(command);
}

std::vector<MurreMultiRaftAppliedCommand> DecodeAppliedEntries(const Scope& s, const std::vector<std::string>& encoded,
                                                               const std::vector<std::string>& request_ids,
                                                               uint64_t index) {
    std::vector<MurreMultiRaftAppliedCommand> commands;
    for (size_t i = 0; i < encoded.size(); ++i)
        commands.push_back(DecodeAppliedEntry(s, encoded[i], request_ids[i], index));
    return commands;
}

std::string EncodeSingleRowAppend(const Scope& s, const std::string& table, uint64_t id, const std::string& value,
                                  const std::string& request_id) {
    auto chunk = MurreProbeIdValueChunk({{id, value}});
    return MurreEncodeReplicatedAppendChunkMutation(s.group, s.catalog, s.tenant, s.session, request_id, s.schema,
                                                    table, *chunk, "");
}

std::vector<int> Outcomes(const std::vector<MurreMultiRaftAppliedCommand>& commands) {
    std::vector<int> codes;
    for (auto& c : commands) codes.push_back(static_cast<int>(c.outcome));
    return codes;
}

// The message of what `fn` throws, engine or standard exception alike; nullopt when it returns.
template <class Fn>
std::optional<std::string> Thrown(Fn&& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        return ErrorData(e).RawMessage();
    }
    return std::nullopt;
}

void RequireRefusal(const std::function<void()>& fn, const char* phrase, const char* accepted) {
    auto message = Thrown(fn);
    if (!message || message->find(phrase) == std::string::npos) throw InternalException(accepted);
}

// (SMALLINT singleton, UBIGINT revision) rows.
std::unique_ptr<DataChunk> RevisionRow(int16_t singleton, uint64_t revision) {
    auto chunk = std::make_unique<DataChunk>();
    chunk->Initialize(Allocator::DefaultAllocator(), {LogicalType::SMALLINT, LogicalType::UBIGINT}, 1);
    chunk->SetValue(0, 0, Value::SMALLINT(singleton));
    chunk->SetValue(1, 0, Value::UBIGINT(revision));
    chunk->SetCardinality(1);
    return chunk;
}

void RunApplyTargetQuery(Connection& con, const std::string& statement, const std::string& label) {
    auto result = con.Query(statement);
    if (!result || result->HasError()) {
        throw InternalException("replicated-entry apply target %s failed: %s", label,
                                result ? result->GetError() : std::string("no result"));
    }
}

void CheckDedupWatermark(Connection& con, const Scope& s, const std::string& epoch, uint64_t sequence,
                         const std::string& session, const std::string& last_request_id, const std::string& label) {
    auto statement = con.Prepare(
        "SELECT count(*)::UBIGINT, coalesce(max(request_sequence), 0)::UBIGINT, coalesce(max(session_id), ''), "
        "coalesce(max(last_request_id), '') FROM murre_internal.dedup_watermark WHERE group_id = ? AND catalog_id = ? "
        "AND tenant_id = ? AND request_epoch = ?");
    unique_ptr<QueryResult> result;
    if (statement && !statement->HasError()) {
        vector<Value> values = {Value(s.group), Value(s.catalog), Value(s.tenant), Value(epoch)};
        result = statement->Execute(values, false);
    }
    const auto* failed = statement && statement->HasError() ? &statement->GetError() : nullptr;
    if (failed || !result || result->HasError()) {
        throw InternalException("authorization dedup watermark %s query failed: %s", label,
                                failed   ? *failed
                                : result ? result->GetError()
                                         : std::string("no result"));
    }
    auto chunk = result->Fetch();
    if (!chunk || chunk->size() != 1 || chunk->GetValue(0, 0).GetValue<uint64_t>() != 1 ||
        chunk->GetValue(1, 0).GetValue<uint64_t>() != sequence || chunk->GetValue(2, 0).ToString() != session ||
        chunk->GetValue(3, 0).ToString() != last_request_id) {
        throw InternalException("authorization dedup watermark %s diverged", label);
    }
}

// count, distinct and sum of a table's ids, or the fixed texts of its check.
void ExpectIds(Connection& con, const std::string& table, uint64_t count, uint64_t sum, const char* failed,
               const char* not_one_row, const char* wrong) {
    auto chunk = MurreProbeFirstChunk(
        con, "SELECT count(*)::UBIGINT, count(DISTINCT id)::UBIGINT, sum(id)::UBIGINT FROM " + table, failed);
    if (MurreProbeOneRowU64(chunk, 0, not_one_row) != count || MurreProbeOneRowU64(chunk, 1, not_one_row) != count ||
        MurreProbeOneRowU64(chunk, 2, not_one_row) != sum) {
        throw InternalException(wrong);
    }
}

// The authorization revision and dedup watermark checks on the same target and group.
void AuthorizationAndWatermark(DatabaseInstance& database, MurreReplicatedEntryApplyTargetRunner& target,
                               const MurreMultiRaftApplyTargetRef& ref, Connection& c2, const Scope& s, uint64_t n) {
    const auto revision = s.table + "_authorization_revision", audit = s.table + "_authorization_audit";
    const auto epoch = "jseq:mmr-watermark-" + MurreProbeU64(n);
    const auto rotated = s.session + "_rotated", expired = rotated + "_expired_transport";
    const auto r = MurreEncodeReplicatedCreateTableMutation(
        s.group, s.catalog, s.tenant, s.session, s.session + ":authorization_revision_table", s.schema, revision,
        {"singleton", "revision"}, {LogicalType::SMALLINT, LogicalType::UBIGINT}, {}, {1, 1},
        {"PRIMARY KEY(singleton)"});
    const auto u = MurreEncodeReplicatedCreateTableMutation(
        s.group, s.catalog, s.tenant, s.session, s.session + ":authorization_audit_table", s.schema, audit,
        {"id", "value"}, {LogicalType::UBIGINT, LogicalType::VARCHAR}, {}, {1, 1}, {"PRIMARY KEY(id)"});
    const auto seed_id = epoch + ":1:authorization_revision_seed";
    const auto r0 = MurreEncodeReplicatedAppendChunkMutation(s.group, s.catalog, s.tenant, s.session, seed_id, s.schema,
                                                             revision, *RevisionRow(1, 0), "");
    ApplyEntryAtIndex(target, s, r, s.session + ":authorization_revision_table", 11);
    ApplyEntryAtIndex(target, s, u, s.session + ":authorization_audit_table", 12);
    ApplyEntryAtIndex(target, s, r0, seed_id, 13);

    auto reader = MurreProbeConnection(database);
    RunApplyTargetQuery(*reader, "BEGIN TRANSACTION", "authorization revision reader begin");
    RunApplyTargetQuery(*reader, "SELECT revision FROM " + s.physical + "." + revision + " WHERE singleton=1",
                        "authorization revision retained reader snapshot");

    std::vector<std::string> children;
    for (uint64_t k = 1; k <= 3; ++k) {
        children.push_back(
            EncodeSingleRowAppend(s, audit, k, "revision_1_insert_" + MurreProbeU64(k),
                                  epoch + ":" + MurreProbeU64(k + 1) + ":authorization_insert_" + MurreProbeU64(k)));
    }
    const auto revision_id = epoch + ":5:authorization_revision";
    children.push_back(MurreEncodeReplicatedReplaceRowsMutation(s.group, s.catalog, s.tenant, s.session, revision_id,
                                                                s.schema, revision, *RevisionRow(1, 0),
                                                                *RevisionRow(1, 1)));
    const auto w = MurreEncodeReplicatedTransactionBatchMutation(s.group, s.catalog, s.tenant, s.session,
                                                                 s.session + ":authorization_batch", children, "");
    ApplyEntryAtIndex(target, s, w, s.session + ":authorization_batch", 14);
    ApplyEntryAtIndex(target, s, w, s.session + ":authorization_batch", 15);
    RunApplyTargetQuery(*reader, "ROLLBACK", "authorization revision reader release");
    {
        const char* torn = "authorization revision batch was not atomic and idempotent under a retained reader";
        const auto rev = s.physical + "." + revision;
        auto chunk = MurreProbeFirstChunk(
            c2,
            "SELECT (SELECT count(*)::UBIGINT FROM " + rev + "), (SELECT revision::UBIGINT FROM " + rev +
                " WHERE singleton=1), (SELECT count(*)::UBIGINT FROM " + s.physical + "." + audit + ")",
            "authorization revision apply probe query failed: %s");
        if (MurreProbeOneRowU64(chunk, 0, torn) != 1 || MurreProbeOneRowU64(chunk, 1, torn) != 1 ||
            MurreProbeOneRowU64(chunk, 2, torn) != 3) {
            throw InternalException(torn);
        }
    }
    CheckDedupWatermark(c2, s, epoch, 5, s.session, revision_id, "same-identity batch/replay");

    const auto rotation_id = epoch + ":6:session_rotation";
    ApplyEntryAtIndex(
        target, s,
        MurreEncodeReplicatedReplaceRowsMutation(s.group, s.catalog, s.tenant, rotated, rotation_id, s.schema, revision,
                                                 *RevisionRow(1, 1), *RevisionRow(1, 1)),
        rotation_id, 16);
    CheckDedupWatermark(c2, s, epoch, 6, rotated, rotation_id, "rotated identity");

    const auto expired_id = epoch + ":6:expired_after_rotation";
    std::vector<MurreMultiRaftAppliedCommand> q2 = {DecodeAppliedEntry(
        s,
        MurreEncodeReplicatedReplaceRowsMutation(s.group, s.catalog, s.tenant, expired, expired_id, s.schema, revision,
                                                 *RevisionRow(1, 1), *RevisionRow(1, 1)),
        expired_id, 17)};
    target.ApplyBatch(q2);
    if (q2[0].outcome != MurreMultiRaftApplyOutcome::retry_window_expired) {
        throw InternalException("authorization dedup watermark did not reject an expired sequence after rotation");
    }
    std::vector<MurreMultiRaftAppliedCommand> q3 = {DecodeAppliedEntry(
        s,
        MurreEncodeReplicatedReplaceRowsMutation(s.group, s.catalog, s.tenant, rotated, rotation_id, s.schema, revision,
                                                 *RevisionRow(1, 1), *RevisionRow(1, 2)),
        rotation_id, 18)};
    target.ApplyBatch(q3);
    if (q3[0].outcome != MurreMultiRaftApplyOutcome::request_identity_conflict) {
        throw InternalException("authorization dedup watermark did not reject a retained identity conflict");
    }
    CheckDedupWatermark(c2, s, epoch, 6, rotated, rotation_id, "rejection stability");

    target.Close();
    target.Open(ref);
    if (target.AppliedIndex() != 18) {
        throw InternalException("authorization dedup watermark apply index did not survive target restart");
    }
    CheckDedupWatermark(c2, s, epoch, 6, rotated, rotation_id, "target restart");
}

}  // namespace typed_apply_target_probe

std::string MurreProbeReplicatedEntryApplyTarget(DatabaseInstance& database, uint64_t n,
                                                 const MurreTypedProbeServices& services) {
    using namespace typed_apply_target_probe;
    // A serving node's own runtime is never replaced or cleared by a probe.
    if (auto& current = MurreCurrentKnobOwners().activation; current && current()) {
        throw InvalidInputException(
            "replicated-entry apply target probe requires a process without an active multi-group runtime");
    }
    const auto runtime_phases = MurreInstalledTypedProbeRuntimePhases();
    if (!runtime_phases) murre::ThrowNotAvailable("the group runtime behind the replicated-entry apply target probe");
    const auto text = MurreProbeU64(n);
    // The stamp names the runtime phases' working directories; each is made now, before
    // anything is written, with a random suffix under the temporary directory.
    const auto stamp = text + "_" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
    const auto parent = MurreProbeTempParent();
    const std::string runtime_prefix = "murre_replicated_entry_runtime_probe_",
                      activation_prefix = "murre_replicated_entry_activation_probe_",
                      service_prefix = "murre_replicated_entry_service_probe_";
    // What an earlier call killed mid-phase left behind goes first.
    MurreSweepAbandonedProbeWorkDirs(parent, {runtime_prefix, activation_prefix, service_prefix});
    auto runtime_dir = MurreProbeWorkDir::Create(parent, runtime_prefix + stamp + "_");
    auto activation_dir = MurreProbeWorkDir::Create(parent, activation_prefix + stamp + "_");
    auto service_dir = MurreProbeWorkDir::Create(parent, service_prefix + stamp + "_");
    Scope s;
    s.group = "g" + MurreProbeU64(n % 7);
    s.catalog = "catalog_" + MurreProbeU64(n % 5);
    s.tenant = "tenant_" + MurreProbeU64(n % 11);
    s.session = "mr_apply_session_" + text;
    s.schema = "mmr_apply_schema_" + text;
    s.table = "mmr_apply_table_" + text;
    s.mixed = s.table + "_mixed";
    s.physical = MurreReplicatedPhysicalSchemaNameForScope(s.catalog, s.tenant, s.schema);
    s.services = &services;
    auto mutation = [&](Kind kind, const std::string& suffix, const std::string& payload) {
        return MurreEncodeReplicatedMutation(s.group, s.catalog, s.tenant, s.session, kind, s.session + suffix, payload,
                                             "");
    };
    auto rows_of = [&](std::initializer_list<std::pair<uint64_t, std::string>> rows) {
        return MurreProbeIdValueChunk(std::vector<std::pair<uint64_t, std::string>>(rows));
    };

    auto target = MurreCreateReplicatedEntryApplyTargetRunner(database);
    MurreMultiRaftApplyTargetRef ref;
    ref.group_id = s.group;
    target->Open(ref);

    // Direct apply, replay and an automatic batch.
    const auto sch = mutation(Kind::CREATE_SCHEMA, ":schema", MurreEncodeCreateSchemaPayload(s.schema));
    ApplyEntryAtIndex(*target, s, sch, s.session + ":schema", 1);
    ApplyEntryAtIndex(
        *target, s,
        MurreProbeCreateIdValueTable(s.group, s.catalog, s.tenant, s.session, s.session + ":table", s.schema, s.table),
        s.session + ":table", 2);
    auto a_rows = rows_of(
        {{n, "value_" + text}, {n + 1, "value_" + MurreProbeU64(n + 1)}, {n + 2, "value_" + MurreProbeU64(n + 2)}});
    const auto a = MurreEncodeReplicatedAppendChunkMutation(s.group, s.catalog, s.tenant, s.session,
                                                            s.session + ":append", s.schema, s.table, *a_rows, "");
    ApplyEntryAtIndex(*target, s, a, s.session + ":append", 3);
    ApplyEntryAtIndex(*target, s, a, s.session + ":append", 4);
    const std::vector<std::string> b_children = {
        EncodeSingleRowAppend(s, s.table, n + 10, "batch_" + MurreProbeU64(n + 10), s.session + ":batch_0"),
        EncodeSingleRowAppend(s, s.table, n + 11, "batch_" + MurreProbeU64(n + 11), s.session + ":batch_1")};
    const auto b_id = MurreAutomaticTransactionBatchRequestId(b_children);
    ApplyEntryAtIndex(
        *target, s,
        MurreEncodeReplicatedTransactionBatchMutation(s.group, s.catalog, s.tenant, s.session, b_id, b_children, ""),
        b_id, 5);

    auto same_log = DecodeAppliedEntries(
        s,
        {EncodeSingleRowAppend(s, s.table, n + 20, "same_log_" + MurreProbeU64(n + 20), s.session + ":same_log_0"),
         EncodeSingleRowAppend(s, s.table, n + 21, "same_log_" + MurreProbeU64(n + 21), s.session + ":same_log_1")},
        {s.session + ":same_log_0", s.session + ":same_log_1"}, 6);
    auto before = target->PhysicalMetrics();
    target->ApplyBatch(same_log);
    const uint64_t apply_commits = target->PhysicalMetrics().transaction_commit_count - before.transaction_commit_count;

    // A mixed batch with one deterministic rejection, and its replay.
    ApplyEntryAtIndex(*target, s,
                      MurreEncodeReplicatedCreateTableMutation(
                          s.group, s.catalog, s.tenant, s.session, s.session + ":mixed_table", s.schema, s.mixed,
                          {"id", "value"}, {LogicalType::UBIGINT, LogicalType::VARCHAR}, {}, {}, {"PRIMARY KEY(id)"}),
                      s.session + ":mixed_table", 7);
    ApplyEntryAtIndex(*target, s, EncodeSingleRowAppend(s, s.mixed, n + 100, "seed", s.session + ":mixed_seed"),
                      s.session + ":mixed_seed", 8);
    const std::vector<std::string> x_ids = {s.session + ":mixed_success_a", s.session + ":mixed_reject",
                                            s.session + ":mixed_success_b"};
    const std::vector<std::string> x = {EncodeSingleRowAppend(s, s.mixed, n + 101, "success_a", x_ids[0]),
                                        EncodeSingleRowAppend(s, s.mixed, n + 100, "duplicate", x_ids[1]),
                                        EncodeSingleRowAppend(s, s.mixed, n + 102, "success_b", x_ids[2])};
    const std::vector<int> isolated = {0, 1, 0};
    auto mixed = DecodeAppliedEntries(s, x, x_ids, 9);
    before = target->PhysicalMetrics();
    target->ApplyBatch(mixed);
    const auto after = target->PhysicalMetrics();
    const uint64_t mixed_commits = after.transaction_commit_count - before.transaction_commit_count;
    const uint64_t mixed_rollbacks = after.transaction_rollback_count - before.transaction_rollback_count;
    if (Outcomes(mixed) != isolated) {
        throw InternalException("replicated-entry batch apply did not isolate the deterministic child rejection");
    }
    auto replay = DecodeAppliedEntries(s, x, x_ids, 10);
    target->ApplyBatch(replay);
    if (Outcomes(replay) != isolated) {
        throw InternalException("replicated-entry batch apply did not replay the durable per-child outcomes");
    }

    auto c1 = MurreProbeConnection(database);
    const char* partial = "replicated-entry mixed batch exposed partial, missing, or duplicate sibling state";
    ExpectIds(*c1, s.physical + "." + s.mixed, 3, 3 * n + 303, "replicated-entry mixed batch query failed: %s", partial,
              partial);
    {
        const char* diverged = "replicated-entry mixed batch durable outcomes diverged";
        auto chunk =
            MurreProbeFirstChunk(*c1,
                                 "SELECT string_agg(request_id || ':' || outcome_code, ',' ORDER BY request_id) FROM "
                                 "murre_internal.result_cache WHERE group_id = ? AND request_id IN (?, ?, ?)",
                                 {Value(s.group), Value(x_ids[0]), Value(x_ids[1]), Value(x_ids[2])},
                                 "replicated-entry mixed batch ledger query failed: %s");
        const auto want = x_ids[1] + ":precondition_failed," + x_ids[0] + ":ok," + x_ids[2] + ":ok";
        if (!chunk || chunk->size() != 1 || chunk->GetValue(0, 0).IsNull() ||
            chunk->GetValue(0, 0).ToString() != want) {
            throw InternalException(diverged);
        }
    }

    // Three malformed commands.
    auto by_hand = [&](const std::string& payload_type, const std::string& shard) {
        MurreMultiRaftAppliedCommand command;
        command.group_id = s.group;
        command.shard_id = shard;
        command.tenant_id = s.tenant;
        command.catalog_id = s.catalog;
        command.request_id = s.session + ":schema";
        command.log_index = 6;
        command.term = kTerm;
        command.applied_index = 6;
        command.payload_type = payload_type;
        command.payload = sch;
        return command;
    };
    RequireRefusal(
        [&] {
            auto command = by_hand("wrong", s.group);
            target->Apply(command);
        },
        "unexpected payload type", "replicated-entry multiraft apply target accepted wrong payload type");
    RequireRefusal(
        [&] {
            auto command = by_hand(MURRE_REPLICATED_ENTRY_PAYLOAD_KIND, s.group + "_wrong");
            target->Apply(command);
        },
        "shard mismatch", "replicated-entry multiraft apply target accepted shard mismatch");
    RequireRefusal([&] { ApplyEntryAtIndex(*target, s, sch, s.session + ":schema:wrong", 6); }, "request id mismatch",
                   "replicated-entry multiraft apply target accepted request id mismatch");

    auto c2 = MurreProbeConnection(database);
    ExpectIds(*c2, s.physical + "." + s.table, 7, 7 * n + 65,
              "replicated-entry multiraft apply target query failed: %s",
              "replicated-entry multiraft apply target expected one result row",
              "replicated-entry multiraft apply target lost or duplicated rows");
    uint64_t index = 0;
    if (!services.applied_index(*c2, s.group, index) || index != 10 || target->AppliedIndex() != 10) {
        throw InternalException("replicated-entry multiraft apply target did not preserve applied index");
    }
    const auto scope = " WHERE group_id = " + MurreProbeSqlLiteral(s.group);
    {
        const char* lost = "replicated-entry multiraft apply target did not preserve applied term";
        auto chunk = MurreProbeFirstChunk(*c2,
                                          "SELECT count(*)::UBIGINT, coalesce(max(applied_term), 0)::UBIGINT FROM "
                                          "murre_internal.raft_applied_state" +
                                              scope,
                                          "replicated-entry multiraft apply target term query failed: %s");
        if (MurreProbeOneRowU64(chunk, 0, lost) != 1 || MurreProbeOneRowU64(chunk, 1, lost) != kTerm) {
            throw InternalException(lost);
        }
    }
    const auto cache = "FROM murre_internal.result_cache" + scope +
                       " AND catalog_id = " + MurreProbeSqlLiteral(s.catalog) +
                       " AND tenant_id = " + MurreProbeSqlLiteral(s.tenant);
    {
        auto chunk = MurreProbeFirstChunk(*c2, "SELECT count(*)::UBIGINT " + cache,
                                          "replicated-entry multiraft apply target result-cache query failed: %s");
        const auto count = chunk && chunk->size() > 0 ? chunk->GetValue(0, 0).GetValue<uint64_t>() : 0;
        if (count != 13) {
            throw InternalException(
                "replicated-entry multiraft apply target expected thirteen result-cache rows, got %llu",
                static_cast<unsigned long long>(count));
        }
    }
    {
        const char* terms = "replicated-entry multiraft apply target did not preserve result-cache terms";
        auto chunk = MurreProbeFirstChunk(*c2,
                                          "SELECT coalesce(min(applied_term), 0)::UBIGINT, "
                                          "coalesce(max(applied_term), 0)::UBIGINT " +
                                              cache,
                                          "replicated-entry multiraft apply target result-cache term query failed: %s");
        if (MurreProbeOneRowU64(chunk, 0, terms) != kTerm || MurreProbeOneRowU64(chunk, 1, terms) != kTerm) {
            throw InternalException(terms);
        }
    }
    {
        const char* uncached = "replicated-entry multiraft apply target did not cache transaction-batch children";
        auto chunk = MurreProbeFirstChunk(*c2,
                                          "SELECT count(*)::UBIGINT " + cache + " AND request_id IN (" +
                                              MurreProbeSqlLiteral(s.session + ":batch_0") + ", " +
                                              MurreProbeSqlLiteral(s.session + ":batch_1") + ")",
                                          "replicated-entry multiraft apply target child-cache query failed: %s");
        if (MurreProbeOneRowU64(chunk, 0, uncached) != 2) throw InternalException(uncached);
    }

    AuthorizationAndWatermark(database, *target, ref, *c2, s, n);
    target->Close();

    MurreTypedRuntimePhaseScope phases;
    phases.database = &database;
    phases.connection = c2.get();
    phases.n = n;
    phases.group = s.group;
    phases.catalog = s.catalog;
    phases.tenant = s.tenant;
    phases.session = s.session;
    phases.schema = s.schema;
    phases.table = s.table;
    phases.runtime_dir = &runtime_dir;
    phases.activation_dir = &activation_dir;
    phases.service_dir = &service_dir;
    runtime_phases(phases);

    return "ok,7," + MurreProbeU64(7 * n + 65) + ",10,13," + MurreProbeU64(b_id.size()) +
           ",apply_commits=" + MurreProbeU64(apply_commits) + ",mixed_commits=" + MurreProbeU64(mixed_commits) +
           ",mixed_rollbacks=" + MurreProbeU64(mixed_rollbacks) +
           ",authorization_revision=1,authorization_inserts=3,dedup_watermark_sequence=6,dedup_watermark_restart=1";
}

}  // namespace duckdb
