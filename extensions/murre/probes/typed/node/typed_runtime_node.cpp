/*
 * Runs three phases that push schema, table and append entries through different layers of the
 * replication stack on one node, then checks what reached the database. The first submits to a
 * runtime registry, the second to a multi-group activation, the third to a started cluster
 * service. Each has its own directory and name suffix, which keeps groups and tables apart while
 * the database is shared. The last two submit through replaceable functions inside a retry loop
 * for not-leader replies. A failed check throws, which keeps that phase's directory and skips the
 * phases after it.
 */
#include "extensions/murre/probes/typed/node/typed_runtime_node.hpp"

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "duckdb/common/exception.hpp"
#include "duckdb/common/file_system.hpp"
#include "duckdb/main/connection.hpp"
#include "duckdb/main/database.hpp"
#include "extensions/murre/apply/dml/sql_group_registry.hpp"
#include "extensions/murre/apply/replicated/automatic_transaction_batch.hpp"
#include "extensions/murre/apply/replicated/catalog_scope.hpp"
#include "extensions/murre/apply/replicated/replicated_apply_spine.hpp"
#include "extensions/murre/apply/replicated/replicated_entry_apply_target.hpp"
#include "extensions/murre/cluster/activation.hpp"
#include "extensions/murre/cluster/activation_batch_plan.hpp"
#include "extensions/murre/cluster/service/murre_cluster_raft_service.hpp"
#include "extensions/murre/cluster/service/refusals.hpp"
#include "extensions/murre/probes/typed/typed_probe_certificates.hpp"
#include "extensions/murre/probes/typed/typed_probe_services.hpp"
#include "extensions/murre/probes/typed/typed_probe_support.hpp"
#include "extensions/murre/probes/typed/typed_work_dir.hpp"
#include "extensions/murre/raft/log/duckdb/duckdb_block_store.hpp"
#include "extensions/murre/runtime/adapter/nuraft_adapter.hpp"
#include "extensions/murre/runtime/registry.hpp"
#include "extensions/murre/storage/physical_catalog_lease.hpp"
#include "extensions/murre/wire/murre_rejection.hpp"
#include "extensions/murre/wire/murre_typed_mutation_entries.hpp"

namespace duckdb {

namespace typed_runtime_node {

using Kind = MurreReplicatedPayloadType;
// Passed to each single submit, so a retried entry gets the full 60 seconds again on its next
// attempt.
constexpr uint64_t kSubmitTimeoutMs = 60000;
// Twenty attempts have 19 waits of 50 ms between them, so a group gets about 950 ms, plus the time
// of the submits themselves, to find its leader.
constexpr int kSubmitAttempts = 20;
constexpr auto kNotLeaderWait = std::chrono::milliseconds(50);
constexpr const char* kNode = "node-0";

// Keys of the phases' throwaway logs, which live only in the probe's own folders: node settings,
// the shipped values unless set.
struct PhaseLogKeySetting {
    const char* variable;
    const char* shipped;
};
constexpr PhaseLogKeySetting kRuntimeLogKey{"MURRE_TYPED_PROBE_RUNTIME_LOG_KEY",
                                            "pylon-windjammer-crisp-cricket-noble-zed"};
constexpr PhaseLogKeySetting kActivationLogKey{"MURRE_TYPED_PROBE_ACTIVATION_LOG_KEY",
                                               "ochre-lighthouse-tapir-watermelon-vireo-jib"};
constexpr PhaseLogKeySetting kServiceLogKey{"MURRE_TYPED_PROBE_SERVICE_LOG_KEY",
                                            "swamp-lighthouse-fjord-lantern-glyph-hum"};

// A variable that is set but empty counts as unset, so the key is never an empty string taken from
// the environment.
std::string PhaseLogKey(const PhaseLogKeySetting& key) {
    const char* set = std::getenv(key.variable);
    return set && *set ? std::string(set) : std::string(key.shipped);
}

// One phase's names: the direct-apply names with the phase's suffix, the tenant unchanged.
struct PhaseNames {
    // The physical schema name is computed from the suffixed catalog and schema, so each phase
    // gets its own physical table even though the tenant is shared.
    PhaseNames(const MurreTypedRuntimePhaseScope& scope, const std::string& suffix)
        : group(scope.group + suffix),
          catalog(scope.catalog + suffix),
          tenant(scope.tenant),
          session(scope.session + suffix),
          schema(scope.schema + suffix),
          table(scope.table + suffix),
          physical(MurreReplicatedPhysicalSchemaNameForScope(catalog, tenant, schema)) {}
    // Members are initialised in the order of this declaration, whatever the initialiser list
    // says. physical reads catalog, tenant and schema, so it has to stay behind them.
    std::string group, catalog, tenant, session, schema, table, physical;

    // The request id is the session plus a fixed ending. The phases build the same string again
    // for error texts and result-cache lookups, so a change here has to be repeated there.
    std::string Schema() const {
        return MurreEncodeReplicatedMutation(group, catalog, tenant, session, Kind::CREATE_SCHEMA, session + ":schema",
                                             MurreEncodeCreateSchemaPayload(schema), "");
    }
    std::string Table() const {
        return MurreProbeCreateIdValueTable(group, catalog, tenant, session, session + ":table", schema, table);
    }
    // The suffix is the ending of the request id, colon included, and not the phase suffix from
    // the constructor. Two appends in one phase need different endings, or the second would share
    // the first one's request identity.
    std::string Append(const std::string& suffix, uint64_t id, const std::string& value) const {
        auto chunk = MurreProbeIdValueChunk({{id, value}});
        return MurreEncodeReplicatedAppendChunkMutation(group, catalog, tenant, session, session + suffix, schema,
                                                        table, *chunk, "");
    }
    // Counts the records whatever their request id or outcome, so an unexpected extra record shows
    // up as a wrong total. Since the tenant is the same in all phases, the suffixed group and
    // catalog keep their records apart.
    std::string ResultCacheCount() const {
        return "SELECT count(*)::UBIGINT FROM murre_internal.result_cache WHERE group_id = " +
               MurreProbeSqlLiteral(group) + " AND catalog_id = " + MurreProbeSqlLiteral(catalog) +
               " AND tenant_id = " + MurreProbeSqlLiteral(tenant);
    }
};

// Takes the most specific text that is not empty. The activation phase feeds this text to the
// retry loop, which looks for a not-leader rejection in it, so a reason must not be hidden behind
// the plain outcome.
std::string OutcomeText(const MurreMultiRaftProposalResult& result) {
    if (!result.reason.empty()) return result.reason;
    if (!result.outcome_message.empty()) return result.outcome_message;
    return result.outcome;
}

// A duplicate counts as success: when a request is sent again after it was already taken, the
// entry is in place and the caller can go on.
bool Accepted(const MurreMultiRaftProposalResult& result) {
    return result.code == MurreMultiRaftProposalCode::accepted ||
           result.code == MurreMultiRaftProposalCode::duplicate_request;
}

// The count, distinct count and sum of a table's ids, or the phase's fixed texts.
void ExpectIds(Connection& con, const PhaseNames& names, uint64_t count, uint64_t sum, const char* failed,
               const char* wrong) {
    auto chunk = MurreProbeFirstChunk(con,
                                      "SELECT count(*)::UBIGINT, count(DISTINCT id)::UBIGINT, sum(id)::UBIGINT FROM " +
                                          names.physical + "." + names.table,
                                      failed);
    // Comparing the distinct count with the same expected number exposes a row stored twice, and
    // the sum exposes a wrong id. The text in wrong also serves as the message for a result
    // without the expected single row.
    if (MurreProbeOneRowU64(chunk, 0, wrong) != count || MurreProbeOneRowU64(chunk, 1, wrong) != count ||
        MurreProbeOneRowU64(chunk, 2, wrong) != sum) {
        throw InternalException(wrong);
    }
}

// A cell of the first row as a number; 0 for no row or NULL.
uint64_t Cell(const std::unique_ptr<DataChunk>& chunk, idx_t column) {
    if (!chunk || chunk->size() == 0) return 0;
    const auto value = chunk->GetValue(column, 0);
    return value.IsNull() ? 0 : value.GetValue<uint64_t>();
}

// A result without rows reads as 0, so callers report it as a wrong count and need no separate
// check.
uint64_t CountOf(Connection& con, const std::string& sql, const char* failed) {
    return Cell(MurreProbeFirstChunk(con, sql, failed), 0);
}

// Runs one phase in its directory: removed when the phase has passed, kept when it fails.
template <class Fn>
void InDirectory(MurreProbeWorkDir& dir, Fn&& phase) {
    try {
        phase(dir.Path());
    } catch (...) {
        // By the time this handler runs, unwinding has destroyed the phase's locals, including the
        // guards that stop its group or service. Keep has to come before the rethrow, while the
        // directory object is still at hand.
        dir.Keep();
        throw;
    }
    // Reached after the phase has returned and its locals are gone, so the directory is not
    // removed under a running group. It stands outside the try block, so a failing removal does
    // not mark the directory to be kept.
    dir.Remove();
}

// Queues four entries in a registry with a single group, flushes once and expects one committed
// batch. Inside that batch the two appends have to be joined into one transaction. The outcome is
// then checked in the flushed results, the group status, the table, the applied index and the
// result cache.
void RegistryBridge(const MurreTypedRuntimePhaseScope& scope, const std::string& dir) {
    const PhaseNames names(scope, "_runtime");
    auto& database = *scope.database;
    auto& c2 = *scope.connection;
    // Kept in a local as well as in the config, so that its applied index can be compared with the
    // stored one at the end.
    auto target = MurreCreateReplicatedEntryApplyTargetRunner(database);
    MurreMultiRaftGroupConfig config;
    config.raft_group_id = names.group;
    config.catalog_group = names.group;
    config.local_node_id = kNode;
    config.local_raft_id = 1;
    config.transport_optional = true;
    config.log_engine =
        MurreCreateDuckDBMultiRaftLogEngine(FileSystem::GetFileSystem(database), dir, PhaseLogKey(kRuntimeLogKey));
    config.apply_target = target;
    config.consensus = MurreCreateNuRaftConsensusAdapter();
    config.apply_target_ref.group_id = names.group;
    // Inside the phase's own directory, never beside it.
    config.apply_target_ref.database_path = dir + "/group.apply";
    // Has to be at least 4, since the four proposals below are expected to be committed as a
    // single batch.
    config.max_batch_size = 16;
    // Consecutive appends of one scope travel as one TRANSACTION_BATCH entry, by replicated apply's
    // own rules; only this phase's group is handed the plan.
    config.automatic_batch_plan = MurreReplicatedApplyAutomaticTransactionBatchPlan();
    auto registry = std::make_shared<MurreMultiRaftRuntimeRegistry>();
    registry->CreateGroup(std::move(config));
    // Stops the group on each way out, including a failed check. The guard holds references, so it
    // must be declared after the registry and the names, which then outlive it.
    struct Stop {
        MurreMultiRaftRuntimeRegistry& registry;
        const std::string& group;
        ~Stop() {
            // The destructor may run while another exception is unwinding the stack, and one that
            // escaped from here would end the process.
            try {
                registry.StopGroup(group);
            } catch (...) {
            }
        }
    } stop{*registry, names.group};

    const auto a_id = names.session + ":append_a", b_id = names.session + ":append_b";
    // Schema and table come first because the appends need them. The appends stand next to each
    // other because the batch plan joins consecutive ones; an entry between them would break the
    // expected span of two.
    const std::vector<std::pair<std::string, std::string>> entries = {
        {names.Schema(), names.session + ":schema"},
        {names.Table(), names.session + ":table"},
        {names.Append(":append_a", scope.n + 100, "runtime_" + MurreProbeU64(scope.n + 100)), a_id},
        {names.Append(":append_b", scope.n + 101, "runtime_" + MurreProbeU64(scope.n + 101)), b_id}};
    for (const auto& [encoded, request_id] : entries) {
        const auto entry = MurreDecodeReplicatedEntry(encoded);
        MurreMultiRaftProposalInput input;
        input.command_version = 1;
        input.tenant_id = entry.tenant_id;
        input.catalog_id = entry.catalog_id;
        // The same table name is given for all four entries, the schema entry included.
        input.table_id = names.schema + "." + names.table;
        input.shard_epoch = 1;
        input.bucket_id = 0;
        input.shard_id = names.group;
        input.raft_group_id = names.group;
        input.request_id = request_id;
        input.payload_type = MURRE_REPLICATED_ENTRY_PAYLOAD_TYPE;
        input.payload = encoded;
        // This result is checked for acceptance alone; the applied indexes are taken from the
        // flush below.
        const auto result = registry->SubmitShardCommand(input);
        if (!Accepted(result)) {
            throw InternalException("replicated-entry runtime bridge rejected proposal %s: %s", request_id,
                                    OutcomeText(result));
        }
    }
    const auto flushed = registry->FlushGroup(names.group);
    // The flush reports per proposal and not per log entry, so the two joined appends still give
    // two results and the total is 4.
    if (flushed.size() != 4) {
        throw InternalException("replicated-entry runtime bridge expected four flushed proposals, got %llu",
                                static_cast<unsigned long long>(flushed.size()));
    }
    // Zero means that no result with that request id was seen, and the comparison below rejects
    // it.
    uint64_t a_index = 0, b_index = 0;
    for (const auto& result : flushed) {
        if (!Accepted(result)) {
            throw InternalException("replicated-entry runtime bridge apply failed for %s: %s", result.request_id,
                                    OutcomeText(result));
        }
        if (result.request_id == a_id) a_index = result.applied_index;
        if (result.request_id == b_id) b_index = result.applied_index;
    }
    auto runtime = registry->LookupGroup(names.group);
    // If the group cannot be found, a default status goes into the checks instead of a null
    // runtime being dereferenced.
    const auto status = runtime ? runtime->Status() : MurreMultiRaftGroupStatus{};
    // The four proposals have to show as one commit of size 4. Four commits of size 1 would leave
    // the same rows in the table, so the table check alone could not tell them apart.
    if (status.committed_batch_count != 1 || status.last_batch_size != 4 || status.applied_index == 0 ||
        status.apply_count != 4) {
        throw InternalException(
            "replicated-entry runtime bridge did not apply one coalesced NuRaft batch: committed=%llu last_batch=%llu "
            "applied_index=%llu apply_count=%llu",
            static_cast<unsigned long long>(status.committed_batch_count),
            static_cast<unsigned long long>(status.last_batch_size),
            static_cast<unsigned long long>(status.applied_index), static_cast<unsigned long long>(status.apply_count));
    }
    // One span with two proposals: the two appends were joined, while schema and table stayed
    // outside.
    if (status.auto_transaction_span_count != 1 || status.auto_transaction_proposal_count != 2) {
        throw InternalException(
            "replicated-entry runtime bridge did not report the automatic append transaction batch: batches=%llu "
            "children=%llu",
            static_cast<unsigned long long>(status.auto_transaction_span_count),
            static_cast<unsigned long long>(status.auto_transaction_proposal_count));
    }
    // Joined appends share one log entry, so equal, nonzero indexes show that they were applied
    // together.
    if (a_index == 0 || a_index != b_index) {
        throw InternalException("replicated-entry runtime bridge did not co-apply append children at one log index");
    }
    // The ids are n + 100 and n + 101, which add up to 2n + 201; for n = 5 that is 105 + 106 =
    // 211.
    ExpectIds(c2, names, 2, 2 * scope.n + 201, "replicated-entry runtime bridge query failed: %s",
              "replicated-entry runtime bridge lost or duplicated rows");
    uint64_t durable = 0;
    // The stored index, the one in the group status and the one held by the apply target must
    // agree.
    if (!MurreTryReadReplicatedAppliedIndex(c2, names.group, durable) || durable != status.applied_index ||
        target->AppliedIndex() != durable) {
        throw InternalException("replicated-entry runtime bridge did not preserve runtime applied index");
    }
    {
        auto chunk = MurreProbeFirstChunk(
            c2,
            "SELECT sum(CASE WHEN request_id IN (" + MurreProbeSqlLiteral(names.session + ":schema") + ", " +
                MurreProbeSqlLiteral(names.session + ":table") + ", " + MurreProbeSqlLiteral(a_id) + ", " +
                MurreProbeSqlLiteral(b_id) + ") THEN 1 ELSE 0 END)::UBIGINT, sum(CASE WHEN starts_with(request_id, " +
                MurreProbeSqlLiteral(MURRE_AUTO_TXN_BATCH_PREFIX) +
                ") THEN 1 ELSE 0 END)::UBIGINT FROM murre_internal.result_cache WHERE group_id = " +
                MurreProbeSqlLiteral(names.group) + " AND catalog_id = " + MurreProbeSqlLiteral(names.catalog) +
                " AND tenant_id = " + MurreProbeSqlLiteral(names.tenant),
            "replicated-entry runtime bridge result-cache query failed: %s");
        // A joined batch leaves a record of its own, known by its request id prefix, beside the
        // records of its children: 4 original and 1 automatic. SUM over no rows is NULL, which
        // Cell turns into 0, so an empty cache is reported as a mismatch.
        const auto original = Cell(chunk, 0), automatic = Cell(chunk, 1);
        if (original != 4 || automatic != 1) {
            throw InternalException(
                "replicated-entry runtime bridge result-cache shape mismatch: original=%llu automatic_batch=%llu",
                static_cast<unsigned long long>(original), static_cast<unsigned long long>(automatic));
        }
    }
}

// Builds a one-group activation, submits three entries one after the other and reads the result
// through a physical catalog lease. Connection, lease and activation are given up in that order,
// the reverse of how they were obtained.
void Activation(const MurreTypedRuntimePhaseScope& scope, const std::string& dir,
                const MurreTypedRuntimeSubmitters& submit) {
    const PhaseNames names(scope, "_activation");
    auto& database = *scope.database;
    const auto certificates = MurreWriteProbeCertificates(dir, kNode);
    MurreMultiGroupRuntimeParams params;
    params.local_node_id = kNode;
    params.local_raft_id = 1;
    params.local_endpoint = "local://node-0";
    params.cert_file = certificates.cert_file;
    params.key_file = certificates.key_file;
    params.client_ca_file = certificates.ca_file;
    // The node is its own sole peer, with the same id and endpoint as the local settings above, so
    // it can form a majority alone.
    params.peers = {MurreMultiRaftPeer{kNode, "local://node-0", 1, false, 1}};
    params.raft_log_dir = dir;
    params.log_encryption_key = PhaseLogKey(kActivationLogKey);
    // With one group and single-group naming, the submits and the lease below address the group by
    // its plain name.
    params.group_count = 1;
    params.cluster_group_id = names.group;
    params.single_group_naming = true;
    params.replicated_entry_apply = true;
    params.live_dml_routing = false;
    params.max_batch_size = 16;
    auto activation =
        MurreMultiGroupRuntimeActivation::Activate(database, FileSystem::GetFileSystem(database), params, {});
    if (!activation) throw InternalException("activation replicated-entry bridge physical catalog is unavailable");

    // Filled in submit order: 0 is the schema, 1 the table, 2 the append. The index check further
    // down relies on these positions.
    std::vector<MurreMultiRaftProposalResult> results;
    for (const auto& [encoded, request_id] : std::vector<std::pair<std::string, std::string>>{
             {names.Schema(), names.session + ":schema"},
             {names.Table(), names.session + ":table"},
             {names.Append(":append", scope.n + 200, "activation_" + MurreProbeU64(scope.n + 200)),
              names.session + ":append"}}) {
        MurreMultiRaftProposalResult last;
        bool succeeded = false;
        const auto text = MurreProbeRetryWhileNotLeader(
            [&](std::string& out) {
                // Each attempt overwrites last, so the result that is stored belongs to the
                // accepted attempt and not to an earlier not-leader reply.
                last = submit.activation(*activation, names.group, encoded, kSubmitTimeoutMs);
                out = OutcomeText(last);
                return Accepted(last);
            },
            succeeded);
        if (!succeeded) throw InternalException("activation replicated-entry submit rejected %s: %s", request_id, text);
        results.push_back(last);
    }
    for (const auto& result : results) {
        // An accepted result without an applied index would mean that the submit returned before
        // the entry was applied.
        if (result.applied_index == 0) {
            throw InternalException("activation replicated-entry submit did not wait for applied indexes");
        }
    }
    activation->FlushAll();
    auto lease = activation->AcquirePhysicalCatalogReadLease(names.group);
    if (!lease) throw InternalException("activation replicated-entry bridge physical catalog is unavailable");
    {
        // The inner block destroys the connection before the lease it is bound to is released.
        auto c3 = MurreProbeConnection(database);
        lease->BindInternalConnection(*c3);
        ExpectIds(*c3, names, 1, scope.n + 200, "activation replicated-entry bridge query failed: %s",
                  "activation replicated-entry bridge lost or duplicated rows");
        uint64_t durable = 0;
        const bool found = MurreTryReadReplicatedAppliedIndex(*c3, names.group, durable);
        // The stored index may be higher than the append's but not lower: a lower one would mean
        // that the append was reported as applied before its index was stored.
        if (!found || durable == 0 || durable < results[2].applied_index) {
            throw InternalException(
                "activation replicated-entry bridge did not preserve applied index: durable=%llu append_result=%llu "
                "schema_result=%llu table_result=%llu",
                static_cast<unsigned long long>(found ? durable : 0),
                static_cast<unsigned long long>(results[2].applied_index),
                static_cast<unsigned long long>(results[0].applied_index),
                static_cast<unsigned long long>(results[1].applied_index));
        }
        const auto cached =
            CountOf(*c3, names.ResultCacheCount(), "activation replicated-entry bridge result-cache query failed: %s");
        // One record each for schema, table and append. With a single append there is nothing to
        // join, so no automatic batch record is added as in the registry phase.
        if (cached != 3) {
            throw InternalException("activation replicated-entry bridge expected three result-cache rows, got %llu",
                                    static_cast<unsigned long long>(cached));
        }
    }
    // The lease goes before the activation it was acquired from. If a check throws, the locals are
    // destroyed in the same order, because the lease was declared later.
    lease.reset();
    // This activation was never made current; one a node published is not the probe's to clear.
    MurreClearCurrentMultiGroupRuntimeActivationIf(activation.get());
    activation.reset();
}

// Takes the same three entries through a started cluster service, adds an SQL group-map record as
// a fourth, and waits for the queue and the read barrier before it looks at the tables.
void SharedRuntimeService(const MurreTypedRuntimePhaseScope& scope, const std::string& dir,
                          const MurreTypedProbeServiceFactory& make_service,
                          const MurreTypedRuntimeSubmitters& submit) {
    const PhaseNames names(scope, "_service");
    auto& database = *scope.database;
    const auto certificates = MurreWriteProbeCertificates(dir, kNode);
    const auto key_file = dir + "/raft-log.key";
    // The service options take the path of a key file and not the key itself, so the file must
    // exist before the service is made. Mode 0600 limits it to the owner.
    MurreProbeWriteNewFile(key_file, PhaseLogKey(kServiceLogKey), 0600);
    MurreClusterOptions options;
    options.enabled = true;
    options.group_id = names.group;
    options.node_id = kNode;
    options.role = "voter";
    options.raft_id = 1;
    options.raft_log_dir = dir;
    options.raft_log_store = "duckdb_encrypted_shared";
    options.raft_log_encryption_key_file = key_file;
    options.cert_file = certificates.cert_file;
    options.key_file = certificates.key_file;
    options.client_ca_file = certificates.ca_file;
    options.require_client_cert = true;
    options.peers = {MurreClusterPeer{kNode, "voter", MurreUri("murre:127.0.0.1:1", false), 1}};
    auto service = make_service(database, options);
    // On the good path the service is stopped explicitly at the end and then again by this guard,
    // so a second Stop has to be tolerated.
    struct Stop {
        MurreClusterRaftService& service;
        ~Stop() {
            try {
                service.Stop();
            } catch (...) {
            }
        }
    } stop{*service};
    // Called after the guard exists, so a start that throws halfway is followed by a stop as well.
    service->Start();

    for (const auto& [encoded, request_id] : std::vector<std::pair<std::string, std::string>>{
             {names.Schema(), names.session + ":schema"},
             {names.Table(), names.session + ":table"},
             {names.Append(":append", scope.n + 300, "service_" + MurreProbeU64(scope.n + 300)),
              names.session + ":append"}}) {
        bool succeeded = false;
        const auto reply = MurreProbeRetryWhileNotLeader(
            [&](std::string& out) {
                out = submit.service(*service, encoded, kSubmitTimeoutMs);
                // Tests for a prefix, since the reply may carry more text after ok. Any other
                // reply goes to the retry loop as the rejection text.
                return out.rfind("ok", 0) == 0;
            },
            succeeded);
        if (!succeeded) throw InternalException("shared-runtime service rejected %s: %s", request_id, reply);
    }
    MurreSqlTableGrouping grouping;
    grouping.tenant_id = names.tenant;
    grouping.catalog_id = names.catalog;
    // The same schema.table text is the lookup key for the mapping row at the end of this phase.
    grouping.table_key = names.schema + "." + names.table;
    grouping.mode = MurreSqlGroupMode::NAMED_GROUP;
    grouping.group_name = names.group;
    grouping.initial_groups = 1;
    grouping.shard_epoch = 1;
    // Sent once and without the retry loop: the entries before it have succeeded, so the group had
    // a leader by then.
    const auto mapped = service->AppendSqlGroupMapMutation(names.session + ":group_map", names.tenant, names.catalog,
                                                           MurreMultiRaftSqlGroupRegistry::EncodeRecord(grouping));
    if (mapped.rfind("ok", 0) != 0) {
        throw InternalException("shared-runtime service rejected SQL group-map entry: %s", mapped);
    }
    // The wait is limited to 30000 ms; a queue that is still busy after that fails the phase.
    if (!service->WaitForProposalCoalescerIdle(names.group, 30000)) {
        throw InternalException("shared-runtime service proposal queue did not drain");
    }
    // The barrier reports success as an empty string, unlike the calls around it, whose replies
    // start with ok.
    if (auto barrier = service->LinearizableReadBarrier(names.group); !barrier.empty()) {
        throw InternalException("shared-runtime service read barrier failed: %s", barrier);
    }
    if (auto index = service->ServeReadIndex(names.group); index.rfind("ok,", 0) != 0) {
        throw InternalException("shared-runtime service leader read-index failed: %s", index);
    }
    auto handle = service->AcquirePhysicalCatalogReadLease(names.group);
    // The handle may be null, and so may the lease it gives out; both cases end in the same error.
    auto lease = handle ? handle->PhysicalLease() : nullptr;
    if (!lease) throw InternalException("shared-runtime service physical catalog is unavailable");
    {
        auto c4 = MurreProbeConnection(database);
        lease->BindInternalConnection(*c4);
        ExpectIds(*c4, names, 1, scope.n + 300, "shared-runtime service bridge query failed: %s",
                  "shared-runtime service bridge lost or duplicated rows");
        uint64_t durable = 0;
        if (!MurreTryReadReplicatedAppliedIndex(*c4, names.group, durable) || durable == 0) {
            throw InternalException("shared-runtime service bridge did not persist a nonzero applied index");
        }
        const auto cached =
            CountOf(*c4, names.ResultCacheCount(), "shared-runtime service bridge result-cache query failed: %s");
        // Schema, table and append give three records and the group-map entry the fourth, which
        // shows that it went through replicated apply like the others.
        if (cached != 4) {
            throw InternalException("shared-runtime service bridge expected four result-cache rows, got %llu",
                                    static_cast<unsigned long long>(cached));
        }
        const char* unmapped = "shared-runtime service bridge did not apply SQL group-map record";
        auto chunk = MurreProbeFirstChunk(
            *c4,
            "SELECT group_name, initial_groups::UBIGINT, shard_epoch::UBIGINT FROM __murre_sql_group_map WHERE "
            "tenant_id = " +
                MurreProbeSqlLiteral(names.tenant) + " AND catalog_id = " + MurreProbeSqlLiteral(names.catalog) +
                " AND table_key = " + MurreProbeSqlLiteral(grouping.table_key),
            "shared-runtime service bridge group-map query failed: %s");
        // The tests run from left to right, so no cell is read unless the chunk has a row. The
        // expected values are those put into the grouping: this phase's group, one initial group
        // and epoch 1.
        if (!chunk || chunk->size() == 0 || chunk->GetValue(0, 0).ToString() != names.group ||
            chunk->GetValue(1, 0).GetValue<uint64_t>() != 1 || chunk->GetValue(2, 0).GetValue<uint64_t>() != 1) {
            throw InternalException(unmapped);
        }
    }
    // Lease and handle are released before Stop, so the service is not shut down while this phase
    // still holds its catalog.
    lease.reset();
    handle.reset();
    // The service withdraws the activation it published, and only that one.
    service->Stop();
}

}  // namespace typed_runtime_node

const MurreTypedRuntimeSubmitters& MurreDefaultTypedRuntimeSubmitters() {
    // Built once, on first use, and kept for the life of the process, so callers may hold on to
    // the reference.
    static const MurreTypedRuntimeSubmitters submitters = [] {
        MurreTypedRuntimeSubmitters s;
        s.activation = [](MurreMultiGroupRuntimeActivation& activation, const std::string& group,
                          const std::string& entry, uint64_t timeout_ms) {
            return activation.SubmitReplicatedEntryToGroup(group, entry, timeout_ms);
        };
        s.service = [](MurreClusterRaftService& service, const std::string& entry, uint64_t timeout_ms) {
            return service.AppendReplicatedEntry(entry, timeout_ms);
        };
        return s;
    }();
    return submitters;
}

// Calls attempt until it succeeds, fails with something other than a not-leader rejection, or has
// used up its tries. The returned text is what the last attempt left, success or not, so callers
// can put it in their error message; succeeded is what tells the cases apart.
std::string MurreProbeRetryWhileNotLeader(const std::function<bool(std::string& text)>& attempt, bool& succeeded) {
    using namespace typed_runtime_node;
    std::string text;
    succeeded = false;
    for (int i = 0; i < kSubmitAttempts; ++i) {
        if (attempt(text)) {
            succeeded = true;
            return text;
        }
        const auto rejection = MurreExtractRejection(text);
        // Waiting can help when a leader is still being elected. Another rejection, or text
        // without one, would come back the same, so the loop ends at once.
        if (!rejection.present || rejection.rejection_class != MURRE_REJECT_NOT_LEADER) break;
        // No wait follows the last attempt, as nothing would be tried after it.
        if (i + 1 < kSubmitAttempts) std::this_thread::sleep_for(kNotLeaderWait);
    }
    return text;
}

void MurreRunTypedRuntimePhases(const MurreTypedRuntimePhaseScope& scope,
                                const MurreTypedProbeServiceFactory& make_service,
                                const MurreTypedRuntimeSubmitters& submit) {
    using namespace typed_runtime_node;
    // The phases run one after the other, each stopping its own group or service before the next
    // begins. An exception from one leaves this function, so the later ones do not run.
    InDirectory(*scope.runtime_dir, [&](const std::string& dir) { RegistryBridge(scope, dir); });
    InDirectory(*scope.activation_dir, [&](const std::string& dir) { Activation(scope, dir, submit); });
    InDirectory(*scope.service_dir,
                [&](const std::string& dir) { SharedRuntimeService(scope, dir, make_service, submit); });
}

void MurreInstallTypedProbeNodeServices(MurreTypedProbeServiceFactory make_service) {
    MurreInstallTypedProbeRequestIdentity(MurreMakeReplicatedEntryRequestIdentity);
    // The factory is captured by value because the installed function is called after this one has
    // returned and its parameter is gone.
    MurreInstallTypedProbeRuntimePhases(
        [make_service](const MurreTypedRuntimePhaseScope& scope) { MurreRunTypedRuntimePhases(scope, make_service); });
}

}  // namespace duckdb
