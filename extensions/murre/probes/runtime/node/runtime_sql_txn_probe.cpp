/*
 * Runs one member of a cluster that has a Raft group per shard, and checks a single INSERT that
 * puts one row into each shard. Setup creates the groups and publishes process-wide state: the
 * registered runtimes, the live DML configuration and the capability version. After that pass() is
 * polled until this member sees all rows, an abort in every shard's ledger or a refused enable,
 * and finish() reports the outcome. Marker files choose the scenario and show progress to an
 * observer. TxnCluster takes the process-wide state down again, also when the probe throws.
 */
#include "extensions/murre/probes/runtime/node/runtime_sql_txn_probe.hpp"

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <thread>

#include "duckdb/common/exception.hpp"
#include "duckdb/common/types/data_chunk.hpp"
#include "duckdb/execution/expression_executor_state.hpp"
#include "duckdb/main/client_context.hpp"
#include "duckdb/main/database.hpp"
#include "extensions/murre/apply/dml/dml_apply_target_runner.hpp"
#include "extensions/murre/apply/dml/dml_live.hpp"
#include "extensions/murre/cluster/live/live_sql.hpp"
#include "extensions/murre/apply/dml/physical_stores.hpp"
#include "extensions/murre/apply/dml/shard_catalog_cache.hpp"
#include "extensions/murre/apply/dml/sql_group_registry.hpp"
#include "extensions/murre/seams/murre_body_registry.hpp"
#include "extensions/murre/probes/probe_args.hpp"
#include "extensions/murre/probes/runtime/lane_worker.hpp"
#include "extensions/murre/probes/runtime/node/lane_tps_probe.hpp"
#include "extensions/murre/probes/runtime/runtime_scaffolding.hpp"
#include "extensions/murre/probes/runtime/txn_hooks.hpp"
#include "extensions/murre/runtime/adapter/nuraft_adapter.hpp"
#include "extensions/murre/raft/log/duckdb/duckdb_block_store.hpp"
#include "extensions/murre/transport/multi_raft_http_transport.hpp"
#include "extensions/murre/transport/runtime_transport_view.hpp"
#include "extensions/murre/wire/murre_uri.hpp"

namespace duckdb {
namespace {

constexpr char kTxnProbe[] = "murre_raft_multiraft_http_runtime_sql_txn_node_probe";
constexpr const char* kTxnLogKey = "multi-raft-http-runtime-sql-txn-node-key";  // 40 characters
// ledger_shows_abort searches for exactly this id, so it finds an abort only if the transaction
// run under kTxnLabel is recorded with it.
constexpr const char* kTxnId = "http-runtime-sql-txn/m7-8";
constexpr const char* kTxnLabel = "http-runtime-sql-txn";
constexpr std::uint64_t kTxnMaxTimeoutMs = 3600000;
constexpr std::uint64_t kTxnKeyCandidates = 1000000;

using TxnClock = std::chrono::steady_clock;

void TxnSleep() {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
}

// Without a directory no marker exists, which keeps the scenario switches off and avoids looking
// in the file system root.
bool TxnMarkerExists(const std::string& dir, const std::string& name) {
    if (dir.empty()) return false;
    std::ifstream in(dir + "/" + name);
    return in.is_open();
}

// Makes an SQL string literal by doubling each single quote: it's becomes 'it''s'.
std::string TxnQuoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        out += c;
        if (c == '\'') out += '\'';
    }
    return out + "'";
}

const char* TxnFlag(bool value) {
    return value ? "true" : "false";
}

// A missing file and an empty first line both give an empty string. A trailing carriage return is
// dropped, so a marker with CRLF line ends still names its mode.
std::string TxnFirstLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

// The groups, the directory entries and the process-wide switches of one run; the reset runs
// once, on success and on failure alike.
struct TxnCluster {
    std::shared_ptr<MurreMultiRaftRuntimeRegistry> registry = std::make_shared<MurreMultiRaftRuntimeRegistry>();
    std::vector<MurreVirtualBucketOwner> owners;
    // Holds only ids whose registration has returned, so a setup that stops halfway is undone
    // exactly as far as it got.
    std::vector<std::string> registered;
    bool armed = false;

    void Reset() {
        if (!armed) return;
        // Cleared before the work starts, so a second call does nothing even if the first one
        // threw partway.
        armed = false;
        // The groups leave the process-wide lookup before they are stopped, so forwarded proposals
        // can no longer reach them through it.
        for (const auto& id : registered) MurreUnregisterMultiRaftRuntimeRegistry(registry.get(), id);
        registered.clear();
        MurreProbeResetMultiShardSql(owners, *registry);
    }
    ~TxnCluster() {
        // The destructor may run while another exception unwinds the stack; letting one escape
        // from here would terminate the process.
        try {
            Reset();
        } catch (...) {
        }
    }
};

}  // namespace

// Builds one row per key with ids that depend only on the position: keys a and b give
// ('txn-row-0', 'a', 'value-0'), ('txn-row-1', 'b', 'value-1'). A retry from another node
// therefore uses the same primary keys.
std::string MurreSqlTxnProbeStatement(const std::vector<std::string>& shard_keys) {
    std::string sql = "INSERT INTO orders(id, shard_key, value) VALUES ";
    for (std::size_t j = 0; j < shard_keys.size(); ++j) {
        if (j) sql += ", ";
        const auto n = std::to_string(j);
        sql += "(" + TxnQuoted("txn-row-" + n) + ", " + TxnQuoted(shard_keys[j]) + ", " + TxnQuoted("value-" + n) + ")";
    }
    return sql;
}

// Hashes the bytes in row and column order, with unsigned arithmetic that wraps. The 0xFF step
// closes each value, so the columns ab, c and a, bc give different input; UTF-8 text never
// contains that byte. The order of rows counts, so callers have to sort them, and no rows at all
// give the starting value.
std::uint64_t MurreSqlTxnRowChecksum(const MurrePhysicalRows& rows) {
    constexpr std::uint64_t kPrime = 1099511628211ULL;
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (const auto& row : rows) {
        for (const auto& value : row) {
            for (unsigned char b : value) h = (h ^ b) * kPrime;
            h = (h ^ 0xFFu) * kPrime;
        }
    }
    return h;
}

std::string MurreMultiRaftHttpRuntimeSqlTxnNodeProbe(ClientContext& context, const MurreSqlTxnProbeArgs& a) {
    // At least two shards make the statement span several groups, and the peer list must not be
    // empty because its size is the divisor when preferred leaders are chosen.
    if (!MurreProbeNodeIdIsValid(a.node_id) || a.prefix.empty() || !MurreProbeRaftIdIsValid(a.raft_id) ||
        a.timeout_ms == 0 || a.timeout_ms > kTxnMaxTimeoutMs || a.shards < 2 || a.shards > 16 || a.peers.empty()) {
        throw InvalidInputException("%s received invalid arguments", kTxnProbe);
    }
    // Declared ahead of cluster, so on every way out it is destroyed after the cluster has been
    // reset.
    MurreProbeDmlLease lease(kTxnProbe);
    // Taken before the setup, so opening the log engine and creating the groups use up part of the
    // timeout.
    const auto start = TxnClock::now();
    const auto deadline = start + std::chrono::milliseconds(a.timeout_ms);
    auto& db = DatabaseInstance::GetDatabase(context);
    auto transport = std::make_shared<MurreRuntimeTransportView>(
        MurreCreateMultiRaftMurreHttpTransport(a.raft_id, a.cert_file, a.key_file, a.client_ca_file, nullptr));
    auto log_engine =
        MurreCreateDuckDBMultiRaftLogEngine(FileSystem::GetFileSystem(context), a.raft_log_dir, kTxnLogKey);
    auto cache = std::make_shared<MurreShardCatalogCache>();
    auto shards = std::make_shared<MurreAttachedDbApplyTarget>(db);

    TxnCluster cluster;
    cluster.owners = MurreProbeOrdersTableNames(a.prefix, a.shards);
    // The same map feeds the live DML path through the cache and the key search in statement(), so
    // a key found for a group here is also routed to that group when the INSERT runs.
    const auto map = MurreBuildRoundRobinShardMap("tenant", "catalog", "orders", 1, 4 * a.shards, cluster.owners);
    cache->Refresh(map);

    std::vector<std::shared_ptr<MurreMultiRaftConsensusAdapter>> adapters;
    std::vector<std::uint64_t> preferred;
    // Set before the first group is created, so a throw inside the loop still stops and
    // unregisters the groups that exist by then.
    cluster.armed = true;
    for (std::uint64_t i = 0; i < a.shards; ++i) {
        const auto& owner = cluster.owners[i];
        auto adapter = MurreCreateNuRaftConsensusAdapter();
        MurreMultiRaftGroupConfig config;
        config.raft_group_id = owner.raft_group_id;
        config.catalog_group = owner.shard_id;
        config.local_node_id = a.node_id;
        config.local_raft_id = a.raft_id;
        config.local_endpoint = a.listen_uri;
        config.peers = a.peers;
        const auto favoured = i % config.peers.size();
        // Favours a different peer for each shard in turn: with three peers, shards 0 to 3 favour
        // peers 0, 1, 2 and 0. Only the config's copy of the list is changed.
        for (std::size_t p = 0; p < config.peers.size(); ++p) config.peers[p].priority = p == favoured ? 100 : 1;
        config.transport = transport;
        config.log_engine = log_engine;
        // Each group gets its own runner, but all runners work on the one shards object, which the
        // probe also uses to read rows and ledgers.
        config.apply_target = std::make_shared<MurreDmlApplyTargetRunner>(shards, nullptr);
        config.consensus = adapter;
        config.apply_target_ref.group_id = owner.shard_id;
        config.apply_target_ref.catalog_group_id = "";
        config.apply_target_ref.physical_catalog_alias = owner.shard_id;
        config.apply_target_ref.database_path = a.raft_log_dir + "." + owner.shard_id + ".duckdb";
        config.max_batch_size = 16;
        config.max_batch_bytes = 1048576;
        config.max_pending_proposals = 4096;
        config.coalescing_window_us = 5000;
        config.max_inflight_batches = 4;
        config.max_completed_request_results = 100000;
        config.max_applied_request_ids = 100000;
        MurreProbeKeepRaftState(config, FileSystem::GetFileSystem(context), a.raft_log_dir);
        cluster.registry->CreateGroup(std::move(config));
        // Proposals forwarded by the other members reach the groups this member leads.
        MurreRegisterMultiRaftRuntimeRegistry(cluster.registry, owner.raft_group_id);
        cluster.registered.push_back(owner.raft_group_id);
        // Goes straight to this member's own shard database and not through a proposal, so each
        // member creates its table itself. IF NOT EXISTS lets a run start over files from an
        // earlier one.
        shards->Apply(owner.shard_id,
                      "CREATE TABLE IF NOT EXISTS orders(id VARCHAR PRIMARY KEY, shard_key VARCHAR, value VARCHAR)");
        // adapters, preferred and cluster.owners stay aligned by index; the loops below rely on
        // entry i meaning the same group in all three.
        adapters.push_back(std::move(adapter));
        preferred.push_back(a.peers[favoured].raft_id);
    }

    MurreMultiRaftDmlLiveConfig live;
    live.shard_catalog_cache = cache;
    live.runtime_registry = cluster.registry;
    live.tenant_id = "tenant";
    live.catalog_id = "catalog";
    live.shard_key_column = "shard_key";
    live.local_node_id = a.node_id;
    live.tls_cert_file = a.cert_file;
    live.tls_key_file = a.key_file;
    live.tls_ca_file = a.client_ca_file;
    MurreProbeForwarderCapture forwarder{a.node_id, a.cert_file, a.key_file, a.client_ca_file, {}};
    // Captures the forwarder by value, because the live configuration is kept process-wide and
    // must not refer to this function's locals. The transaction hooks below do the same.
    live.forward_to_leader = [forwarder](const MurreMultiRaftPeer& leader, const MurreMultiRaftProposalInput& proposal,
                                         std::uint64_t wait_ms) {
        return MurreProbeForwardProposal(forwarder, leader, proposal, wait_ms);
    };

    const auto& dir = a.marker_dir;
    const bool markers = !dir.empty();
    // The scenario markers are read once during setup, so they have to be in place before the
    // probe starts; adding one later has no effect on these flags.
    const bool abort_mode = markers && TxnMarkerExists(dir, "abort_txn_at_prepare");
    const bool legacy = markers && TxnMarkerExists(dir, "legacy_capability");
    // Only n0 gets the hooks, being the node that runs the first attempt. An abort request wins
    // over hold_txn_phase, whose first line names the mode, with commit for an empty line.
    if (markers && a.node_id == "n0" && (abort_mode || TxnMarkerExists(dir, "hold_txn_phase"))) {
        MurreProbeTxnHookCapture hooks;
        hooks.marker_dir = dir;
        if (abort_mode) {
            hooks.mode = "abort_prepare";
        } else {
            hooks.mode = TxnFirstLine(dir + "/hold_txn_phase");
            if (hooks.mode.empty()) hooks.mode = "commit";
        }
        live.before_txn_step = [hooks](const MurreMultiRaftTxnEntry& entry) {
            return MurreProbeTxnPhaseHook(hooks, entry);
        };
        live.after_txn_step = [hooks](const MurreMultiRaftTxnEntry& entry, const MurreMultiRaftProposalResult& step) {
            return MurreProbeTxnAfterPhaseHook(hooks, entry, step);
        };
    }
    // The configuration is in place before the ready marker is written, so peers that wait for the
    // marker do not meet a half-configured member. Multi-shard SQL itself is switched on only
    // around the statement.
    MurreSetMultiRaftDmlLiveConfig(true, std::move(live));
    MurreSetMultiRaftSqlMultiShardCapabilityVersion(1);

    if (markers) {
        std::ofstream ready(MurreProbeMarkerPath(dir, a.node_id, "ready"), std::ios::binary | std::ios::trunc);
        if (!ready.is_open()) {
            throw InvalidInputException("Multi-Raft SQL txn probe could not write ready marker for %s", a.node_id);
        }
        ready << "ready\n";
    }
    // A verifying member never proposes and waits for rows that are already stored or replicated
    // to it. It also skips the snapshot and keep-serving steps, but a requested checkpoint still
    // runs.
    const bool verify_only = markers && TxnMarkerExists(dir, "verify_only");
    const bool checkpoint = markers && TxnMarkerExists(dir, "checkpoint_before_done");
    const bool snapshots = markers && TxnMarkerExists(dir, "snapshot_before_done") && !verify_only;
    const bool keep_serving = markers && TxnMarkerExists(dir, "keep_serving_after_done") && !verify_only;

    bool proposed = false;
    std::string proposal_error;
    // Builds the exception when it is thrown, so the message carries the latest proposal state.
    auto timed_out = [&] {
        return InvalidInputException("Multi-Raft SQL txn probe timed out on %s; proposed=%s proposal_error=%s",
                                     a.node_id, TxnFlag(proposed), proposal_error);
    };
    auto leaders_map = [&] {
        std::map<std::string, std::string> leaders;
        for (std::size_t i = 0; i < adapters.size(); ++i) {
            leaders[cluster.owners[i].raft_group_id] = std::to_string(adapters[i]->LeaderId());
        }
        return leaders;
    };
    auto ledger_shows_abort = [&](const std::string& shard_id) {
        MurrePhysicalRows rows;
        try {
            rows = shards->QueryRows(shard_id, std::string("SELECT COUNT(*) FROM murre_internal.multiraft_txn "
                                                           "WHERE txn_id = ") +
                                                   TxnQuoted(kTxnId) + " AND outcome = 'ABORT' AND abort_visible");
        } catch (const std::exception& error) {
            // A transient error means the ledger cannot be read yet and counts as no abort so far;
            // the next pass asks again. Other errors end the probe.
            if (MurreProbeIsTransientError(error)) return false;
            throw;
        }
        if (rows.size() != 1 || rows[0].empty()) {
            throw InvalidInputException("Multi-Raft SQL txn probe could not read abort ledger for %s", shard_id);
        }
        const auto& count = rows[0][0];
        // Accepts only a count made of digits and different from 0: 2 is an abort, while 0 and an
        // empty value are not.
        return !count.empty() && count != "0" && count.find_first_not_of("0123456789") == std::string::npos;
    };
    // Finds for each group the lowest-numbered candidate key that routes to it, so the INSERT
    // touches every group once. The search depends only on the map, so nodes with the same prefix
    // and shard count build the same statement.
    auto statement = [&] {
        std::vector<std::string> keys;
        for (const auto& owner : cluster.owners) {
            std::string found;
            for (std::uint64_t k = 0; k < kTxnKeyCandidates && found.empty(); ++k) {
                const auto key = "txn-key-" + std::to_string(k);
                MurreRouteDecision decision;
                MurreBuildShardCommandEnvelope(map, key, "probe", map.shard_epoch, decision);
                if (decision.code == MurreRouteDecisionCode::ok && decision.raft_group_id == owner.raft_group_id) {
                    found = key;
                }
            }
            if (found.empty()) {
                throw InvalidInputException("Multi-Raft SQL txn probe could not find key for group %s",
                                            owner.raft_group_id);
            }
            keys.push_back(found);
        }
        return MurreSqlTxnProbeStatement(keys);
    };

    // Makes this member's one attempt: it publishes the leaders, waits if asked to, then tests the
    // refusal or runs the INSERT. proposed is set even after a failed result, which prevents a
    // second attempt; the reason is kept for the timeout message.
    auto transaction_step = [&](bool retry) {
        if (markers) {
            std::ofstream out(dir + "/leader", std::ios::binary | std::ios::trunc);
            if (!out.is_open()) throw InvalidInputException("Multi-Raft SQL txn probe could not write leader marker");
            out << MurreProbeJoinPipe(leaders_map()) << "\n";
            // Closed before the wait, so an observer can read the whole leader list while the
            // proposal is held back.
            out.close();
            const auto t0 = TxnClock::now();
            while (TxnClock::now() < deadline && TxnClock::now() - t0 < std::chrono::seconds(5) &&
                   TxnMarkerExists(dir, "hold_proposal") && !TxnMarkerExists(dir, "release_proposal")) {
                TxnSleep();
            }
        }
        const auto sql = statement();
        if (legacy) {
            // At capability 0 enabling multi-shard SQL has to throw, and that exception is the
            // wanted outcome here. Either way the switch goes off and the capability returns to 1
            // before the result is published; the shared fail_closed marker lets all members
            // finish with zero rows.
            MurreSetMultiRaftSqlMultiShardCapabilityVersion(0);
            MurreProbeWriteMarker(dir, a.node_id + ".dml_start", "legacy_capability");
            bool failed_closed = false;
            try {
                MurreSetMultiRaftSqlMultiShardEnabled(true);
            } catch (const std::exception&) {
                failed_closed = true;
            }
            MurreSetMultiRaftSqlMultiShardEnabled(false);
            MurreSetMultiRaftSqlMultiShardCapabilityVersion(1);
            MurreProbeWriteMarker(dir, a.node_id + ".dml_done", failed_closed ? "fail_closed" : "unexpected_enabled");
            if (failed_closed) {
                MurreProbeWriteMarker(dir, "fail_closed", a.node_id);
            } else {
                proposal_error = "rolling-upgrade enable did not fail closed";
            }
        } else {
            // The switch is on only for the duration of this one statement.
            MurreSetMultiRaftSqlMultiShardEnabled(true);
            MurreProbeWriteMarker(dir, a.node_id + ".dml_start", retry ? "retry" : "initial");
            const auto r = MurreTryExecuteMultiRaftDml(sql, kTxnLabel);
            MurreSetMultiRaftSqlMultiShardEnabled(false);
            MurreProbeWriteMarker(dir, a.node_id + ".dml_done",
                                  std::string(r.ok ? "ok" : "failed") + ":" + (r.reason.empty() ? "<empty>" : r.reason));
            // One row per shard is expected, so 3 shards need r.rows == 3. A failed result does
            // not throw, because an aborted transaction is judged later by its ledger entries.
            if (!(r.handled && r.ok && r.rows == a.shards)) {
                proposal_error = r.reason.empty() ? "unexpected M7-8 SQL txn result" : r.reason;
            }
        }
        proposed = true;
    };

    // The finish; false when a shard was still opening and the finish must run again later.
    std::string result;
    auto finish = [&](std::uint64_t sum, bool aborted, bool fail_closed) {
        // This and the steps down to the row reads can run more than once, since a shard that is
        // not readable yet makes the whole finish repeat.
        MurreProbeWriteMarker(dir, a.node_id + ".rows_visible", std::to_string(sum));
        if (checkpoint) {
            MurreProbeWriteMarker(dir, a.node_id + ".checkpoint_start", std::to_string(a.shards));
            for (const auto& owner : cluster.owners) shards->Checkpoint(owner.shard_id);
            MurreProbeWriteMarker(dir, a.node_id + ".checkpoint_done", std::to_string(a.shards));
        }
        if (snapshots) {
            std::map<std::string, std::string> taken;
            for (std::size_t i = 0; i < adapters.size(); ++i) {
                // Snapshots are taken only for groups this member leads at the moment; index 0
                // means that none was created and ends the probe.
                if (!adapters[i]->IsLeader()) continue;
                const auto& group = cluster.owners[i].raft_group_id;
                MurreProbeWriteMarker(dir, a.node_id + ".snapshot_start", group);
                const auto index = adapters[i]->CreateSnapshotForProbe();
                if (index == 0) {
                    MurreProbeWriteMarker(dir, a.node_id + ".snapshot_failed", group);
                    throw InvalidInputException("Multi-Raft SQL txn probe could not create NuRaft snapshot for %s",
                                                group);
                }
                MurreProbeWriteMarker(dir, a.node_id + ".snapshot_done", group + ":" + std::to_string(index));
                taken[group] = std::to_string(index);
            }
            if (taken.empty()) {
                // Leading no group is a normal state for a member, so it is noted in a marker and
                // not treated as an error.
                MurreProbeWriteMarker(dir, a.node_id + ".snapshot_skipped", "no-local-leader");
            } else {
                MurreProbeWriteMarker(dir, a.node_id + ".snapshot_done", MurreProbeJoinPipe(taken));
            }
        }
        std::map<std::string, std::string> rows, checksums;
        for (const auto& owner : cluster.owners) {
            const auto count = MurreProbeReadOrdersRowCount(*shards, owner.shard_id);
            if (!count.first) return false;
            MurrePhysicalRows content;
            try {
                // Sorted by id because the checksum depends on row order; members with the same
                // rows then report the same value.
                content = shards->QueryRows(owner.shard_id, "SELECT id, shard_key, value FROM orders ORDER BY id");
            } catch (const std::exception& error) {
                if (MurreProbeIsTransientError(error)) return false;
                throw;
            }
            rows[owner.raft_group_id] = std::to_string(count.second);
            checksums[owner.raft_group_id] = std::to_string(MurreSqlTxnRowChecksum(content));
        }
        result = "ok,node=" + a.node_id + ",raft_id=" + std::to_string(a.raft_id) + ",groups=" +
                 std::to_string(a.shards) + ",proposed=" + TxnFlag(proposed) + ",aborted=" + TxnFlag(aborted) +
                 ",fail_closed=" + TxnFlag(fail_closed) + ",rows=" + MurreProbeJoinPipe(rows) +
                 ",checksums=" + MurreProbeJoinPipe(checksums);
        return true;
    };

    // One pass; true once the outcome is visible and reported.
    auto pass = [&] {
        const bool ready = TxnClock::now() - start >= std::chrono::seconds(1) &&
                           MurreProbeAllMarkersPresent(dir, a.peers, "ready");
        if (ready) {
            for (std::size_t i = 0; i < adapters.size(); ++i) {
                // Evaluated on each member, but only the current leader of a misplaced group acts.
                // The request is repeated on later passes until the preferred peer leads.
                if (adapters[i]->LeaderId() != static_cast<std::int64_t>(preferred[i]) && adapters[i]->IsLeader()) {
                    adapters[i]->TransferLeadershipTo(preferred[i]);
                }
            }
        }
        // Lets n1 take over the statement once n0.done exists and the retry was asked for; without
        // both markers only n0 proposes.
        const bool retry = markers && a.node_id == "n1" && TxnMarkerExists(dir, "retry_after_coordinator_kill") &&
                           TxnMarkerExists(dir, "n0.done");
        if (!verify_only && !proposed && ready && (a.node_id == "n0" || retry)) {
            bool aligned = true;
            for (std::size_t i = 0; i < adapters.size(); ++i) {
                const auto leader = adapters[i]->LeaderId();
                // The first attempt needs each group on its preferred leader. A retry takes any
                // leader id above 1, so 2 and 3 pass whichever was preferred, while 1 does not.
                aligned = aligned && (retry ? leader > 1 : leader == static_cast<std::int64_t>(preferred[i]));
            }
            // Leaders that are not settled yet only postpone the attempt to the next pass.
            if (!aligned) return false;
            transaction_step(retry);
        }
        std::uint64_t sum = 0;
        for (const auto& owner : cluster.owners) {
            const auto count = MurreProbeReadOrdersRowCount(*shards, owner.shard_id);
            // A shard whose count cannot be read yet ends the pass without an outcome, so a sum
            // over some of the shards is never judged.
            if (!count.first) return false;
            sum += count.second;
        }
        bool aborted = false, fail_closed = false;
        if (markers && sum > 0) {
            MurreProbeWriteMarker(dir, a.node_id + ".rows_seen", std::to_string(sum));
        } else if (sum == 0) {
            if (abort_mode) {
                // Starts as true and stays so only if every shard's ledger holds the abort; after
                // the first shard without it the remaining ledgers are not queried.
                aborted = true;
                for (const auto& owner : cluster.owners) aborted = aborted && ledger_shows_abort(owner.shard_id);
            }
            fail_closed = legacy && markers && TxnMarkerExists(dir, "fail_closed");
        }
        // With 3 shards only a sum of 3 counts as committed. A sum of 1 or 2 is polled again, and
        // neither an abort nor a refusal can be reported while rows are visible.
        if (sum != a.shards && !aborted && !fail_closed) return false;
        return finish(sum, aborted, fail_closed);
    };

    if (TxnClock::now() >= deadline) throw timed_out();
    while (!pass()) {
        TxnSleep();
        if (TxnClock::now() >= deadline) throw timed_out();
    }
    if (keep_serving) {
        // Hands the result out through a marker while the groups still run, since the function
        // itself returns only after stop_serving appears. If that does not happen before the
        // deadline, the probe throws.
        MurreProbeWriteMarker(dir, a.node_id + ".snapshot_ready", result);
        while (TxnClock::now() < deadline && !TxnMarkerExists(dir, "stop_serving")) TxnSleep();
        if (!TxnMarkerExists(dir, "stop_serving")) {
            throw InvalidInputException("Multi-Raft HTTP runtime probe timed out waiting for stop_serving marker");
        }
    }
    // Called openly on success so that an error while stopping reaches the caller; the destructor
    // would swallow it and afterwards finds nothing left to do.
    cluster.Reset();
    return result;
}

namespace {

// Reads its twelve arguments by position and returns early if ConstantProbeArgs yields none. The
// listen URI is made canonical here because the groups take it as their local endpoint unchanged.
void SqlTxnBody(DataChunk& args, ExpressionState& state, Vector& result) {
    auto in = murre::ConstantProbeArgs(kTxnProbe, args, result);
    if (!in) return;
    const auto& v = *in;
    MurreSqlTxnProbeArgs a;
    a.node_id = murre::ProbeText(v[0]);
    a.raft_id = murre::ProbeU64(v[1]);
    a.listen_uri = MurreUri(murre::ProbeText(v[2]), true).CanonicalUri();
    a.peers = MurreProbeParsePeerList(murre::ProbeText(v[3]));
    a.prefix = murre::ProbeText(v[4]);
    a.shards = murre::ProbeU64(v[5]);
    a.cert_file = murre::ProbeText(v[6]);
    a.key_file = murre::ProbeText(v[7]);
    a.client_ca_file = murre::ProbeText(v[8]);
    a.raft_log_dir = murre::ProbeText(v[9]);
    a.timeout_ms = murre::ProbeU64(v[10]);
    a.marker_dir = murre::ProbeText(v[11]);
    murre::SetProbeText(result, MurreMultiRaftHttpRuntimeSqlTxnNodeProbe(state.GetContext(), a));
}

}  // namespace

void MurreInstallSqlTxnNodeProbeBody() {
    murre::RegisterScalarBody(kTxnProbe, SqlTxnBody);
}

}  // namespace duckdb
