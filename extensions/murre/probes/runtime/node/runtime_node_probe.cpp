/*
 * Starts one group runtime and drives it from a polling loop on the calling thread. Whichever
 * member finds itself leader once the peers are ready submits all entries and flushes them; every
 * member then watches its own apply target until the count is reached. A failed proposal does not
 * end the loop: its text is kept and reported if the applied count is wrong at the end. With
 * markers in use, the runtime keeps running until all peers have written their done markers.
 */
#include "extensions/murre/probes/runtime/node/runtime_node_probe.hpp"

#include <chrono>
#include <fstream>
#include <memory>
#include <thread>

#include "duckdb/common/error_data.hpp"
#include "duckdb/common/exception.hpp"
#include "duckdb/common/types/data_chunk.hpp"
#include "duckdb/execution/expression_executor_state.hpp"
#include "duckdb/main/client_context.hpp"
#include "extensions/murre/seams/murre_body_registry.hpp"
#include "extensions/murre/probes/probe_args.hpp"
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

constexpr char kNodeProbe[] = "murre_raft_multiraft_http_runtime_node_probe";
constexpr const char* kNodeLogKey = "multi-raft-http-runtime-node-probe-key";  // 38 characters
constexpr std::uint64_t kMaxEntries = 1000000;
constexpr std::uint64_t kMaxTimeoutMs = 3600000;

using NodeClock = std::chrono::steady_clock;

void NodeSleep() {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
}

// Tests by opening the file for reading, so a marker that exists but cannot be read counts as
// absent.
bool NodeMarkerExists(const std::string& path) {
    std::ifstream in(path);
    return in.is_open();
}

// Writes a marker; false when it cannot be opened.
bool NodeWriteMarker(const std::string& dir, const std::string& name, const std::string& content) {
    try {
        MurreProbeWriteMarker(dir, name, content);
        return true;
    } catch (const InvalidInputException&) {
        return false;
    }
}

const char* Flag(bool value) {
    return value ? "true" : "false";
}

}  // namespace

std::string MurreMultiRaftHttpRuntimeNodeProbe(ClientContext& context, const MurreRuntimeNodeProbeArgs& a) {
    // Rejects the arguments before a transport, log engine or runtime exists, so this path has
    // nothing to stop.
    if (!MurreProbeNodeIdIsValid(a.node_id) || a.group_id.empty() || !MurreProbeRaftIdIsValid(a.raft_id) ||
        a.entries == 0 || a.entries > kMaxEntries || a.timeout_ms == 0 || a.timeout_ms > kMaxTimeoutMs) {
        throw InvalidInputException("%s received invalid arguments", kNodeProbe);
    }
    auto transport = std::make_shared<MurreRuntimeTransportView>(
        MurreCreateMultiRaftMurreHttpTransport(a.raft_id, a.cert_file, a.key_file, a.client_ca_file, nullptr));
    auto log_engine = MurreCreateDuckDBMultiRaftLogEngine(FileSystem::GetFileSystem(context), a.raft_log_dir, kNodeLogKey);
    auto target = std::make_shared<MurreMultiRaftHttpRuntimeProbeApplyTarget>();
    auto adapter = MurreCreateNuRaftConsensusAdapter();

    MurreMultiRaftGroupConfig config;
    config.raft_group_id = a.group_id;
    config.catalog_group = "probe-shard";
    config.local_node_id = a.node_id;
    config.local_raft_id = a.raft_id;
    config.local_endpoint = a.listen_uri;
    config.peers = a.peers;
    config.transport = transport;
    config.log_engine = log_engine;
    config.apply_target = target;
    config.consensus = adapter;
    config.apply_target_ref.group_id = "probe-shard";
    config.apply_target_ref.physical_catalog_alias = "probe";
    config.apply_target_ref.database_path = a.raft_log_dir + ".apply";
    // Lets one batch hold all entries by count; max_batch_bytes still limits it by size.
    config.max_batch_size = a.entries;
    config.max_batch_bytes = 1048576;
    config.max_pending_proposals = 4096;
    config.coalescing_window_us = 5000;
    config.max_inflight_batches = 4;
    config.max_completed_request_results = 100000;
    config.max_applied_request_ids = 100000;
    // Works on the config in place, so it has to come before the config is moved into the runtime.
    MurreProbeKeepRaftState(config, FileSystem::GetFileSystem(context), a.raft_log_dir);
    auto runtime = std::make_unique<MurreMultiRaftGroupRuntime>(std::move(config));
    runtime->Start();
    const bool markers = !a.marker_dir.empty();
    // The marker follows Start, so peers that wait for it find this member's runtime started. If
    // it cannot be written, the runtime is stopped before the error leaves the function.
    if (markers && !NodeWriteMarker(a.marker_dir, a.node_id + ".ready", "ready\n")) {
        runtime->Stop();
        throw InvalidInputException("Multi-Raft HTTP runtime probe could not write barrier marker for %s", a.node_id);
    }

    bool leader = false, proposed = false, done = false;
    std::string proposal_error;
    const auto start = NodeClock::now();
    const auto deadline = start + std::chrono::milliseconds(a.timeout_ms);
    // Runs at most once, because done is set whether the proposals succeed or fail. Marker
    // failures and an expired deadline throw out of the probe; errors from submitting and flushing
    // are caught and kept as text.
    auto leader_step = [&] {
        if (markers) {
            if (!NodeWriteMarker(a.marker_dir, "leader", a.node_id + "\n")) {
                throw InvalidInputException("Multi-Raft HTTP runtime probe could not write leader marker for %s",
                                            a.node_id);
            }
            // Lets an observer pause the leader between its marker and the first proposal. The
            // pause ends when hold_proposal disappears, release_proposal appears or five seconds
            // pass, and proposing then goes on; with a timeout of 3 seconds the deadline comes
            // first and the probe throws.
            const auto t0 = NodeClock::now();
            while (NodeClock::now() < deadline && NodeMarkerExists(a.marker_dir + "/hold_proposal") &&
                   !NodeMarkerExists(a.marker_dir + "/release_proposal") &&
                   NodeClock::now() - t0 < std::chrono::seconds(5)) {
                NodeSleep();
            }
            if (NodeClock::now() >= deadline) {
                throw InvalidInputException("Multi-Raft HTTP runtime probe timed out waiting for proposal release");
            }
        }
        try {
            for (std::uint64_t sequence = 1; sequence <= a.entries; ++sequence) {
                MurreMultiRaftProposalInput proposal;
                MurreProbeMakeRequestIdentity(proposal, a.group_id, sequence);
                const auto r = runtime->Submit(proposal);
                // The identity is built from the group id and the sequence, so a rerun can submit
                // the same requests again; a duplicate answer is therefore as good as an accepted
                // one.
                if (r.code != MurreMultiRaftProposalCode::accepted &&
                    r.code != MurreMultiRaftProposalCode::duplicate_request) {
                    throw InvalidInputException("Multi-Raft HTTP runtime probe submit failed: %s", r.reason);
                }
            }
            const auto flushed = runtime->FlushAll().size();
            // The flush has to return as many results as entries were submitted: 99 results for
            // 100 entries make the attempt a failure and leave proposed false.
            if (flushed != a.entries) {
                throw InvalidInputException("Multi-Raft HTTP runtime probe flushed %llu entries, expected %llu",
                                            static_cast<unsigned long long>(flushed),
                                            static_cast<unsigned long long>(a.entries));
            }
            proposed = true;
        } catch (const std::exception& error) {
            proposal_error = ErrorData(error).RawMessage();
        }
        // Records that this member went through the proposal step. It is set after a failed
        // attempt too, and says nothing about who leads the group later.
        leader = true;
        done = true;
    };
    while (NodeClock::now() < deadline) {
        // Leadership is asked last, after a full second has passed and the peers are ready, and
        // asked again on each pass, so a member elected late still gets to propose.
        if (!done && NodeClock::now() - start > std::chrono::nanoseconds(999999999) &&
            MurreProbeAllMarkersPresent(a.marker_dir, a.peers, "ready") && adapter->IsLeader()) {
            leader_step();
        }
        // A follower leaves the loop here as well: its target fills through replication, without a
        // call to leader_step.
        if (target->AppliedCount() >= a.entries) break;
        NodeSleep();
    }
    const auto applied = target->AppliedCount();
    // The loop accepts a count at or above the target, this check only the exact one. For 10
    // entries both 9 at the deadline and 11 are errors, and the message shows how far this
    // member's own proposal got.
    if (applied != a.entries) {
        throw InvalidInputException(
            "Multi-Raft HTTP runtime probe applied %llu entries on %s, expected %llu; leader=%s proposed=%s "
            "proposal_error=%s",
            static_cast<unsigned long long>(applied), a.node_id, static_cast<unsigned long long>(a.entries),
            Flag(leader), Flag(proposed), proposal_error);
    }
    if (markers) {
        // Tells the peers that this member has all entries. The runtime must outlive the wait that
        // follows, since stopping a member early could cost a slower peer its leader or the
        // quorum.
        if (!NodeWriteMarker(a.marker_dir, a.node_id + ".done", "done\n")) {
            throw InvalidInputException("Multi-Raft HTTP runtime probe could not write completion marker for %s",
                                        a.node_id);
        }
        while (NodeClock::now() < deadline && !MurreProbeAllMarkersPresent(a.marker_dir, a.peers, "done")) NodeSleep();
        // Looks at the markers once more, because the wait above ends both when they are complete
        // and when time runs out.
        if (!MurreProbeAllMarkersPresent(a.marker_dir, a.peers, "done")) {
            throw InvalidInputException("Multi-Raft HTTP runtime probe timed out waiting for peer completion markers");
        }
    }
    runtime->Stop();
    // The checksum comes from this member's own apply target, so equal values across members show
    // that they applied matching entries.
    return "ok,node=" + a.node_id + ",raft_id=" + std::to_string(a.raft_id) + ",leader=" + Flag(leader) +
           ",proposed=" + Flag(proposed) + ",applied=" + std::to_string(applied) +
           ",checksum=" + std::to_string(target->Checksum());
}

namespace {

// Returns early when ConstantProbeArgs yields nothing; otherwise it reads twelve arguments by
// position and runs the probe within the calling query's context.
void NodeProbeBody(DataChunk& args, ExpressionState& state, Vector& result) {
    auto in = murre::ConstantProbeArgs(kNodeProbe, args, result);
    if (!in) return;
    const auto& v = *in;
    MurreRuntimeNodeProbeArgs a;
    a.node_id = murre::ProbeText(v[0]);
    a.raft_id = murre::ProbeU64(v[1]);
    a.listen_uri = MurreUri(murre::ProbeText(v[2]), true).CanonicalUri();
    a.peers = MurreProbeParsePeerList(murre::ProbeText(v[3]));
    a.group_id = murre::ProbeText(v[4]);
    a.cert_file = murre::ProbeText(v[5]);
    a.key_file = murre::ProbeText(v[6]);
    a.client_ca_file = murre::ProbeText(v[7]);
    a.raft_log_dir = murre::ProbeText(v[8]);
    a.entries = murre::ProbeU64(v[9]);
    a.timeout_ms = murre::ProbeU64(v[10]);
    a.marker_dir = murre::ProbeText(v[11]);
    murre::SetProbeText(result, MurreMultiRaftHttpRuntimeNodeProbe(state.GetContext(), a));
}

}  // namespace

void MurreInstallRuntimeNodeProbeBodies() {
    murre::RegisterScalarBody(kNodeProbe, NodeProbeBody);
}

}  // namespace duckdb
