/*
 * Holds the Raft groups of a node and routes proposals, membership changes, tuning and status
 * calls to them. CreateGroup enters a runtime in the tables under mutex_ and then starts it
 * without the lock; RemoveGroup stops it first and then takes it out. After each table change an
 * immutable copy of the id map is published, which the const lookups read without mutex_. A
 * separate process-wide directory maps group ids to registries, so that a proposal forwarded from
 * another node can find the right one. Process-wide counters for quarantine latches and test
 * faults sit beside it.
 */
#include "extensions/murre/runtime/registry.hpp"

#include <atomic>

#include "extensions/murre/wire/murre_rejection.hpp"

namespace duckdb {
namespace {

using Code = MurreMultiRaftProposalCode;
constexpr const char* kNotRegistered = "raft_group_id is not registered";

// Adds without wrapping: a sum beyond UINT64_MAX stays at UINT64_MAX, so an overflowing load
// figure can't turn into a small one.
std::uint64_t SatAddRegistry(std::uint64_t a, std::uint64_t b) {
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// The not_leader refusal with the leader and group details that are known.
std::string NotLeaderText(const std::string& leader_id, const std::string& group) {
    std::vector<MurreRejectionDetail> details;
    if (!leader_id.empty()) details.push_back({"leader_id", leader_id});
    if (!group.empty()) details.push_back({"group", group});
    return MurreFormatRejection(0, details);
}

// Carries the group and request ids over, so that the caller can match the refusal to its
// proposal. Both indexes stay 0.
MurreMultiRaftProposalResult Refused(Code code, const MurreMultiRaftProposalInput& in, std::string reason) {
    MurreMultiRaftProposalResult r;
    r.code = code;
    r.raft_group_id = in.raft_group_id;
    r.request_id = in.request_id;
    r.reason = std::move(reason);
    return r;
}

// One empty map is shared by all callers; once it exists, a call only copies the pointer.
std::shared_ptr<const MurreMultiRaftRuntimeRegistry::Index> EmptyIndex() {
    static const auto empty = std::make_shared<const MurreMultiRaftRuntimeRegistry::Index>();
    return empty;
}

// The entries are weak, so the directory does not keep a registry alive. An expired entry is
// erased when a lookup comes across it.
struct Directory {
    std::mutex mutex;
    std::unordered_map<std::string, std::weak_ptr<MurreMultiRaftRuntimeRegistry>> entries;
};
// The object is never deleted, so its mutex and map stay usable while other static objects are
// being destroyed.
Directory& TheDirectory() {
    static auto* d = new Directory;
    return *d;
}

std::atomic<std::uint64_t> g_quarantine_latches{0};
std::atomic<std::uint64_t> g_malformed_entries{0};
std::atomic<std::uint64_t> g_dynamic_fence_stops{0};

// Takes one from the counter if any is left. A failed exchange reloads cur, so the loop tests the
// fresh value before it tries again: with a count of 2 and three concurrent callers, two get true
// and the counter stops at 0.
bool TakeOneCounted(std::atomic<std::uint64_t>& counter) {
    std::uint64_t cur = counter.load();
    while (cur > 0)
        if (counter.compare_exchange_weak(cur, cur - 1)) return true;
    return false;
}

// The first match wins, so the order matters: pipeline is tested before window, and each pair with
// group_commit before the single flag.
const char* ConsumedText(bool batch, bool window, bool pipeline, bool group_commit) {
    if (pipeline && group_commit) return "batch_size,coalescing_window,pipeline_depth,group_commit_window";
    if (pipeline) return "batch_size,coalescing_window,pipeline_depth";
    if (window && group_commit) return "batch_size,coalescing_window,group_commit_window";
    if (window) return "batch_size,coalescing_window";
    if (group_commit) return "batch_size,group_commit_window";
    if (batch) return "batch_size";
    return "no_consumed_knobs";
}

}  // namespace

MurreMultiRaftRuntimeRegistry::MurreMultiRaftRuntimeRegistry()
    : published_(std::make_shared<const Index>()), pending_counters_(std::make_shared<MurreNodePendingCounters>()) {}

// Copies the whole of by_id_ and swaps the pointer in one atomic step. A reader that loaded the
// old map keeps a consistent view of it for as long as it holds the pointer. The caller must hold
// mutex_, since by_id_ is read here.
void MurreMultiRaftRuntimeRegistry::PublishGroupIndexLocked() {
    std::atomic_store(&published_, std::shared_ptr<const Index>(std::make_shared<const Index>(by_id_)));
}

void MurreMultiRaftRuntimeRegistry::PublishGroupIndexFailClosedLocked() {
    try {
        PublishGroupIndexLocked();
    } catch (...) {
        // If the copy can't be made, the old index must not stay, as it could still offer a group
        // that was just removed. Published lookups then find nothing until the next successful
        // publish, while LookupGroup still sees the remaining groups.
        std::atomic_store(&published_, EmptyIndex());
    }
}

// Undoes the registration steps that were done (1: by_id, 2: groups, 3: engine, 4: capacity).
void MurreMultiRaftRuntimeRegistry::RollbackLocked(const RuntimePtr& runtime, const MurreMultiRaftGroupConfig& config,
                                                   int steps_done) {
    // The caller holds mutex_. A failed registration passes the number of steps it reached; a
    // failed start and RemoveGroup pass 4 to undo them all. The registration record is erased in
    // each case, since erasing a missing key does nothing.
    if (steps_done >= 2) {
        auto it = std::find(groups_.begin(), groups_.end(), runtime);
        if (it != groups_.end()) groups_.erase(it);
    }
    if (steps_done >= 1) by_id_.erase(config.raft_group_id);
    registrations_.erase(config.raft_group_id);
    PublishGroupIndexFailClosedLocked();
    if (steps_done >= 4)
        pending_counters_->pending_capacity.fetch_sub(config.max_pending_proposals, std::memory_order_relaxed);
    // Groups can share a log engine, so its entry goes only with the last of them: with two groups
    // the first removal leaves a count of 1 and the second erases the entry.
    if (steps_done >= 3 && config.log_engine) {
        auto e = engines_.find(config.log_engine.get());
        if (e != engines_.end() && --e->second.group_count == 0) engines_.erase(e);
    }
}

MurreMultiRaftRuntimeRegistry::RuntimePtr MurreMultiRaftRuntimeRegistry::CreateGroup(MurreMultiRaftGroupConfig config,
                                                                                     std::exception_ptr* start_error) {
    // Must be set before the runtime is built from the config, so that the group gets the
    // node-wide counters that the pressure sample reads.
    config.pending_counters = pending_counters_;
    auto runtime = std::make_shared<MurreMultiRaftGroupRuntime>(config);
    {
        std::lock_guard lock(mutex_);
        // A duplicate id throws outside the try block on purpose of the rollback: RollbackLocked
        // erases by id and would take out the group that already owns it.
        if (!by_id_.emplace(config.raft_group_id, runtime).second)
            throw std::invalid_argument("raft_group_id already exists");
        int done = 1;
        try {
            groups_.push_back(runtime);
            done = 2;
            if (config.log_engine) {
                auto& e = engines_[config.log_engine.get()];
                e.engine = config.log_engine;
                ++e.group_count;
            }
            // Also reached without a log engine; RollbackLocked tests config.log_engine again
            // before it touches a count.
            done = 3;
            pending_counters_->pending_capacity.fetch_add(config.max_pending_proposals, std::memory_order_relaxed);
            done = 4;
            registrations_[config.raft_group_id] = {config.max_pending_proposals, config.log_engine};
            PublishGroupIndexLocked();
        } catch (...) {
            RollbackLocked(runtime, config, done);
            throw;
        }
    }
    // A hibernated group is registered and counted in the capacity like the others, but not
    // started here.
    if (config.start_hibernated) return runtime;
    try {
        // Runs without mutex_, so other groups stay reachable during a slow start. The new group
        // can already be looked up at this point.
        runtime->Start();
    } catch (...) {
        const auto error = std::current_exception();
        // A runtime that is still resident after a failed start stays registered. With start_error
        // the caller gets both the runtime and the exception; without it the exception is
        // rethrown, and the id remains taken.
        if (runtime->Status().resident) {
            if (!start_error) throw;
            *start_error = error;
            return runtime;
        }
        std::lock_guard lock(mutex_);
        RollbackLocked(runtime, config, 4);
        throw;
    }
    return runtime;
}

// The returned pointer keeps the runtime alive after the lock is released, even if the group is
// removed meanwhile. Callers can therefore use it without mutex_, but may be talking to a stopped
// group.
MurreMultiRaftRuntimeRegistry::RuntimePtr MurreMultiRaftRuntimeRegistry::LookupGroup(const std::string& id) {
    std::lock_guard lock(mutex_);
    auto it = by_id_.find(id);
    return it == by_id_.end() ? nullptr : it->second;
}

MurreMultiRaftRuntimeRegistry::RuntimePtr MurreMultiRaftRuntimeRegistry::LookupPublishedGroup(
    const std::string& id) const {
    // Pairs with the atomic_store of the publish step. The local pointer keeps this index alive
    // during the search, even if a newer one replaces it.
    const auto index = std::atomic_load(&published_);
    if (!index) return nullptr;
    auto it = index->find(id);
    return it == index->end() ? nullptr : it->second;
}

MurreMultiRaftPublishedLifecycleState MurreMultiRaftRuntimeRegistry::PublishedLifecycleState(
    const std::string& id) const {
    const auto rt = LookupPublishedGroup(id);
    // An unknown id reads as closed, the same answer as for a group that reports closed itself.
    return rt ? rt->PublishedLifecycleState() : MurreMultiRaftPublishedLifecycleState::closed;
}

bool MurreMultiRaftRuntimeRegistry::StopGroup(const std::string& id) {
    const auto rt = LookupGroup(id);
    if (!rt) return false;
    // The group stays in the tables, so its id remains taken and lookups still find it. The result
    // only tells whether the id was known.
    rt->StopAndReportTeardown();
    return true;
}

bool MurreMultiRaftRuntimeRegistry::RemoveGroup(const std::string& id) {
    const auto rt = LookupGroup(id);
    if (!rt) return false;
    // Teardown runs before mutex_ is taken, so it does not block lookups of other groups.
    rt->StopAndReportTeardown();
    std::lock_guard lock(mutex_);
    auto it = by_id_.find(id);
    // While the lock was free another thread may have removed this group or registered a new one
    // under the same id. The tables are then left alone, but the result is still true because the
    // runtime found above was stopped.
    if (it == by_id_.end() || it->second != rt) return true;
    // Holds just the fields RollbackLocked reads. They come from the registration record, so the
    // capacity and engine count go down by what CreateGroup added.
    MurreMultiRaftGroupConfig config;
    config.raft_group_id = id;
    if (auto r = registrations_.find(id); r != registrations_.end()) {
        config.max_pending_proposals = r->second.max_pending_proposals;
        config.log_engine = r->second.log_engine;
    }
    RollbackLocked(rt, config, 4);
    return true;
}

bool MurreMultiRaftRuntimeRegistry::HibernateGroupIfIdle(const std::string& id, std::string& reason) {
    const auto rt = LookupGroup(id);
    if (!rt) {
        reason = kNotRegistered;
        return false;
    }
    return rt->HibernateIfIdle(reason);
}

// Callers loop over the copy without mutex_, so a slow runtime call doesn't hold up the registry.
// A group removed during the loop is still visited, and one added during it is not.
std::vector<MurreMultiRaftRuntimeRegistry::RuntimePtr> MurreMultiRaftRuntimeRegistry::GroupsCopy() {
    std::lock_guard lock(mutex_);
    return groups_;
}

// For callers that must not prolong a group's life: each pointer has to be locked before use and
// may come back empty.
std::vector<std::weak_ptr<MurreMultiRaftGroupRuntime>> MurreMultiRaftRuntimeRegistry::GroupsHeldWeakly() {
    std::lock_guard lock(mutex_);
    return {groups_.begin(), groups_.end()};
}

std::vector<MurreMultiRaftGroupStatus> MurreMultiRaftRuntimeRegistry::Statuses() {
    std::vector<MurreMultiRaftGroupStatus> out;
    for (const auto& rt : GroupsCopy()) out.push_back(rt->Status());
    return out;
}

// The result counts the groups visited, not those whose state changed.
std::uint64_t MurreMultiRaftRuntimeRegistry::EvaluateQuiesce(std::uint64_t tick) {
    std::uint64_t n = 0;
    for (const auto& rt : GroupsCopy()) {
        rt->EvaluateQuiesce(tick);
        ++n;
    }
    return n;
}

std::uint64_t MurreMultiRaftRuntimeRegistry::YieldQuarantinedLeaders() {
    std::uint64_t n = 0;
    for (const auto& rt : GroupsCopy())
        if (auto adapter = rt->ConsensusForRegistry()) n += adapter->YieldLeadershipIfApplyQuarantined() ? 1 : 0;
    return n;
}

bool MurreMultiRaftRuntimeRegistry::YieldLeadership(const std::string& id) {
    const auto rt = LookupGroup(id);
    return rt && rt->YieldLeadership();
}

MurrePreferredLeadershipObservation MurreMultiRaftRuntimeRegistry::PreferredLeadershipObservation(
    const std::string& id) const {
    const auto rt = LookupPublishedGroup(id);
    return rt ? rt->PreferredLeadershipObservation() : MurrePreferredLeadershipObservation{};
}

MurrePreferredLeadershipRequestResult MurreMultiRaftRuntimeRegistry::RequestPreferredLeadershipIfCurrent(
    const std::string& id, const MurrePreferredLeadershipFence& f) const {
    const auto rt = LookupPublishedGroup(id);
    return rt ? rt->RequestPreferredLeadershipIfCurrent(f) : MurrePreferredLeadershipRequestResult::refused;
}

MurreRuntimeTuningApplication MurreMultiRaftRuntimeRegistry::ApplyTuningKnobs(const MurreTuningKnobs& knobs,
                                                                              bool enabled) {
    MurreRuntimeTuningApplication r;
    r.enabled = enabled;
    // Returns before the checks below, so zero values are accepted while tuning is disabled.
    if (!enabled) {
        r.consumed = "disabled";
        return r;
    }
    // All checks come before the first group is touched, so a refused value leaves no group half
    // tuned. A zero coalescing window is not refused here.
    if (knobs.batch_size == 0) throw std::invalid_argument("tuning batch_size must be greater than zero");
    if (knobs.pipeline_depth == 0) throw std::invalid_argument("tuning pipeline_depth must be greater than zero");
    if (knobs.group_commit_window_us == 0)
        throw std::invalid_argument("tuning group_commit_window_us must be greater than zero");
    const auto groups = GroupsCopy();
    if (groups.empty()) {
        r.consumed = "no_groups";
        return r;
    }
    for (const auto& rt : groups) {
        const auto g = rt->ApplyRuntimeTuningKnobs(knobs);
        // A flag in the total is set when at least one group consumed that knob, while
        // groups_changed counts groups. If one group takes batch_size, a second takes batch_size
        // and pipeline_depth and a third takes nothing, the count is 2 and both flags are set.
        if (!(g.batch_size_consumed || g.coalescing_window_consumed || g.pipeline_depth_consumed ||
              g.group_commit_window_consumed))
            continue;
        ++r.groups_changed;
        r.batch_size_consumed |= g.batch_size_consumed;
        r.coalescing_window_consumed |= g.coalescing_window_consumed;
        r.pipeline_depth_consumed |= g.pipeline_depth_consumed;
        r.group_commit_window_consumed |= g.group_commit_window_consumed;
    }
    r.consumed = ConsumedText(r.batch_size_consumed, r.coalescing_window_consumed, r.pipeline_depth_consumed,
                              r.group_commit_window_consumed);
    return r;
}

MurreNodePressureSample MurreMultiRaftRuntimeRegistry::BuildPressureSampleForTesting(
    const MurreNodePressureSample& base, std::uint64_t& out_reserved, std::uint64_t& out_engines_polled) {
    MurreNodePressureSample s = base;
    out_reserved = 0;
    out_engines_polled = 0;
    // The node's own count is added to the base: 5 in the base and 7 pending here give 12. The
    // capacity is different: it is filled in only where the base has none.
    s.pending_proposals = SatAddRegistry(s.pending_proposals, pending_counters_->pending_proposals.load());
    if (base.pending_proposal_capacity == 0) s.pending_proposal_capacity = pending_counters_->pending_capacity.load();
    // Held during the whole poll, so no engine entry can be erased under the loop. The map is
    // keyed by engine, so one shared by several groups is counted once.
    std::lock_guard lock(mutex_);
    for (auto& [key, entry] : engines_) {
        ++out_engines_polled;
        try {
            s.undurable_log_entries = SatAddRegistry(s.undurable_log_entries, entry.engine->TotalUndurableEntryCount());
        } catch (...) {
            // An engine that can't be read counts as full rather than empty: with a capacity of
            // 1000 and 300 entries so far, the sample rises to 1000. Without a capacity there is
            // no level to raise it to, and the engine adds nothing.
            if (base.undurable_log_entry_capacity != 0)
                s.undurable_log_entries = std::max(s.undurable_log_entries, base.undurable_log_entry_capacity);
        }
    }
    return s;
}

MurreNodePressureSample MurreMultiRaftRuntimeRegistry::BuildPressureSample(const MurreNodePressureSample& base) {
    std::uint64_t reserved = 0, polled = 0;
    return BuildPressureSampleForTesting(base, reserved, polled);
}

MurreMultiRaftProposalResult MurreMultiRaftRuntimeRegistry::SubmitShardCommand(const MurreMultiRaftProposalInput& in) {
    const auto rt = LookupGroup(in.raft_group_id);
    // An unknown group is reported in the result, not thrown, so callers handle it like other
    // refusals.
    if (!rt) return Refused(Code::group_not_found, in, kNotRegistered);
    return rt->Submit(in);
}

MurreMultiRaftProposalResult MurreMultiRaftRuntimeRegistry::SubmitShardCommandToLocalLeader(
    const MurreMultiRaftProposalInput& in, std::uint64_t wait_ms) {
    const auto rt = LookupGroup(in.raft_group_id);
    if (!rt) return Refused(Code::group_not_found, in, kNotRegistered);
    const auto adapter = rt->ConsensusForRegistry();
    if (adapter && adapter->IsLeader()) {
        // Preparing sets flags on the proposal, so it works on a copy and leaves the caller's
        // input as it was.
        MurreMultiRaftProposalInput copy = in;
        MurrePrepareProposal(copy, true);
        return rt->SubmitAndWait(copy, wait_ms);
    }
    // A missing adapter is treated like an unknown leader: the refusal then names only the group.
    const std::int64_t leader = adapter ? adapter->LeaderId() : -1;
    return Refused(Code::group_stopped, in, NotLeaderText(leader >= 0 ? std::to_string(leader) : "", in.raft_group_id));
}

std::vector<MurreMultiRaftProposalResult> MurreMultiRaftRuntimeRegistry::FlushGroup(const std::string& id) {
    const auto rt = LookupGroup(id);
    if (!rt) {
        // An unknown group yields one refused result, so it can be told apart from a flush that
        // had nothing to report.
        MurreMultiRaftProposalResult r;
        r.code = Code::group_not_found;
        r.raft_group_id = id;
        r.reason = kNotRegistered;
        return {r};
    }
    return rt->FlushAll();
}

std::uint64_t MurreMultiRaftRuntimeRegistry::CreateSnapshotForProbe(const std::string& id) {
    const auto rt = LookupGroup(id);
    const auto adapter = rt ? rt->ConsensusForRegistry() : nullptr;
    // 0 stands for an unknown group and for one without an adapter alike.
    return adapter ? adapter->CreateSnapshotNow() : 0;
}

std::uint64_t MurreMultiRaftRuntimeRegistry::LastSnapshotIndex(const std::string& id) {
    const auto rt = LookupGroup(id);
    const auto adapter = rt ? rt->ConsensusForRegistry() : nullptr;
    return adapter ? adapter->LastSnapshotIndex() : 0;
}

std::vector<MurreMultiRaftPeer> MurreMultiRaftRuntimeRegistry::CommittedPeers(const std::string& id) {
    const auto rt = LookupGroup(id);
    return rt ? rt->CommittedPeers() : std::vector<MurreMultiRaftPeer>{};
}

MurreCommittedMembershipAuthorization MurreMultiRaftRuntimeRegistry::CommittedMembershipForAuthorization(
    const std::string& id) const {
    MurreCommittedMembershipAuthorization a;
    const auto rt = LookupPublishedGroup(id);
    if (!rt) return a;
    // Set before the peers are read, so the caller can tell an unknown group from a known one
    // whose membership is not available.
    a.registered = true;
    a.local_raft_id = rt->LocalRaftId();
    if (const auto adapter = rt->ConsensusForRegistry()) {
        try {
            a.committed_peers = adapter->CommittedPeerIndex();
            a.has_committed_peers = a.committed_peers && !a.committed_peers->peers.empty();
        } catch (...) {
            // A failed read is reported as having no committed peers. Both fields are cleared
            // together, so a pointer from a half-finished read can't be taken for a valid
            // membership.
            a.committed_peers.reset();
            a.has_committed_peers = false;
        }
    }
    return a;
}

std::string MurreMultiRaftRuntimeRegistry::AddLearner(const std::string& id, const MurreMultiRaftPeer& peer) {
    const auto rt = LookupGroup(id);
    // Membership calls answer with text; an unknown group gets this fixed string, as in the two
    // methods below.
    return rt ? rt->AddLearner(peer) : "raft_group_not_found";
}

std::string MurreMultiRaftRuntimeRegistry::PromoteServer(const std::string& id, const std::string& node_id,
                                                         std::uint64_t raft_id) {
    const auto rt = LookupGroup(id);
    return rt ? rt->PromoteServer(node_id, raft_id) : "raft_group_not_found";
}

std::string MurreMultiRaftRuntimeRegistry::RemoveServer(const std::string& id, const std::string& node_id,
                                                        std::uint64_t raft_id) {
    const auto rt = LookupGroup(id);
    return rt ? rt->RemoveServer(node_id, raft_id) : "raft_group_not_found";
}

// Picks where a proposal should go. forward is set only together with a complete leader peer;
// otherwise reason says why, including "local_leader" when this node leads the group itself.
MurreMultiRaftProposalLeaderTarget MurreMultiRaftResolveProposalLeaderTarget(MurreMultiRaftRuntimeRegistry& registry,
                                                                             const std::string& id) {
    MurreMultiRaftProposalLeaderTarget t;
    const auto rt = registry.LookupGroup(id);
    if (!rt) {
        t.reason = kNotRegistered;
        return t;
    }
    const auto adapter = rt->ConsensusForRegistry();
    if (adapter && adapter->IsLeader()) {
        t.reason = "local_leader";
        return t;
    }
    const std::int64_t leader = adapter ? adapter->LeaderId() : -1;
    if (leader < 0) {
        t.reason = NotLeaderText("", id);
        return t;
    }
    const auto peer = rt->PeerForRaftId(static_cast<std::uint64_t>(leader));
    // An election can name a leader whose address this node doesn't know. Without a node id, URI
    // and non-zero Raft id there is nothing to forward to.
    if (!peer.node_id.empty() && !peer.uri.empty() && peer.raft_id != 0) {
        t.forward = true;
        t.leader = peer;
    } else {
        t.reason = "leader peer is not known";
    }
    return t;
}

MurreMultiRaftProposalResult MurreSubmitForwardedMultiRaftProposalToLocalLeader(const std::string& verified,
                                                                                const std::string& origin,
                                                                                const MurreMultiRaftProposalInput& in) {
    // Has to come before the comparison, since an empty origin would equal an empty verified
    // identity.
    if (verified.empty())
        return Refused(Code::admission_rejected, in, "Multi-Raft proposal forwarding requires mTLS identity");
    if (origin != verified)
        return Refused(Code::admission_rejected, in,
                       "Multi-Raft proposal forwarding origin does not match mTLS identity");
    std::shared_ptr<MurreMultiRaftRuntimeRegistry> registry;
    {
        auto& d = TheDirectory();
        std::lock_guard lock(d.mutex);
        auto it = d.entries.find(in.raft_group_id);
        if (it != d.entries.end()) {
            // The strong pointer keeps the registry alive once the directory lock is released.
            // That lock is dropped before the registry takes its own, so the two are not held
            // together here.
            registry = it->second.lock();
            if (!registry) d.entries.erase(it);
        }
    }
    if (!registry) return Refused(Code::group_not_found, in, "Multi-Raft runtime is not registered on this node");
    if (!registry->LookupGroup(in.raft_group_id))
        return Refused(Code::group_not_found, in, "Multi-Raft group is not registered on this node");
    // Waits up to 60000 ms. If this node no longer leads the group, the origin gets the not-leader
    // refusal; the proposal is not forwarded a second time.
    return registry->SubmitShardCommandToLocalLeader(in, 60000);
}

void MurreRegisterMultiRaftRuntimeRegistry(const std::shared_ptr<MurreMultiRaftRuntimeRegistry>& registry,
                                           const std::string& id) {
    if (!registry || id.empty()) return;
    auto& d = TheDirectory();
    std::lock_guard lock(d.mutex);
    // A later registration replaces an earlier one for the same id. The caller must keep its own
    // reference, as the entry is weak.
    d.entries[id] = registry;
}

void MurreUnregisterMultiRaftRuntimeRegistry(const MurreMultiRaftRuntimeRegistry* registry, const std::string& id) {
    auto& d = TheDirectory();
    std::lock_guard lock(d.mutex);
    auto it = d.entries.find(id);
    if (it == d.entries.end()) return;
    const auto live = it->second.lock();
    // Erases the entry only if it has expired or belongs to the given registry, so an older
    // registry that shuts down doesn't remove its successor. The raw pointer is compared, never
    // dereferenced.
    if (!live || live.get() == registry) d.entries.erase(it);
}

// True needs both a live directory entry and the group in that registry; the entry alone is not
// enough.
bool MurreMultiRaftRuntimeRegistryRegisteredForTesting(const std::string& id) {
    std::shared_ptr<MurreMultiRaftRuntimeRegistry> registry;
    {
        auto& d = TheDirectory();
        std::lock_guard lock(d.mutex);
        auto it = d.entries.find(id);
        if (it == d.entries.end()) return false;
        registry = it->second.lock();
        if (!registry) {
            d.entries.erase(it);
            return false;
        }
    }
    return registry->LookupGroup(id) != nullptr;
}

// Expects one call for each change of a latch, since it counts calls and not groups. A surplus
// release stops at 0 instead of wrapping to a huge count.
void MurreNoteApplyQuarantineLatchChange(bool latched) {
    if (latched) {
        g_quarantine_latches.fetch_add(1);
        return;
    }
    std::uint64_t cur = g_quarantine_latches.load();
    while (cur > 0 && !g_quarantine_latches.compare_exchange_weak(cur, cur - 1)) {
    }
}
std::uint64_t MurreApplyQuarantineLatchesInProcess() {
    return g_quarantine_latches.load(std::memory_order_acquire);
}

void MurreSetMalformedCommittedEntriesForTesting(std::uint64_t count) {
    g_malformed_entries.store(count);
}
bool MurreTakeMalformedCommittedEntryForTesting() {
    return TakeOneCounted(g_malformed_entries);
}
// Returns the previous count, so a test can put it back afterwards.
std::uint64_t MurreSetDynamicFenceStopsForTesting(std::uint64_t count) {
    return g_dynamic_fence_stops.exchange(count);
}
bool MurreConsumeDynamicFenceStopForTesting() {
    return TakeOneCounted(g_dynamic_fence_stops);
}

const char* MurreMultiRaftGroupStateName(MurreMultiRaftGroupState state) {
    switch (state) {
        case MurreMultiRaftGroupState::stopped:
            return "stopped";
        case MurreMultiRaftGroupState::running:
            return "running";
    }
    // Reached for a value that has no case above, such as a number cast to the enum.
    return "unknown";
}

}  // namespace duckdb
