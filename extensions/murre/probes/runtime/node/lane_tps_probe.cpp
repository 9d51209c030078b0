#include "extensions/murre/probes/runtime/node/lane_tps_probe.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>

#include "duckdb/common/exception.hpp"
#include "duckdb/common/types/data_chunk.hpp"
#include "duckdb/execution/expression_executor_state.hpp"
#include "duckdb/main/client_context.hpp"
#include "duckdb/main/connection.hpp"
#include "duckdb/main/database.hpp"
#include "extensions/murre/apply/dml/dml_apply_target_runner.hpp"
#include "extensions/murre/apply/dml/dml_live.hpp"
#include "extensions/murre/apply/dml/physical_stores.hpp"
#include "extensions/murre/apply/dml/shard_catalog_cache.hpp"
#include "extensions/murre/apply/dml/sql_group_registry.hpp"
#include "extensions/murre/cluster/live/live_sql.hpp"
#include "extensions/murre/probes/probe_args.hpp"
#include "extensions/murre/probes/runtime/lane_worker.hpp"
#include "extensions/murre/probes/runtime/runtime_scaffolding.hpp"
#include "extensions/murre/raft/log/duckdb/duckdb_block_store.hpp"
#include "extensions/murre/runtime/adapter/nuraft_adapter.hpp"
#include "extensions/murre/seams/murre_body_registry.hpp"
#include "extensions/murre/transport/multi_raft_http_transport.hpp"
#include "extensions/murre/transport/runtime_transport_view.hpp"
#include "extensions/murre/wire/murre_uri.hpp"

namespace duckdb {
namespace {

constexpr char kLane[] = "murre_multiraft_lane_tps_node_probe";
constexpr std::uint64_t kMaxDurationMs = 3600000;

using Clock = std::chrono::steady_clock;

void LaneSleep(std::uint64_t ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Registered for forwarded proposals while the run lasts; unregistered and stopped at the end.
struct LaneGroups {
    std::shared_ptr<MurreMultiRaftRuntimeRegistry> registry = std::make_shared<MurreMultiRaftRuntimeRegistry>();
    std::vector<MurreVirtualBucketOwner> owners;
    std::vector<std::string> registered;
    bool switches_set = false;

    void Reset() {
        for (const auto& id : registered) MurreUnregisterMultiRaftRuntimeRegistry(registry.get(), id);
        registered.clear();
        if (switches_set) {
            MurreProbeResetMultiShardSql(owners, *registry);
            switches_set = false;
        } else {
            for (const auto& owner : owners) registry->StopGroup(owner.raft_group_id);
        }
    }
    ~LaneGroups() {
        try {
            Reset();
        } catch (...) {
        }
    }
};

std::string LaneLeaderList(const std::vector<std::shared_ptr<MurreMultiRaftConsensusAdapter>>& adapters,
                           const std::vector<MurreVirtualBucketOwner>& owners) {
    std::map<std::string, std::string> leaders;
    for (std::size_t i = 0; i < owners.size(); ++i) {
        leaders[owners[i].raft_group_id] = std::to_string(adapters[i]->LeaderId());
    }
    return MurreProbeJoinPipe(leaders);
}

}  // namespace

void MurreProbeStopGroupRuntimes(const std::vector<std::shared_ptr<MurreMultiRaftGroupRuntime>>& runtimes) {
    for (auto it = runtimes.rbegin(); it != runtimes.rend(); ++it) {
        if (*it) (*it)->Stop();
    }
}

void MurreProbeResetMultiShardSql(const std::vector<MurreVirtualBucketOwner>& owners,
                                  MurreMultiRaftRuntimeRegistry& registry) {
    MurreSetMultiRaftSqlMultiShardEnabled(false);
    MurreSetMultiRaftSqlMultiShardCapabilityVersion(0);
    MurreClearMultiRaftDmlLiveConfig();
    for (const auto& owner : owners) registry.StopGroup(owner.raft_group_id);
}

void MurreValidateLaneTpsArgs(const MurreLaneTpsArgs& a) {
    const bool ok = MurreProbeNodeIdIsValid(a.node_id) && MurreProbeRaftIdIsValid(a.raft_id) &&
                    !a.group_prefix.empty() && a.groups >= 1 && a.groups <= 16 && a.duration_ms >= 1 &&
                    a.duration_ms <= kMaxDurationMs && !a.marker_dir.empty() && a.threads <= 256 &&
                    a.rows_per_insert >= 1 && a.rows_per_insert <= 2048 && a.window_us <= 1000000 && a.max_batch >= 1 &&
                    a.max_batch <= 100000 && a.max_inflight >= 1 && a.max_inflight <= 1024;
    if (!ok) throw InvalidInputException("%s received invalid arguments", kLane);
}

std::string MurreMultiRaftLaneTpsNodeProbe(ClientContext& context, const MurreLaneTpsArgs& a) {
    MurreValidateLaneTpsArgs(a);
    MurreProbeDmlLease lease(kLane);
    auto& db = DatabaseInstance::GetDatabase(context);
    auto transport = std::make_shared<MurreRuntimeTransportView>(
        MurreCreateMultiRaftMurreHttpTransport(a.raft_id, a.cert_file, a.key_file, a.client_ca_file, nullptr));
    auto log_engine = MurreCreateDuckDBMultiRaftLogEngine(FileSystem::GetFileSystem(context), a.raft_log_dir,
                                                          "lane-tps-probe-log-test-keys");
    auto cache = std::make_shared<MurreShardCatalogCache>();
    auto shared = std::make_shared<MurreSharedCatalogApplyTarget>(db, "");
    LaneGroups groups;
    groups.owners = MurreProbeOrdersTableNames(a.group_prefix, a.groups);
    cache->Refresh(MurreBuildRoundRobinShardMap("tenant", "catalog", "bench", 1, 4 * a.groups, groups.owners));
    {
        Connection connection(db);
        auto created =
            connection.Query("CREATE TABLE IF NOT EXISTS bench(id VARCHAR, shard_key VARCHAR, value VARCHAR)");
        if (!created || created->HasError()) throw InvalidInputException("lane-tps probe could not create bench table");
    }

    std::vector<std::shared_ptr<MurreMultiRaftConsensusAdapter>> adapters;
    std::vector<std::shared_ptr<MurreDmlApplyTargetRunner>> runners;
    for (std::uint64_t i = 0; i < a.groups; ++i) {
        const auto& owner = groups.owners[i];
        auto adapter = MurreCreateNuRaftConsensusAdapter();
        auto runner = std::make_shared<MurreDmlApplyTargetRunner>(shared, nullptr);
        MurreMultiRaftGroupConfig config;
        config.raft_group_id = owner.raft_group_id;
        config.catalog_group = owner.shard_id;
        config.local_node_id = a.node_id;
        config.local_raft_id = a.raft_id;
        config.local_endpoint = a.listen_uri;
        config.peers = a.peers;
        for (std::size_t p = 0; p < config.peers.size(); ++p) {
            config.peers[p].priority = p == i % config.peers.size() ? 100 : 1;
        }
        config.transport = transport;
        config.log_engine = log_engine;
        config.apply_target = runner;
        config.consensus = adapter;
        config.apply_target_ref.group_id = owner.shard_id;
        config.apply_target_ref.physical_catalog_alias = owner.shard_id;
        config.apply_target_ref.database_path = "shared::" + owner.shard_id;
        config.max_batch_size = a.max_batch;
        config.coalescing_window_us = a.window_us;
        config.max_inflight_batches = a.max_inflight;
        config.start_proposal_worker = true;
        MurreProbeKeepRaftState(config, FileSystem::GetFileSystem(context), a.raft_log_dir);
        groups.registry->CreateGroup(std::move(config));
        MurreRegisterMultiRaftRuntimeRegistry(groups.registry, owner.raft_group_id);
        groups.registered.push_back(owner.raft_group_id);
        adapters.push_back(std::move(adapter));
        runners.push_back(std::move(runner));
    }

    MurreMultiRaftDmlLiveConfig live;
    live.shard_catalog_cache = cache;
    live.runtime_registry = groups.registry;
    live.tenant_id = "tenant";
    live.catalog_id = "catalog";
    live.shard_key_column = "shard_key";
    live.local_node_id = a.node_id;
    live.tls_cert_file = a.cert_file;
    live.tls_key_file = a.key_file;
    live.tls_ca_file = a.client_ca_file;
    MurreProbeForwarderCapture forwarder{a.node_id, a.cert_file, a.key_file, a.client_ca_file, {}};
    live.forward_to_leader = [forwarder](const MurreMultiRaftPeer& leader, const MurreMultiRaftProposalInput& proposal,
                                         std::uint64_t wait_ms) {
        return MurreProbeForwardProposal(forwarder, leader, proposal, wait_ms);
    };
    groups.switches_set = true;
    MurreSetMultiRaftDmlLiveConfig(true, std::move(live));
    MurreSetMultiRaftSqlMultiShardCapabilityVersion(1);

    MurreProbeWriteMarker(a.marker_dir, a.node_id + ".ready", "ready\n");
    const auto wait_until = Clock::now() + std::chrono::seconds(15);
    while (!MurreProbeAllMarkersPresent(a.marker_dir, a.peers, "ready") && Clock::now() < wait_until) LaneSleep(20);

    // Each group is led by its preferred node before the lanes run: a leader elsewhere hands over,
    // again if a hand-over found the successor behind; the list below shows where any group is
    // led if not in time.
    const auto led_until = Clock::now() + std::chrono::seconds(15);
    for (;;) {
        bool all_preferred = true;
        for (std::size_t i = 0; i < adapters.size(); ++i) {
            const auto& preferred = a.peers[i % a.peers.size()];
            if (adapters[i]->LeaderId() == static_cast<std::int64_t>(preferred.raft_id)) continue;
            all_preferred = false;
            if (adapters[i]->IsLeader()) adapters[i]->TransferLeadershipTo(preferred.raft_id);
        }
        if (all_preferred || Clock::now() >= led_until) break;
        LaneSleep(20);
    }
    const auto leaders = LaneLeaderList(adapters, groups.owners);

    const std::uint64_t threads = std::max<std::uint64_t>(a.threads, 1);
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto committed = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::vector<std::thread> workers;
    const auto start = Clock::now();
    for (std::uint64_t t = 0; t < threads; ++t) {
        MurreProbeLaneStart record;
        record.thread_index = t;
        record.stop = stop;
        record.key_count = 4 * a.groups;
        record.rows_per_statement = a.rows_per_insert;
        record.node_id = a.node_id;
        record.committed_rows = committed;
        record.execute = [](const std::string& sql, const std::string& request_id) {
            const auto r = MurreTryExecuteMultiRaftDml(sql, request_id);
            return MurreProbeStatementOutcome{r.enabled, r.handled, r.ok};
        };
        workers.emplace_back([record] { MurreProbeLaneTpsWorker(record); });
    }
    LaneSleep(a.duration_ms);
    stop->store(true, std::memory_order_release);
    for (auto& worker : workers) worker.join();
    const auto elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();

    // Count only once every node's writers have stopped and this node has applied all it knows
    // committed, the same reading three times running: a fixed wait undercounts on a loaded machine.
    MurreProbeWriteMarker(a.marker_dir, a.node_id + ".stopped", "stopped\n");
    const auto settle_until = Clock::now() + std::chrono::seconds(30);
    while (!MurreProbeAllMarkersPresent(a.marker_dir, a.peers, "stopped") && Clock::now() < settle_until) {
        LaneSleep(20);
    }
    std::vector<std::uint64_t> last_seen;
    for (int steady = 0; steady < 3 && Clock::now() < settle_until; LaneSleep(200)) {
        std::vector<std::uint64_t> seen;
        bool applied_all = true;
        for (const auto& status : groups.registry->Statuses()) {
            seen.push_back(status.commit_index);
            applied_all = applied_all && status.applied_index >= status.commit_index;
        }
        steady = applied_all && seen == last_seen ? steady + 1 : 0;
        last_seen = std::move(seen);
    }
    std::int64_t applied_local = -1;
    std::string count_error;
    {
        Connection connection(db);
        auto counted = connection.Query("SELECT count(*)::BIGINT FROM bench");
        if (!counted || counted->HasError()) {
            count_error = counted ? counted->GetError() : "no result";
        } else if (auto chunk = counted->Fetch(); chunk && chunk->size() > 0) {
            applied_local = chunk->GetValue(0, 0).GetValue<int64_t>();
        } else {
            count_error = "no rows";
        }
    }
    MurreProbeWriteMarker(a.marker_dir, a.node_id + ".done", "done\n");

    std::uint64_t batches = 0, requests = 0, latency_total = 0, latency_max = 0;
    for (const auto& status : groups.registry->Statuses()) {
        batches += status.committed_batch_count;
        requests += status.applied_request_count;
        latency_total += status.proposal_latency_total_micros;
        latency_max = std::max(latency_max, status.max_proposal_latency_micros);
    }
    std::uint64_t waits = 0, wait_total = 0, wait_max = 0;
    for (const auto& runner : runners) {
        const auto metrics = runner->PhysicalMetrics();
        waits += metrics.lock_wait_count;
        wait_total += metrics.lock_wait_total_micros;
        wait_max = std::max(wait_max, metrics.lock_wait_max_micros);
    }
    groups.Reset();

    auto n = [](std::uint64_t v) { return std::to_string(v); };
    return "ok node=" + a.node_id + " submitted=" + n(committed->load()) +
           " applied_local=" + std::to_string(applied_local) + " leaders=" + leaders +
           " elapsed_ms=" + std::to_string(elapsed_ms) + " threads=" + n(threads) +
           " rows_per_insert=" + n(a.rows_per_insert) + " window_us=" + n(a.window_us) +
           " max_batch=" + n(a.max_batch) + " max_inflight=" + n(a.max_inflight) + " committed_batches=" + n(batches) +
           " applied_requests=" + n(requests) + " proposal_latency_total_us=" + n(latency_total) +
           " proposal_latency_max_us=" + n(latency_max) + " apply_lock_wait_count=" + n(waits) +
           " apply_lock_wait_total_us=" + n(wait_total) + " apply_lock_wait_max_us=" + n(wait_max) +
           (count_error.empty() ? "" : " count_error=" + count_error);
}

namespace {

void LaneBody(DataChunk& args, ExpressionState& state, Vector& result) {
    auto in = murre::ConstantProbeArgs(kLane, args, result);
    if (!in) return;
    const auto& v = *in;
    MurreLaneTpsArgs a;
    a.node_id = murre::ProbeText(v[0]);
    a.raft_id = murre::ProbeU64(v[1]);
    a.listen_uri = MurreUri(murre::ProbeText(v[2]), true).CanonicalUri();
    a.peers = MurreProbeParsePeerList(murre::ProbeText(v[3]));
    a.group_prefix = murre::ProbeText(v[4]);
    a.groups = murre::ProbeU64(v[5]);
    a.cert_file = murre::ProbeText(v[6]);
    a.key_file = murre::ProbeText(v[7]);
    a.client_ca_file = murre::ProbeText(v[8]);
    a.raft_log_dir = murre::ProbeText(v[9]);
    a.duration_ms = murre::ProbeU64(v[10]);
    a.marker_dir = murre::ProbeText(v[11]);
    a.threads = murre::ProbeU64(v[12]);
    a.rows_per_insert = murre::ProbeU64(v[13]);
    a.window_us = murre::ProbeU64(v[14]);
    a.max_batch = murre::ProbeU64(v[15]);
    a.max_inflight = murre::ProbeU64(v[16]);
    murre::SetProbeText(result, MurreMultiRaftLaneTpsNodeProbe(state.GetContext(), a));
}

}  // namespace

void MurreInstallLaneTpsProbeBodies() {
    murre::RegisterScalarBody(kLane, LaneBody);
}

}  // namespace duckdb
