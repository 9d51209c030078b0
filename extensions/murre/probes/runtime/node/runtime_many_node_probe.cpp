/*
 * Builds one runtime per group, starts them all, then lets a single thread poll leadership and
 * applied counts until each group has its entries or the deadline passes. Only the preferred
 * leader submits a group's entries; the other members notice completion through their own apply
 * targets, which fill as the group replicates. Marker files tie the processes together: the ready
 * markers of all peers come before any proposal, and their done markers before the runtimes stop.
 * The SQL body at the end unpacks constant arguments by position and hands them to the probe.
 */
#include "extensions/murre/probes/runtime/node/runtime_many_node_probe.hpp"

#include <chrono>
#include <map>
#include <memory>
#include <thread>

#include "duckdb/common/error_data.hpp"
#include "duckdb/common/exception.hpp"
#include "duckdb/common/types/data_chunk.hpp"
#include "duckdb/execution/expression_executor_state.hpp"
#include "duckdb/main/client_context.hpp"
#include "extensions/murre/seams/murre_body_registry.hpp"
#include "extensions/murre/probes/probe_args.hpp"
#include "extensions/murre/probes/runtime/node/lane_tps_probe.hpp"
#include "extensions/murre/probes/runtime/probe_apply_target.hpp"
#include "extensions/murre/probes/runtime/runtime_scaffolding.hpp"
#include "extensions/murre/runtime/adapter/nuraft_adapter.hpp"
#include "extensions/murre/raft/log/duckdb/duckdb_block_store.hpp"
#include "extensions/murre/runtime/group_runtime.hpp"
#include "extensions/murre/transport/multi_raft_http_transport.hpp"
#include "extensions/murre/wire/murre_uri.hpp"
#include "extensions/murre/transport/runtime_transport_view.hpp"

namespace duckdb {
namespace {

constexpr char kManyProbe[] = "murre_raft_multiraft_http_runtime_many_node_probe";
constexpr const char* kManyLogKey = "multi-raft-http-runtime-many-node-probe-key";  // 43 characters
constexpr std::uint64_t kManyMaxWork = 1000000;  // group count × entries per group
constexpr std::uint64_t kManyMaxTimeoutMs = 3600000;
// Transfer requests allowed per group. A pass makes at most one per group and passes are 25 ms
// apart, so 200 requests take about five seconds or more.
constexpr std::uint64_t kMaxHandOvers = 200;

using ManyClock = std::chrono::steady_clock;

// What the polling loop keeps for one group. groups[g] and runtimes[g] are filled in the same
// iteration and must keep the same index, because leader_step uses both.
struct ManyGroup {
    std::string name;
    std::shared_ptr<MurreMultiRaftHttpRuntimeProbeApplyTarget> target;
    std::shared_ptr<MurreMultiRaftConsensusAdapter> adapter;
    MurreMultiRaftPeer preferred;
    // Set before the first submit, so a group whose proposals failed is not tried again; proposed
    // follows only once the flush returned the full count.
    bool attempted = false;
    bool proposed = false;
    std::uint64_t hand_overs = 0;
};

// Turns a marker failure into false so that the caller can stop its runtimes or name the group
// first; exceptions of other types pass through.
bool ManyWriteMarker(const std::string& dir, const std::string& name, const std::string& content) {
    try {
        MurreProbeWriteMarker(dir, name, content);
        return true;
    } catch (const InvalidInputException&) {
        return false;
    }
}

}  // namespace

std::string MurreMultiRaftHttpRuntimeManyNodeProbe(ClientContext& context, const MurreRuntimeManyNodeProbeArgs& a) {
    // The entries bound divides instead of multiplying, so a huge count cannot overflow: 256
    // groups allow 1000000 / 256 = 3906 entries each. The groups < 1 test stands before it and
    // keeps the divisor from being zero.
    if (!MurreProbeNodeIdIsValid(a.node_id) || a.prefix.empty() || !MurreProbeRaftIdIsValid(a.raft_id) ||
        a.entries == 0 || a.timeout_ms == 0 || a.timeout_ms > kManyMaxTimeoutMs || a.groups < 1 || a.groups > 256 ||
        a.entries > kManyMaxWork / a.groups) {
        throw InvalidInputException("%s received invalid arguments", kManyProbe);
    }
    auto transport = std::make_shared<MurreRuntimeTransportView>(
        MurreCreateMultiRaftMurreHttpTransport(a.raft_id, a.cert_file, a.key_file, a.client_ca_file, nullptr));
    auto log_engine = MurreCreateDuckDBMultiRaftLogEngine(FileSystem::GetFileSystem(context), a.raft_log_dir, kManyLogKey);

    std::vector<ManyGroup> groups;
    std::vector<std::shared_ptr<MurreMultiRaftGroupRuntime>> runtimes;
    for (std::uint64_t g = 0; g < a.groups; ++g) {
        ManyGroup group;
        group.name = MurreProbeGroupName(a.prefix, g);
        group.target = std::make_shared<MurreMultiRaftHttpRuntimeProbeApplyTarget>();
        group.adapter = MurreCreateNuRaftConsensusAdapter();
        // Deals the preferred leaders out in list order: with three peers, groups 0, 1, 2 and 3
        // prefer peers 0, 1, 2 and 0. All members need the same list in the same order, or they
        // would disagree about who proposes.
        const auto preferred = g % a.peers.size();
        group.preferred = a.peers[preferred];
        MurreMultiRaftGroupConfig config;
        config.raft_group_id = group.name;
        config.catalog_group = group.name + "-shard";
        config.local_node_id = a.node_id;
        config.local_raft_id = a.raft_id;
        config.local_endpoint = a.listen_uri;
        config.peers = a.peers;
        // Changes the copy in config, not a.peers. The priorities only favour a peer; the
        // hand-over in the loop below deals with a group that elects another one.
        for (std::size_t p = 0; p < config.peers.size(); ++p) config.peers[p].priority = p == preferred ? 100 : 1;
        config.transport = transport;
        config.log_engine = log_engine;
        config.apply_target = group.target;
        config.consensus = group.adapter;
        config.apply_target_ref.group_id = group.name + "-shard";
        config.apply_target_ref.physical_catalog_alias = "probe_" + std::to_string(g);
        // One path per group, next to the log directory: directory /tmp/r and a group named g0
        // give /tmp/r.g0.apply.
        config.apply_target_ref.database_path = a.raft_log_dir + "." + group.name + ".apply";
        config.max_batch_size = a.entries;
        config.max_batch_bytes = 1048576;
        config.max_pending_proposals = 4096;
        config.coalescing_window_us = 5000;
        config.max_inflight_batches = 4;
        config.max_completed_request_results = 100000;
        config.max_applied_request_ids = 100000;
        MurreProbeKeepRaftState(config, FileSystem::GetFileSystem(context), a.raft_log_dir);
        // The runtime takes the config away, so the group holds its own shared pointers to the
        // target and the adapter; the loop reads applied counts and leadership through them.
        runtimes.push_back(std::make_shared<MurreMultiRaftGroupRuntime>(std::move(config)));
        groups.push_back(std::move(group));
    }
    for (auto& runtime : runtimes) runtime->Start();
    const bool markers = !a.marker_dir.empty();
    // Written after the starts, so a peer that sees the marker knows that Start has returned for
    // all of this member's groups.
    if (markers && !ManyWriteMarker(a.marker_dir, a.node_id + ".ready", "ready\n")) {
        MurreProbeStopGroupRuntimes(runtimes);
        throw InvalidInputException("Multi-Raft HTTP runtime many probe could not write barrier marker for %s",
                                    a.node_id);
    }

    std::map<std::string, std::string> leaders, errors;
    // Submits all entries of one group. A leader marker that cannot be written ends the whole
    // probe, while a submit or flush failure is only stored in errors: the other groups go on, and
    // the text appears if an applied count comes out wrong.
    auto leader_step = [&](std::size_t g) {
        auto& group = groups[g];
        leaders[group.name] = a.node_id;
        if (markers && !ManyWriteMarker(a.marker_dir, "leader." + group.name, a.node_id + "\n")) {
            throw InvalidInputException("Multi-Raft HTTP runtime many probe could not write leader marker for %s",
                                        group.name);
        }
        group.attempted = true;
        try {
            for (std::uint64_t sequence = 1; sequence <= a.entries; ++sequence) {
                MurreMultiRaftProposalInput proposal;
                MurreProbeMakeRequestIdentity(proposal, group.name, sequence);
                const auto r = runtimes[g]->Submit(proposal);
                // A duplicate counts as success, since the request identity is built from the
                // group name and a sequence that starts at 1 in every run.
                if (r.code != MurreMultiRaftProposalCode::accepted &&
                    r.code != MurreMultiRaftProposalCode::duplicate_request) {
                    throw InvalidInputException("Multi-Raft HTTP runtime many probe submit failed for %s: %s",
                                                group.name, r.reason);
                }
            }
            const auto flushed = runtimes[g]->FlushAll().size();
            if (flushed != a.entries) {
                throw InvalidInputException("Multi-Raft HTTP runtime many probe flushed %llu entries for %s, expected %llu",
                                            static_cast<unsigned long long>(flushed), group.name,
                                            static_cast<unsigned long long>(a.entries));
            }
            group.proposed = true;
        } catch (const std::exception& error) {
            errors[group.name] = ErrorData(error).RawMessage();
        }
    };
    // Stops the loop at the expected count or above it; the check after the loop asks for
    // equality. With 5 entries, a count of 6 ends the waiting and is then reported as an error.
    auto all_applied = [&] {
        for (auto& group : groups) {
            if (group.target->AppliedCount() < a.entries) return false;
        }
        return true;
    };

    const auto start = ManyClock::now();
    const auto deadline = start + std::chrono::milliseconds(a.timeout_ms);
    while (ManyClock::now() < deadline) {
        // Holds the first proposals and hand-overs back for a full second, and for as long as a
        // peer's ready marker is absent.
        if (ManyClock::now() - start > std::chrono::nanoseconds(999999999) &&
            MurreProbeAllMarkersPresent(a.marker_dir, a.peers, "ready")) {
            for (std::size_t g = 0; g < groups.size(); ++g) {
                auto& group = groups[g];
                if (group.attempted) continue;
                const auto leader = group.adapter->LeaderId();
                // Takes the preferred peer's id as leader before proposing, and this node's
                // adapter must agree that it leads. If group 1 prefers raft id 2 but node 1 leads
                // it, node 1 asks for a transfer and node 3 does nothing.
                if (leader == static_cast<std::int64_t>(group.preferred.raft_id)) {
                    if (group.preferred.node_id == a.node_id && group.adapter->IsLeader()) leader_step(g);
                } else if (group.adapter->IsLeader() && group.hand_overs < kMaxHandOvers) {
                    group.adapter->TransferLeadershipTo(group.preferred.raft_id);
                    ++group.hand_overs;
                }
            }
        }
        // Stands outside the ready check, so a member that proposes nothing also ends as soon as
        // replication has filled its targets.
        if (all_applied()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }

    std::map<std::string, std::string> applied, checksums;
    std::uint64_t proposed_groups = 0;
    for (auto& group : groups) {
        const auto count = group.target->AppliedCount();
        applied[group.name] = std::to_string(count);
        checksums[group.name] = std::to_string(group.target->Checksum());
        proposed_groups += group.proposed ? 1 : 0;
        if (count != a.entries) {
            throw InvalidInputException(
                "Multi-Raft HTTP runtime many probe applied %llu entries for %s on %s, expected %llu; leaders=%s "
                "proposed_errors=%s",
                static_cast<unsigned long long>(count), group.name, a.node_id,
                static_cast<unsigned long long>(a.entries), MurreProbeJoinPipe(leaders), MurreProbeJoinPipe(errors));
        }
    }
    if (markers) {
        if (!ManyWriteMarker(a.marker_dir, a.node_id + ".done", "done\n")) {
            throw InvalidInputException("Multi-Raft HTTP runtime many probe could not write completion marker for %s",
                                        a.node_id);
        }
        // Keeps the runtimes serving after this member has its own entries: a slower peer may
        // still need it as leader or as part of the quorum.
        while (ManyClock::now() < deadline && !MurreProbeAllMarkersPresent(a.marker_dir, a.peers, "done")) {
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        if (!MurreProbeAllMarkersPresent(a.marker_dir, a.peers, "done")) {
            throw InvalidInputException("Multi-Raft HTTP runtime many probe timed out waiting for peer completion markers");
        }
    }
    MurreProbeStopGroupRuntimes(runtimes);
    // proposed_groups and leaders cover only the groups this member proposed for, while applied
    // and checksums cover all groups, in name order, and can be compared between members.
    return "ok,node=" + a.node_id + ",raft_id=" + std::to_string(a.raft_id) + ",groups=" + std::to_string(a.groups) +
           ",proposed_groups=" + std::to_string(proposed_groups) + ",leaders=" + MurreProbeJoinPipe(leaders) +
           ",applied=" + MurreProbeJoinPipe(applied) + ",checksums=" + MurreProbeJoinPipe(checksums);
}

namespace {

// An empty argument set ends the call without running the probe. The positions must match the SQL
// argument order, from v[0], the node id, to v[12], the marker directory.
void ManyProbeBody(DataChunk& args, ExpressionState& state, Vector& result) {
    auto in = murre::ConstantProbeArgs(kManyProbe, args, result);
    if (!in) return;
    const auto& v = *in;
    MurreRuntimeManyNodeProbeArgs a;
    a.node_id = murre::ProbeText(v[0]);
    a.raft_id = murre::ProbeU64(v[1]);
    a.listen_uri = MurreUri(murre::ProbeText(v[2]), true).CanonicalUri();
    a.peers = MurreProbeParsePeerList(murre::ProbeText(v[3]));
    a.prefix = murre::ProbeText(v[4]);
    a.groups = murre::ProbeU64(v[5]);
    a.cert_file = murre::ProbeText(v[6]);
    a.key_file = murre::ProbeText(v[7]);
    a.client_ca_file = murre::ProbeText(v[8]);
    a.raft_log_dir = murre::ProbeText(v[9]);
    a.entries = murre::ProbeU64(v[10]);
    a.timeout_ms = murre::ProbeU64(v[11]);
    a.marker_dir = murre::ProbeText(v[12]);
    murre::SetProbeText(result, MurreMultiRaftHttpRuntimeManyNodeProbe(state.GetContext(), a));
}

}  // namespace

void MurreInstallRuntimeManyNodeProbeBodies() {
    murre::RegisterScalarBody(kManyProbe, ManyProbeBody);
}

}  // namespace duckdb
