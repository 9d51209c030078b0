/*
 * Renders the state of the cluster Raft service as an ordered list of text rows, each a key and a
 * value, together with the peer-list and unit formats those rows use. The row builder starts with
 * configuration and process-wide values, then branches on whether the cluster group has a status,
 * and ends with service counters written in both cases. The values come from separate calls made
 * one after another, so the rows are not one atomic picture: two related rows may reflect slightly
 * different moments. An absent runtime or group gives defaults instead of an error.
 */
#include "extensions/murre/cluster/service/status_rows.hpp"

#include <algorithm>
#include <cstdlib>

#include "duckdb/common/string_util.hpp"
#include "extensions/murre/cluster/runtime_params.hpp"
#include "extensions/murre/cluster/service/refusals.hpp"
#include "extensions/murre/cluster/service/shared_runtime_service.hpp"
#include "extensions/murre/raft/log/log_engine_core.hpp"
#include "extensions/murre/raft/log/multiraft_log_engine.hpp"
#include "extensions/murre/runtime/registry.hpp"
#include "extensions/murre/transport/raft_transport_status.hpp"
#include "extensions/murre/wire/murre_uri.hpp"

namespace duckdb {
namespace {

// Gives the same two words that are written as literals elsewhere in the rows, so a reader can
// compare flags as text.
std::string Flag(bool value) {
    return value ? "true" : "false";
}

// The node's ceiling; a malformed setting (which refuses activation) reads as the default.
std::uint64_t ActiveGroupCeiling() {
    // Only the ceiling row depends on this call, so a setting that cannot be read must not make
    // the whole status fail.
    try {
        return MurreServeRuntimeActiveGroupCeiling();
    } catch (const std::exception&) {
        // This default is a literal, not a value asked of the runtime, so a change of the default
        // has to be made here too.
        return 64;
    }
}

}  // namespace

// Peers (2, learner, n2) and (1, voter, n1) give "1:voter:n1,2:learner:n2". Nothing is escaped,
// and an endpoint can itself contain colons, so with endpoints only the first three fields can be
// split off at a colon.
std::string MurreFormatRaftPeerList(std::vector<MurreMultiRaftPeer>& peers, bool with_endpoints) {
    // The stable sort keeps peers with equal ids in the order they came in, so the same input
    // gives the same text.
    std::stable_sort(peers.begin(), peers.end(),
                     [](const MurreMultiRaftPeer& a, const MurreMultiRaftPeer& b) { return a.raft_id < b.raft_id; });
    std::string out;
    for (const auto& peer : peers) {
        // Each item contains at least two colons, so the text is empty only before the first peer
        // and no leading comma appears.
        if (!out.empty()) out += ",";
        out += std::to_string(peer.raft_id) + ":" + (peer.learner ? "learner" : "voter") + ":" + peer.node_id;
        if (with_endpoints) out += ":" + peer.uri;
    }
    return out;
}

// Keeps the order of the options. Only the exact role "learner" makes a learner; any other text,
// an empty one included, yields a voter.
std::vector<MurreMultiRaftPeer> MurreConfiguredRaftPeers(const MurreClusterOptions& options) {
    std::vector<MurreMultiRaftPeer> peers;
    for (const auto& configured : options.peers) {
        MurreMultiRaftPeer peer;
        peer.node_id = configured.node_id;
        // The canonical form is stored, so the endpoint shown may be spelled differently from the
        // configured one.
        peer.uri = configured.uri.CanonicalUri();
        peer.raft_id = configured.raft_id;
        peer.learner = configured.role == "learner";
        // Learners get 0 and the rest 1. In NuRaft a server with priority 0 does not become
        // leader.
        peer.priority = peer.learner ? 0 : 1;
        peers.push_back(std::move(peer));
    }
    return peers;
}

// 1500 gives 1 + 1 = 2, 2000 gives 2, and 0 stays 0. Using the remainder instead of adding 999
// first avoids overflow for values near the top of the range.
std::uint64_t MurreCoalescingWindowMs(std::uint64_t micros) {
    return micros / 1000 + (micros % 1000 != 0 ? 1 : 0);
}

// The two branches do not write the same set of keys: leader node and endpoint, log engine,
// transport and coalescer rows appear only when the group has a status. A consumer must therefore
// look rows up by key and accept that some are missing, not rely on position.
MurreClusterStatusRows MurreSharedRuntimeClusterRaftService::RaftInfo(bool include_payload_history) {
    MurreClusterStatusRows rows;
    auto add = [&](const char* key, std::string value) { rows.emplace_back(key, std::move(value)); };
    auto num = [&](const char* key, std::uint64_t value) { add(key, std::to_string(value)); };
    // May be null; the uses below then fall back to an empty status list and default metrics.
    auto runtime = LoadRuntime();
    const auto configured = MurreConfiguredRaftPeers(options_);
    add("raft_service_impl", "shared_runtime");
    add("raft_started", Flag(IsStarted()));
    add("raft_group_id", cluster_group_id_);
    add("raft_local_node_id", options_.node_id);
    num("raft_local_raft_id", options_.raft_id);
    num("raft_configured_member_count", configured.size());
    // The formatter sorts its argument, while the const original stays in configuration order for
    // the endpoint search further down.
    auto configured_copy = configured;
    add("raft_configured_members", MurreFormatRaftPeerList(configured_copy, true));
    auto statuses = runtime ? runtime->StatusesForService() : std::vector<MurreMultiRaftGroupStatus>();
    num("raft_physical_group_count", statuses.size());
    num("raft_leader_replicated_entry_decodes", MurreLeaderReplicatedEntryDecodeCount());
    num("raft_hot_path_activation_snapshot_loads", counters_.activation_snapshot_loads.load());
    num("raft_hot_path_abi_snapshot_loads", abi_registry_->SnapshotLoads());
    num("raft_catalog_group_abi_snapshot_publications", abi_registry_->Publications());
    auto metrics = runtime ? runtime->HotPathMetrics() : MurreClusterHotPathMetrics();
    num("raft_hot_path_immutable_config_loads", metrics.immutable_config_loads);
    add("raft_runtime_tuning_enabled", Flag(metrics.runtime_tuning_enabled));
    num("raft_runtime_tuning_applications", metrics.tuning_applications);
    num("raft_runtime_tuning_group_commit_window_us", metrics.group_commit_window_us);
    std::string ids;
    // Ids follow the order in which the runtime returned the statuses; they are not sorted here.
    for (const auto& s : statuses) ids += (ids.empty() ? "" : ",") + s.raft_group_id;
    add("raft_physical_group_ids", ids);

    // This is a lookup apart from the status list above, so a group that starts or stops in
    // between can be counted there and yet be missing here, or the reverse.
    auto status = GroupStatus(cluster_group_id_);
    const auto minimum_abi = abi_registry_->MinimumAbiForGroup(cluster_group_id_);
    if (!status) {
        add("raft_config_members", "");
        num("raft_committed_member_count", 0);
        add("raft_runtime_state", "absent");
        add("raft_initialized", "false");
        add("raft_is_leader", "false");
        // The value -1 means no known leader, in line with the sign tests on the leader id in the
        // other branch.
        add("raft_leader_id", "-1");
        for (const char* key : {"raft_commit_index", "raft_last_log_index", "raft_last_snapshot_index",
                                "raft_local_applied_index", "raft_duckdb_applied_index", "raft_duckdb_applied_lag"}) {
            num(key, 0);
        }
        num("raft_cluster_min_abi", minimum_abi);
        num("raft_typed_apply_errors", 0);
        num("raft_typed_apply_first_error_index", 0);
        add("raft_typed_apply_last_error", "");
        add("metadata_degraded", "false");
        num("metadata_degraded_skips", 0);
        num("metadata_first_degraded_index", 0);
        add("metadata_degraded_reason", "");
        // Fixed to false without a status, whereas the other branch derives it from whether the
        // refusal text is empty.
        add("raft_read_safe", "false");
        add("raft_snapshot_installing", "false");
        add("raft_read_refusal_reason", ReadRefusalReason(true, cluster_group_id_));
        add("raft_linearizable_read_safe", "false");
        add("raft_linearizable_read_refusal_reason", ReadRefusalReason(true, cluster_group_id_));
        add("raft_last_payload", "");
        num("raft_payload_history_size", 0);
        num("raft_payload_history_checksum", 0);
        if (include_payload_history) add("raft_payload_history", "");
        num("raft_typed_apply_count", 0);
    } else {
        const auto& s = *status;
        // Committed peers are read through a second handle, obtained separately from the one
        // above. If it is null the list is empty, so a member count of 0 can also mean that no
        // runtime was available.
        auto committed_runtime = RuntimeUnderLifecycleLock();
        auto committed = committed_runtime ? committed_runtime->CommittedPeersForGroup(cluster_group_id_)
                                           : std::vector<MurreMultiRaftPeer>();
        auto committed_copy = committed;
        add("raft_config_members", MurreFormatRaftPeerList(committed_copy, false));
        num("raft_committed_member_count", committed.size());
        add("raft_runtime_state", MurreMultiRaftGroupStateName(s.state));
        add("raft_initialized", Flag(IsReady()));
        add("raft_is_leader", Flag(s.is_leader));
        add("raft_leader_id", std::to_string(s.leader_raft_id));
        std::string leader_node, leader_endpoint;
        for (const auto& peer : committed) {
            // The sign is tested before the cast because -1 would turn into 18446744073709551615
            // and be compared as if it were a real id.
            if (s.leader_raft_id >= 0 && peer.raft_id == static_cast<std::uint64_t>(s.leader_raft_id)) {
                leader_node = peer.node_id;
                leader_endpoint = peer.uri;
                // The committed record may carry no endpoint. The configured list then supplies
                // one, taking the first entry that agrees on node id or on Raft id; if none does,
                // the endpoint row stays empty.
                if (leader_endpoint.empty()) {
                    for (const auto& c : configured) {
                        if (c.node_id == leader_node || c.raft_id == peer.raft_id) {
                            leader_endpoint = c.uri;
                            break;
                        }
                    }
                }
                break;
            }
        }
        add("raft_leader_node_id", leader_node);
        add("raft_leader_endpoint", leader_endpoint);
        num("raft_commit_index", CommitIndex(cluster_group_id_));
        // No last log index reaches the status record; the applied index stands in.
        num("raft_last_log_index", s.applied_index);
        num("raft_last_snapshot_index", ClusterGroupLastSnapshotIndex());
        num("raft_local_applied_index", s.applied_index);
        num("raft_duckdb_applied_index", s.data_applied_index);
        // The comparison guards an unsigned subtraction: 10 against 7 gives a lag of 3, while 7
        // against 10 gives 0 instead of wrapping to a huge number.
        num("raft_duckdb_applied_lag",
            s.applied_index > s.data_applied_index ? s.applied_index - s.data_applied_index : 0);
        num("raft_cluster_min_abi", minimum_abi);
        if (auto& engine = s.log_engine) {
            add("raft_log_store", engine->StoreName());
            add("raft_log_encrypted", Flag(engine->Encrypted()));
            add("raft_log_encryption_key_id", engine->EncryptionKeyId());
            // The engine is asked only once it is attached for this group, so 0 here does not
            // prove that the log is empty.
            num("raft_log_last_durable_index", s.log_engine_attached ? engine->DurableIndex(cluster_group_id_) : 0);
            num("raft_log_appender_batches", engine->AppenderBatches());
            num("raft_log_appender_entries", engine->AppenderEntries());
            num("raft_log_appender_total_micros", engine->AppenderTotalMicros());
            num("raft_log_appender_max_batch_micros", engine->AppenderMaxBatchMicros());
            num("raft_log_physical_flushes", engine->PhysicalFlushes());
            num("raft_log_group_commit_window_us", engine->GroupCommitWindowMicros());
            num("raft_log_group_commit_batches", engine->GroupCommitBatches());
            num("raft_log_group_commit_waiters", engine->GroupCommitWaiters());
            num("raft_log_group_commit_groups", engine->GroupCommitGroups());
            num("raft_log_group_commit_max_batch_groups", engine->GroupCommitMaxBatchGroups());
            num("raft_log_group_commit_max_wait_micros", engine->GroupCommitMaxWaitMicros());
            num("raft_log_append_max_concurrency", engine->AppendMaxConcurrency());
        } else {
            // Without an engine the same log keys are written with neutral values. A key added to
            // the branch above needs a partner here, or it vanishes for groups whose log is in
            // memory.
            add("raft_log_store", "memory");
            add("raft_log_encrypted", "false");
            add("raft_log_encryption_key_id", "");
            for (const char* key :
                 {"raft_log_last_durable_index", "raft_log_appender_batches", "raft_log_appender_entries",
                  "raft_log_appender_total_micros", "raft_log_appender_max_batch_micros", "raft_log_physical_flushes",
                  "raft_log_group_commit_window_us", "raft_log_group_commit_batches", "raft_log_group_commit_waiters",
                  "raft_log_group_commit_groups", "raft_log_group_commit_max_batch_groups",
                  "raft_log_group_commit_max_wait_micros", "raft_log_append_max_concurrency"}) {
                num(key, 0);
            }
        }
        auto health = MurreGroupHealthOf(s);
        num("raft_typed_apply_errors", s.apply_failure_occurrences);
        num("raft_typed_apply_first_error_index", s.apply_failure_index);
        add("raft_typed_apply_last_error", health.typed_apply_last_error);
        // Derived from the skip count, so the flag and the count in the next row cannot contradict
        // each other.
        add("metadata_degraded", Flag(health.degraded_skips != 0));
        num("metadata_degraded_skips", health.degraded_skips);
        num("metadata_first_degraded_index", health.first_degraded_index);
        add("metadata_degraded_reason", health.degraded_reason);
        // An empty text means the read is allowed. It is fetched once so that the flag, the reason
        // and the linearizable check below rest on the same answer.
        auto refusal = ReadRefusalReason(true, cluster_group_id_);
        add("raft_read_safe", Flag(refusal.empty()));
        add("raft_snapshot_installing", "false");
        add("raft_read_refusal_reason", refusal);
        std::string linearizable = refusal;
        // Linearizable reads add one demand to the ordinary ones: this node must lead. An ordinary
        // refusal takes precedence and is passed on unchanged. A follower that could otherwise
        // read and knows leader 3 reports "on node 3"; with a negative id it reports that no
        // leader is known.
        if (linearizable.empty() && !s.is_leader) {
            linearizable =
                s.leader_raft_id < 0
                    ? std::string("linearizable replicated reads require leader barrier and no leader is known")
                    : StringUtil::Format("linearizable replicated reads require leader barrier on node %lld",
                                         (long long)s.leader_raft_id);
        }
        add("raft_linearizable_read_safe", Flag(linearizable.empty()));
        add("raft_linearizable_read_refusal_reason", linearizable);
        add("raft_last_payload", "");
        num("raft_payload_history_size", s.applied_request_count);
        num("raft_payload_history_checksum", s.apply_checksum);
        if (include_payload_history) add("raft_payload_history", "");
        num("raft_typed_apply_count", s.apply_count);

        // The transport layer chooses these keys itself, so a new key in this function must not
        // clash with one of them.
        for (auto& row : MurreRaftTransportStatusRows()) rows.push_back(std::move(row));
        num("raft_active_group_ceiling", ActiveGroupCeiling());
        // Rounding up keeps a short window visible: 200 microseconds shows as 1, and only a window
        // of 0 shows as 0.
        num("raft_proposal_coalesced_window_ms", MurreCoalescingWindowMs(s.configured_coalescing_window_us));
        num("raft_proposal_coalesced_max_entries", s.configured_max_batch_size);
        num("raft_proposal_coalesced_max_bytes", s.configured_max_batch_bytes);
        num("raft_proposal_coalesced_max_queued_entries", s.configured_max_pending_proposals);
        num("raft_proposal_coalesced_max_queued_bytes", 0);
        num("raft_proposal_coalesced_max_inflight_batches", s.configured_max_inflight_batches);
        num("raft_proposal_coalesced_inflight_current", s.inflight_batch_count);
        num("raft_proposal_coalesced_batches", s.committed_batch_count);
        num("raft_proposal_coalesced_entries", s.applied_request_count);
        num("raft_proposal_coalesced_max_batch", s.max_batch_size_observed);
        num("raft_proposal_coalesced_queue_max", s.pending_count);
        num("raft_proposal_coalesced_inflight_max", s.inflight_batch_count);
        num("raft_proposal_coalesced_timeouts", 0);
        num("raft_proposal_coalesced_failures", 0);
        // One total over three separate causes: a stopped group, an invalid command and refused
        // admission. The split cannot be recovered from the row.
        num("raft_proposal_coalesced_rejected",
            s.stopped_reject_count + s.invalid_command_reject_count + s.admission_reject_count);
        num("raft_proposal_auto_txn_batches", s.auto_transaction_span_count);
        num("raft_proposal_auto_txn_children", s.auto_transaction_proposal_count);
    }
    // Written outside the branch because they do not need a group status. Each counter is loaded
    // on its own, so a request may already be counted while its failure is not.
    num("raft_read_barrier_requests", counters_.read_barrier_requests.load());
    num("raft_read_barrier_proposals", counters_.read_barrier_proposals.load());
    num("raft_read_barrier_waiters", counters_.read_barrier_waiters.load());
    num("raft_quarantine_fence_slow_checks", multiraft::QuarantineSlowProbesInProcess());
    num("raft_multiraft_forward_requests", counters_.forward_requests.load());
    num("raft_multiraft_forward_failures", counters_.forward_failures.load());
    return rows;
}

}  // namespace duckdb
