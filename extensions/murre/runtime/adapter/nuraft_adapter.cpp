/*
 * Runs one Raft group on a NuRaft server, from building its stores to tearing them down, and
 * answers questions about leadership, progress, leases, snapshots and membership. Start and Stop
 * replace the members under mutex_; other calls either copy the pointers they need under that lock
 * and work after releasing it, or read shared atomics without the lock. The lock-free side rests
 * on server_publication_, where a raw server pointer, a generation number and a reader count let
 * Stop withdraw the server and wait for its readers. Callbacks given to NuRaft and the transport
 * hold the shared state objects rather than the adapter. Proposals and membership changes are
 * passed on with a small context of copied pointers.
 */
#include "extensions/murre/runtime/adapter/nuraft_adapter.hpp"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "common/thread_pool.hpp"
#include "extensions/murre/raft/types/local_rpc.hpp"
#include "extensions/murre/runtime/adapter/membership.hpp"
#include "extensions/murre/runtime/adapter/propose.hpp"
#include "extensions/murre/runtime/adapter/recovery.hpp"
#include "extensions/murre/runtime/lease_clock.hpp"
#include "extensions/murre/runtime/lifecycle_publication.hpp"

namespace duckdb {

namespace {

// NuRaft server ids are 32-bit signed integers, so an id above this bound would not survive the
// cast that TransferLeadershipTo makes.
constexpr std::uint64_t kMaxRaftId = 2147483647ULL;

// Every refusal in TryServeLeaderLeaseRead returns this one result, so a caller can tell refused
// (2) from served (1) but not which check failed.
MurreReadServeResult LeaseRefusal() {
    MurreReadServeResult r;
    r.disposition = 2;
    r.lease_served = false;
    r.label = "leader-lease-unavailable";
    return r;
}

// Adapts a loader that returns a string to one that fills an output and reports success. An unset
// function gives an unset loader, and an empty string is reported as false, meaning nothing was
// loaded.
MurreStateLoadFn LoaderOf(const std::function<std::string()>& fn) {
    if (!fn) return {};
    return [fn](std::string& out) {
        out = fn();
        return !out.empty();
    };
}

// The group's own flushing thread: its log is made durable there, outside the server lock, so
// that appends, replication and answers go on while a group commit runs.
class MurreDurabilityExecutor final : public nuraft::task_executor {
   public:
    // One worker thread, so a group has a single flushing thread and a slow flush delays only this
    // group's later ones.
    MurreDurabilityExecutor() : pool_(1) {}
    void post(std::function<void()> task) override { pool_.submit(std::move(task)); }

   private:
    qm::ThreadPool pool_;
};

// Reports -1 when the server still names itself as leader but no longer holds the role, for
// instance just after stepping down. Without this, server 3 would answer 3 while refusing to act
// as leader.
std::int64_t LeaderIdOf(const nuraft::raft_server& s) {
    const std::int32_t leader = s.get_leader();
    if (leader == s.get_id() && !s.is_leader()) return -1;
    return s.get_leader();
}

}  // namespace

// Fixes the NuRaft settings for a group; only the snapshot distance and the append batch size come
// from the configuration.
nuraft::raft_params MurreBuildNuRaftParams(const MurreMultiRaftGroupConfig& config) {
    nuraft::raft_params p;
    // The shortest election timeout spans four heartbeats (200 ms against 50 ms), so one lost
    // heartbeat does not start an election. Raising the heartbeat interval without raising these
    // bounds narrows that margin.
    p.election_timeout_upper_bound_ms = 400;
    p.election_timeout_lower_bound_ms = 200;
    p.heartbeat_interval_ms = 50;
    p.rpc_failure_backoff_ms = 50;
    p.log_sync_batch_size = 1000;
    p.log_sync_stop_gap = 99999;
    // The target field is a signed 32-bit integer, so a larger configured distance is cut to its
    // maximum instead of turning negative. Zero passes through and turns automatic snapshots off.
    p.snapshot_distance = static_cast<std::int32_t>(std::min<std::uint64_t>(config.snapshot_distance, 2147483647ULL));
    p.snapshot_block_size = 1048576;
    p.snapshot_sync_ctx_timeout_ms = 0;
    p.randomized_snapshot_creation = false;
    // A configured 0 becomes 1, so an append can carry an entry, and 5000 becomes 1024.
    p.max_append_size = static_cast<std::int32_t>(std::clamp<std::uint64_t>(config.max_batch_size, 1, 1024));
    p.max_appends_in_flight = 8;
    // No entries are held back behind a snapshot, so compaction may remove the whole covered
    // prefix. After that the snapshot is the only source for it, which is why Start compares the
    // log's first index with the recovered state.
    p.reserved_log_items = 0;
    p.client_req_timeout_ms = 3000;
    p.fresh_log_gap = 200;
    p.stale_log_gap = 2000;
    p.custom_commit_quorum_size = 0;
    p.custom_election_quorum_size = 0;
    p.leadership_expiry_ms = 0;
    p.leadership_transfer_min_wait_time_ms = 0;
    p.allow_temporary_zero_priority_leader = true;
    // A follower does not pass client entries on to the leader, so proposals have to reach the
    // leader's own adapter.
    p.auto_forwarding = false;
    p.auto_forwarding_max_connections = 10;
    p.auto_forwarding_req_timeout_ms = 0;
    p.use_bg_thread_for_urgent_commit = true;
    p.exclude_snp_receiver_from_quorum = false;
    p.auto_adjust_quorum_for_small_cluster = false;
    p.locking_method = nuraft::raft_params::dual_mutex;
    // Appending returns before the entries commit and the outcome arrives later through the result
    // object, which lets BeginPropose hand back a pending result.
    p.return_method = nuraft::raft_params::async_handler;
    p.grace_period_of_lagging_state_machine = 0;
    p.use_new_joiner_type = false;
    p.use_bg_thread_for_snapshot_io = false;
    p.use_full_consensus_among_healthy_members = false;
    p.parallel_log_appending = false;
    p.max_log_gap_in_stream = 0;
    p.max_bytes_in_flight_in_stream = 0;
    return p;
}

// These objects are created once and reused over every Start and Stop. Hooks and callbacks hold
// their own references to them, so a late callback still finds valid memory after the adapter is
// gone.
MurreNuRaftConsensusAdapter::MurreNuRaftConsensusAdapter()
    : apply_quarantined_(std::make_shared<std::atomic<bool>>(false)),
      committed_peers_(std::make_shared<MurreCommittedPeersPublication>()),
      server_publication_(std::make_shared<MurreConsensusServerPublication>()),
      lease_issuer_(std::make_shared<MurreFollowerReadLeaseIssuerState>()),
      applied_index_(std::make_shared<std::atomic<std::uint64_t>>(0)),
      running_(std::make_shared<std::atomic<bool>>(false)) {}

// Stop can throw, and an exception leaving a destructor would end the process, so it is swallowed.
// The latch is cleared either way.
MurreNuRaftConsensusAdapter::~MurreNuRaftConsensusAdapter() {
    try {
        Stop();
    } catch (...) {
    }
    MurreExchangeApplyQuarantineLatch(*apply_quarantined_, false);
}

std::shared_ptr<MurreMultiRaftConsensusAdapter> MurreCreateNuRaftConsensusAdapter() {
    return std::make_shared<MurreNuRaftConsensusAdapter>();
}

// Start hands the publication to the state machine and to the persistence failure hook, so bind it
// before Start; a later binding takes effect at the next Start. lifecycle_ does not own the
// object, so its owner must keep it alive.
void MurreNuRaftConsensusAdapter::BindLifecyclePublication(std::shared_ptr<MurreMultiRaftLifecyclePublication> p) {
    std::lock_guard lock(mutex_);
    lifecycle_ = p;
}

// Makes the group invisible to lock-free readers; the caller holds mutex_. running_ falls first
// because the published index readers test it before and after their load. The generation step
// disowns lease records from the previous run: Stop takes 5 to 6, and the next Start takes it to 7
// here and to 8 when it publishes, so a record stamped 5 cannot match.
void MurreNuRaftConsensusAdapter::WithdrawPublicationLocked() {
    running_->store(false, std::memory_order_release);
    applied_index_->store(0, std::memory_order_release);
    server_publication_->published_server.store(0, std::memory_order_release);
    server_publication_->server_generation.fetch_add(1, std::memory_order_acq_rel);
    server_publication_->InvalidateLease();
}

// Builds the lease callbacks for the transport's clients. They hold the issuer and the publication
// objects, not the adapter or the server, so they can be made before the server exists. Start sets
// local_raft_id_ first, since the grant context takes it.
MurreFollowerReadLeaseHooks MurreNuRaftConsensusAdapter::BuildLeaseHooks() {
    MurreLeaseGrantContext grant_context{lease_issuer_, server_publication_, committed_peers_, running_,
                                         local_raft_id_};
    auto issuer = lease_issuer_;
    MurreFollowerReadLeaseHooks hooks;
    hooks.lease_demand_factory = [issuer](std::uint64_t id) { return issuer->DemandCell(id); };
    hooks.revocation_pending_factory = [issuer](std::uint64_t id) { return issuer->RevocationCell(id); };
    hooks.grant_provider = [grant_context](std::uint64_t id) { return MurreGrantFollowerReadLease(grant_context, id); };
    hooks.revocation_provider = [issuer](std::uint64_t id, bool advances) {
        return issuer->RevocationFor(id, advances);
    };
    hooks.revocation_ack_handler = [issuer](std::uint64_t id, const MurreFollowerReadLeaseRevocationAck& ack) {
        issuer->AcknowledgeRevocation(id, ack);
    };
    hooks.responder_stamp = [issuer](std::uint64_t id, std::uint64_t stamp) { issuer->NoteResponderStamp(id, stamp); };
    // Lets the sender tell an append that changes what a follower's readers can see from one that
    // does not, so revocation can depend on it.
    hooks.append_advances = [](const nuraft::req_msg& append) {
        return MurreNuRaftAppendAdvancesFollowerVisibleData(append);
    };
    return hooks;
}

// Builds the group in dependency order: log store, state manager, state machine, recovery,
// transport, server, and publication last. The whole sequence runs under mutex_, so calls that
// need the lock wait until the group is complete.
void MurreNuRaftConsensusAdapter::Start(const MurreMultiRaftGroupConfig& config) {
    std::lock_guard lock(mutex_);
    // A second Start on a running adapter does nothing, and its configuration is ignored until
    // Stop has run.
    if (server_) return;
    WithdrawPublicationLocked();
    server_publication_->server.store(nullptr);
    if (!config.log_engine) throw std::runtime_error("NuRaft consensus adapter requires a log engine");
    if (!config.apply_target) throw std::runtime_error("NuRaft consensus adapter requires an apply target");
    group_id_ = config.raft_group_id;
    shard_id_ = config.catalog_group;
    local_raft_id_ = config.local_raft_id;
    // A quarantine belongs to one run, so both the latch and the record of an issued yield are
    // reset before the state machine receives the latch.
    MurreExchangeApplyQuarantineLatch(*apply_quarantined_, false);
    quarantine_yield_issued_.store(false);
    // Peers from an earlier run are dropped before anything can fail, so CommittedPeers answers
    // empty until the durable configuration has been read.
    committed_peers_->peer_index.store(nullptr);
    committed_peers_->config_log_index.store(0);
    const std::vector<MurreMultiRaftPeer> peers = MurreResolveGroupPeers(config);
    log_store_ = std::make_shared<MurreMultiRaftGroupLogStore>(group_id_, config.log_engine);
    state_manager_ = std::make_shared<MurreMultiRaftStateManager>(
        static_cast<std::int32_t>(config.local_raft_id), group_id_, peers, log_store_, LoaderOf(config.load_config),
        config.persist_config, LoaderOf(config.load_state), config.persist_state);
    // The committed peers come from what the state manager loads, not straight from the caller's
    // peer list, so membership changes made durable earlier survive a restart.
    auto c = state_manager_->load_config();
    if (!c) throw std::runtime_error("multi-raft state manager returned no durable cluster config");
    PublishCommittedPeers(c);
    state_machine_ = std::make_shared<MurreMultiRaftStateMachine>(
        group_id_, shard_id_, config.apply_target, log_store_, config.log_engine, apply_quarantined_,
        config.snapshot_executor, applied_index_, lifecycle_.lock());
    // Recovery must finish before the server is built, because the server takes its starting
    // commit index from the state machine. For the check that follows: with a recovered index of
    // 100, a log starting at 101 continues without a gap, while one starting at 102 lacks entry
    // 101 and is refused.
    MurreRecoverGroupAtStart(config, *state_machine_, *state_manager_);
    // A durable log that begins past the recovered state can never be applied from: the snapshot
    // that covered its prefix was not kept. Started, the group would apply nothing, silently.
    if (const std::uint64_t start = log_store_->start_index(), recovered = state_machine_->last_commit_index();
        start > recovered + 1)
        throw std::runtime_error("multi-raft group " + group_id_ + " log starts at index " + std::to_string(start) +
                                 " but its recovered state ends at index " + std::to_string(recovered) +
                                 ": the snapshot that covered the compacted entries was not kept");
    {
        // Held weakly so the hook does not keep the manager alive after Stop has released it. A
        // manager that is already gone counts as a failure, since the configuration could not have
        // been saved.
        std::weak_ptr<MurreMultiRaftStateManager> weak_manager = state_manager_;
        state_machine_->SetClusterConfigHook([weak_manager](const nuraft::ptr<nuraft::cluster_config>& conf) {
            auto manager = weak_manager.lock();
            if (!manager) throw std::runtime_error("multi-raft snapshot config persistence failed");
            try {
                // Whether the save succeeded is decided by FailureCode() below, so the caller gets
                // the same error text whatever kind of exception was raised here.
                manager->save_config(*conf);
            } catch (...) {
            }
            if (manager->FailureCode() != 0) throw std::runtime_error("multi-raft snapshot config persistence failed");
        });
        if (config.snapshot_persistence) state_machine_->SetSnapshotPersistenceHook(config.snapshot_persistence);
    }
    scheduler_ = std::make_shared<MurreMultiRaftTaskScheduler>();
    // The issuer outlives a run while the scheduler does not, so it must be given the new
    // scheduler on each Start.
    lease_issuer_->scheduler = scheduler_;
    logger_ = std::make_shared<MurreMultiRaftNoopLogger>();
    logger_->set_level(1);
    // A missing transport, or one of another type, gives null here; the group then falls back to
    // the local listener and client factory further down.
    transport_ = std::dynamic_pointer_cast<MurreMultiRaftTransport>(config.transport);
    if (transport_) {
        listener_ = transport_->GetListener(group_id_);
        client_factory_ = transport_->CreateClientFactory(group_id_, BuildLeaseHooks());
    }
    {
        auto peers_pub = committed_peers_;
        auto publication = server_publication_;
        auto issuer = lease_issuer_;
        std::weak_ptr<MurreMultiRaftTransport> weak_transport = transport_;
        const std::string group = group_id_;
        // Called for later membership changes. It takes no adapter lock and works on captured
        // objects only, so it can run on a NuRaft thread while another thread holds mutex_.
        state_manager_->SetMembershipObserver(
            [peers_pub, publication, issuer, weak_transport, group](const nuraft::ptr<nuraft::cluster_config>& conf) {
                try {
                    // The index is built first because this step can throw, and nothing has been
                    // changed at that point.
                    auto index = MurreBuildCommittedPeerIndex(MurrePeersFromClusterConfig(*conf), conf->get_log_idx());
                    // The cached lease goes before the new peers appear, because a lease record is
                    // tied to the configuration index it was proven under. Publishing first would
                    // leave a moment where new peers stand beside an old proof.
                    publication->InvalidateLease();
                    peers_pub->peer_index.store(index);
                    peers_pub->config_log_index.store(index->membership_config_index);
                    issuer->Prune(index.get());
                    if (auto t = weak_transport.lock()) t->SetGroupPeers(group, index->peers);
                } catch (...) {
                    // With no peer index, CommittedPeers reports none rather than a membership
                    // that may be out of date. The error is rethrown so the state manager learns
                    // of it.
                    peers_pub->peer_index.store(nullptr);
                    publication->InvalidateLease();
                    throw;
                }
            });
        std::weak_ptr<MurreMultiRaftLifecyclePublication> weak_lifecycle = lifecycle_;
        auto running = running_;
        std::weak_ptr<MurreMultiRaftTaskScheduler> weak_scheduler = scheduler_;
        // Takes the group out of service when its state cannot be persisted, because a node that
        // forgets a vote or a term can break Raft's guarantees. It repeats most of
        // WithdrawPublicationLocked without mutex_, as the failure may arise on a thread that must
        // not wait for that lock.
        state_manager_->SetPersistenceFailureHook(
            [weak_lifecycle, peers_pub, running, publication, weak_transport, weak_scheduler, group] {
                // The stopped state is announced before the rest is withdrawn. A lifecycle that is
                // already closed is left as it is, so a late failure cannot turn closed back into
                // stopped.
                if (auto lifecycle = weak_lifecycle.lock()) {
                    std::lock_guard lifecycle_lock(lifecycle->Mutex());
                    if (!lifecycle->IsClosedLocked())
                        lifecycle->PublishLocked(MurreMultiRaftPublishedLifecycleState::stopped);
                }
                peers_pub->peer_index.store(nullptr);
                peers_pub->config_log_index.store(0);
                running->store(false, std::memory_order_release);
                publication->published_server.store(0, std::memory_order_release);
                publication->server_generation.fetch_add(1);
                publication->InvalidateLease();
                // Drops only the published reference. The adapter's server_ still owns the server
                // until Stop, so it is not destroyed underneath the callback that is running.
                publication->server.store(nullptr);
                // The listener's stop waits for requests in flight; one of them may be the caller.
                if (auto s = weak_scheduler.lock()) {
                    try {
                        s->Stop();
                    } catch (...) {
                    }
                }
                if (auto t = weak_transport.lock()) t->FailStopGroup(group);
            });
        // The observer covers later changes only, so the transport gets the initial peers here.
        // The index cannot be null, as PublishCommittedPeers has stored one above.
        if (transport_) transport_->SetGroupPeers(group_id_, committed_peers_->peer_index.load()->peers);
    }
    if (!listener_) listener_ = std::make_shared<MurreMultiRaftLocalListener>();
    if (!client_factory_) client_factory_ = std::make_shared<MurreMultiRaftLocalClientFactory>();
    const nuraft::raft_params params = MurreBuildNuRaftParams(config);
    // Uses the same cap as the NuRaft parameter so both distances agree. With 0 the state machine
    // keeps its own default.
    if (config.snapshot_distance != 0)
        state_machine_->SnapshotState()->retry_distance.store(
            std::min<std::uint64_t>(config.snapshot_distance, 2147483647ULL), std::memory_order_release);
    auto ctx = std::make_shared<nuraft::context>(state_manager_, state_machine_, listener_, logger_, client_factory_,
                                                 scheduler_, params);
    ctx->durability_executor_ = std::make_shared<MurreDurabilityExecutor>();
    {
        auto publication = server_publication_;
        auto issuer = lease_issuer_;
        // A new leader may not reuse a proof from an earlier term, so the cache is cleared. The
        // grace period is there because followers may still hold read leases granted by the
        // previous leader, which this one knows nothing about.
        ctx->set_cb_func([publication, issuer](nuraft::cb_func::Type type, nuraft::cb_func::Param*) {
            if (type != nuraft::cb_func::BecomeLeader) return nuraft::cb_func::Ok;
            publication->InvalidateLease();
            issuer->BeginLeaderTermGrace();
            return nuraft::cb_func::Ok;
        });
    }
    nuraft::init_options options;
    options.skip_initial_election_timeout = false;
    // Starting is left to the explicit call below, so no election timer runs before server_ holds
    // the finished object.
    options.start_server_in_constructor = false;
    options.test_mode_flag = true;
    server_ = std::make_shared<nuraft::raft_server>(ctx, options);
    server_->start_server(false);
    // The owning pointer is stored before the raw one, because a lease refresh accepts the server
    // only if both name the same object.
    server_publication_->server.store(server_);
    {
        nuraft::ptr<nuraft::msg_handler> handler = server_;
        listener_->listen(handler);
    }
    if (transport_) transport_->Listen(group_id_, server_);
    // Publication order matters: the lease is cleared and the generation advanced before the raw
    // pointer is released, so a reader that sees this pointer also sees the new generation.
    // running_ comes last and opens the index readers and the lease path.
    server_publication_->InvalidateLease();
    server_publication_->server_generation.fetch_add(1, std::memory_order_acq_rel);
    server_publication_->published_server.store(reinterpret_cast<std::uintptr_t>(server_.get()),
                                                std::memory_order_release);
    started_ = true;
    running_->store(true, std::memory_order_release);
}

// Used by Start for the first configuration; later ones go through the membership observer. The
// issuer's entries are pruned to the new membership before the index becomes visible.
void MurreNuRaftConsensusAdapter::PublishCommittedPeers(const nuraft::ptr<nuraft::cluster_config>& config) {
    auto index = MurreBuildCommittedPeerIndex(MurrePeersFromClusterConfig(*config), config->get_log_idx());
    lease_issuer_->Prune(index.get());
    committed_peers_->peer_index.store(index);
    committed_peers_->config_log_index.store(index->membership_config_index);
}

// Detaches everything under mutex_, then shuts down without it, since the teardown waits for work
// that may itself need the lock. A second or concurrent Stop finds null pointers and skips those
// steps.
void MurreNuRaftConsensusAdapter::Stop() {
    std::shared_ptr<nuraft::raft_server> server;
    std::shared_ptr<MurreMultiRaftStateMachine> state_machine;
    std::shared_ptr<nuraft::rpc_listener> listener;
    std::shared_ptr<MurreMultiRaftTaskScheduler> scheduler;
    std::shared_ptr<MurreMultiRaftTransport> transport;
    std::string group;
    {
        std::lock_guard lock(mutex_);
        WithdrawPublicationLocked();
        while (server_publication_->readers.load(std::memory_order_acquire) != 0) std::this_thread::yield();
        // Reached only once the reader count is zero. Readers count themselves in before loading
        // the raw pointer, so after the withdrawal above a newcomer gets 0, and those that already
        // had the pointer have finished with it.
        server_publication_->server.store(nullptr);
        server = std::move(server_);
        state_machine = std::move(state_machine_);
        listener = std::move(listener_);
        scheduler = std::move(scheduler_);
        transport = std::move(transport_);
        group = group_id_;
        client_factory_.reset();
        state_manager_.reset();
        log_store_.reset();
        logger_.reset();
        started_ = false;
    }
    // New traffic and new snapshots are refused first, then the server shuts down, and only then
    // are outstanding completions awaited. Waiting earlier would let the running server keep
    // adding work.
    if (transport) transport->CloseGroup(group);
    if (state_machine) state_machine->StopSnapshots();
    if (server) server->shutdown();
    if (transport) transport->WaitForGroupCompletions(group);
    if (state_machine) state_machine->WaitForSnapshotCompletions();
    if (scheduler) {
        // The scheduler goes after the server and the transport completions, since those can still
        // rely on its timers; joining it makes sure no timer task runs past this point.
        scheduler->Stop();
        scheduler->Join();
    }
    if (listener) listener->shutdown();
    // The server's own executors must not drop its last reference: its destructor joins them.
    // Tasks still running hold it for a moment; it goes here once they let go.
    if (server) {
        // Waits about five seconds at most (5000 rounds of 1 ms), then gives up its reference
        // whether or not others remain.
        for (int i = 0; i < 5000 && server.use_count() > 1; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        server.reset();
    }
}

// Returns true when there is nothing to wait for, which includes a group that was never started:
// the cast of a null listener yields null.
bool MurreNuRaftConsensusAdapter::TryStopListenerIfIdle() {
    nuraft::ptr<nuraft::rpc_listener> listener;
    {
        std::lock_guard lock(mutex_);
        listener = listener_;
    }
    // Only the transport's group listeners count the requests they run; a local one is always idle.
    if (auto* counted = dynamic_cast<MurreIdleStoppableListener*>(listener.get())) return counted->TryStopIfIdle();
    return true;
}

bool MurreNuRaftConsensusAdapter::IsRunning() {
    std::lock_guard lock(mutex_);
    // started_ alone is not enough, because a persistence failure takes the group out of service
    // without clearing it; the failure code shows that case.
    return started_ && server_ && state_manager_ && state_manager_->FailureCode() == 0;
}

// The pointers are copied under mutex_ and used after it is released, so a concurrent Stop cannot
// destroy the server during the call. Such copies are what Stop waits for through use_count(). The
// other calls that copy members follow the same pattern.
bool MurreNuRaftConsensusAdapter::IsLeader() {
    std::shared_ptr<nuraft::raft_server> server;
    std::shared_ptr<MurreMultiRaftStateManager> manager;
    {
        std::lock_guard lock(mutex_);
        server = server_;
        manager = state_manager_;
    }
    if ((manager && manager->FailureCode() != 0) || !server) return false;
    return MurreServerLeads(*server);
}

std::int64_t MurreNuRaftConsensusAdapter::LeaderId() {
    std::shared_ptr<nuraft::raft_server> server;
    std::shared_ptr<MurreMultiRaftStateManager> manager;
    {
        std::lock_guard lock(mutex_);
        server = server_;
        manager = state_manager_;
    }
    if ((manager && manager->FailureCode() != 0) || !server) return -1;
    return LeaderIdOf(*server);
}

// Answers without mutex_, so it does not block while Start or Stop holds the lock. The price is a
// raw pointer, valid only between the two changes of the reader count; returning early between
// them would leave Stop spinning forever.
std::int64_t MurreNuRaftConsensusAdapter::PublishedLeaderId() {
    auto& pub = *server_publication_;
    pub.readers.fetch_add(1, std::memory_order_acq_rel);
    std::int64_t id = -1;
    const std::uintptr_t s = pub.published_server.load(std::memory_order_acquire);
    if (s) {
        // The pause falls between loading the pointer and using it, which stretches the window in
        // which Stop has to wait for this reader.
        if (const std::uint64_t pause = reader_pause_micros_.load(std::memory_order_relaxed))
            std::this_thread::sleep_for(std::chrono::microseconds(pause));
        id = LeaderIdOf(*reinterpret_cast<const nuraft::raft_server*>(s));
    }
    pub.readers.fetch_sub(1, std::memory_order_acq_rel);
    return id;
}

// Checks running_ again after reading, so an index fetched while the group was being withdrawn is
// answered as 0. This version holds an owning pointer and needs no reader count.
std::uint64_t MurreNuRaftConsensusAdapter::PublishedCommitIndex() {
    if (!running_->load(std::memory_order_acquire)) return 0;
    auto server = server_publication_->server.load();
    if (!server) return 0;
    const std::uint64_t idx = server->get_committed_log_idx();
    return running_->load(std::memory_order_acquire) ? idx : 0;
}

// Uses the same double check on the index shared with the state machine; withdrawal lowers
// running_ before it resets that index to 0.
std::uint64_t MurreNuRaftConsensusAdapter::PublishedAppliedIndex() {
    if (!running_->load(std::memory_order_acquire)) return 0;
    const std::uint64_t idx = applied_index_->load(std::memory_order_acquire);
    return running_->load(std::memory_order_acquire) ? idx : 0;
}

// The values are read one after another, so they are not a single consistent snapshot. Peer
// figures are filled in on the leader only, since followers do not track what others have
// replicated.
MurreNuRaftReplicationProgress MurreNuRaftConsensusAdapter::ReplicationProgress() {
    std::shared_ptr<nuraft::raft_server> server;
    std::shared_ptr<MurreMultiRaftStateManager> manager;
    std::shared_ptr<MurreMultiRaftGroupLogStore> log;
    {
        std::lock_guard lock(mutex_);
        server = server_;
        manager = state_manager_;
        log = log_store_;
    }
    MurreNuRaftReplicationProgress p;
    if (!server || (manager && manager->FailureCode() != 0)) return p;
    p.term = server->get_term();
    p.state_machine_commit_index = server->get_sm_commit_idx();
    p.leader_bootstrap_index = server->get_index_at_becoming_leader();
    const std::uint64_t last = server->get_last_log_idx();
    p.last_log_term = server->get_last_log_term();
    if (MurreServerLeads(*server)) {
        const auto infos = server->get_peer_info_all();
        if (infos.empty()) {
            // A leader without peers has nothing to lag behind it, so both bounds equal its own
            // last index.
            p.min_peer_match_index = p.max_peer_match_index = last;
        } else {
            // Starts at the largest value so the first peer replaces it: peers at 90 and 120 give
            // a minimum of 90 and a maximum of 120. The response age keeps the slowest peer.
            p.min_peer_match_index = UINT64_MAX;
            for (const auto& i : infos) {
                p.min_peer_match_index = std::min(p.min_peer_match_index, i.last_log_idx_);
                p.max_peer_match_index = std::max(p.max_peer_match_index, i.last_log_idx_);
                p.max_peer_response_age_micros = std::max(p.max_peer_response_age_micros, i.last_succ_resp_us_);
            }
        }
    }
    return p;
}

// Computes a fresh proof on each call and neither reads nor fills the lease cache that
// TryServeLeaderLeaseRead uses.
MurreGroupLease MurreNuRaftConsensusAdapter::ReadLeaseProof() {
    std::shared_ptr<nuraft::raft_server> server;
    std::shared_ptr<MurreMultiRaftStateManager> manager;
    {
        std::lock_guard lock(mutex_);
        server = server_;
        manager = state_manager_;
    }
    if (!server || (manager && manager->FailureCode() != 0)) return {};
    const auto proof = MurreComputeLeaderLeaseProof(server);
    return {proof.leader, proof.follower, proof.term, proof.quorum_fresh, 0};
}

// Serves a read on the leader without a Raft round trip, resting on a published lease record. A
// valid cached record is used directly; otherwise one thread builds and publishes a new proof. The
// record is then checked once more just before answering, because leadership, membership or time
// may have moved on meanwhile.
MurreReadServeResult MurreNuRaftConsensusAdapter::TryServeLeaderLeaseRead(std::uint64_t min_read_index) {
    if (!running_->load(std::memory_order_acquire) || apply_quarantined_->load(std::memory_order_acquire))
        return LeaseRefusal();
    auto& pub = *server_publication_;
    auto& issuer = *lease_issuer_;
    MurreLeaderLeaseRecord record;
    bool have = false;
    if (!issuer.membership_change_active.load(std::memory_order_acquire)) {
        // Counting in comes before loading the pointer, so Stop either sees this reader and waits,
        // or has already cleared the pointer.
        pub.readers.fetch_add(1, std::memory_order_acq_rel);
        const std::uintptr_t s = pub.published_server.load(std::memory_order_acquire);
        const std::uint64_t n = pub.server_generation.load(std::memory_order_acquire);
        const auto* server = reinterpret_cast<const nuraft::raft_server*>(s);
        if (s) {
            have = MurreReadPublishedLeaderLease(pub, n, *committed_peers_, server, record);
            if (have) {
                issuer.proof_cache_hit_count.fetch_add(1, std::memory_order_relaxed);
            } else {
                // One thread at a time rebuilds the proof. Those that queued here look at the
                // cache again first, so a burst of readers after an expiry normally costs one
                // build.
                std::lock_guard refresh(issuer.refresh_mutex);
                have = MurreReadPublishedLeaderLease(pub, n, *committed_peers_, server, record);
                if (have) {
                    issuer.proof_cache_hit_count.fetch_add(1, std::memory_order_relaxed);
                } else {
                    const std::uint64_t config = committed_peers_->config_log_index.load(std::memory_order_acquire);
                    auto shared = pub.server.load();
                    // Confirms that the server and generation loaded earlier are still current and
                    // that no membership change has begun, so the proof is not built for a
                    // withdrawn server. A configuration index of 0 means no committed membership
                    // is published.
                    if (config != 0 && !issuer.membership_change_active.load(std::memory_order_acquire) &&
                        pub.published_server.load(std::memory_order_acquire) == s &&
                        pub.server_generation.load(std::memory_order_acquire) == n && shared &&
                        reinterpret_cast<std::uintptr_t>(shared.get()) == s) {
                        const auto proof = MurreComputeLeaderLeaseProof(shared);
                        issuer.proof_build_count.fetch_add(1, std::memory_order_relaxed);
                        // The commit index must be known, the proof unexpired after the time spent
                        // building it, and the configuration the same as before the build. A
                        // change in between would stamp the proof with the wrong membership.
                        if (proof.leader && proof.quorum_fresh && proof.commit_index != 0 &&
                            MurreRaftCoreSteadyMicros() < proof.expiry &&
                            committed_peers_->config_log_index.load(std::memory_order_acquire) == config) {
                            MurreLeaderLeaseRecord fresh{n, proof.term, proof.commit_index, config, proof.expiry};
                            // Publishing can be turned down if the server or generation has moved.
                            // On success the record is read back, so the fresh path passes the
                            // same validation as a cache hit.
                            if (MurrePublishLeaderLease(pub, fresh, s, n))
                                have = MurreReadPublishedLeaderLease(pub, n, *committed_peers_, server, record);
                        }
                    }
                }
            }
        }
        // Every path from the count above reaches this line; what follows uses atomics and the
        // copied record, not the raw server pointer.
        pub.readers.fetch_sub(1, std::memory_order_acq_rel);
    }
    if (!have) return LeaseRefusal();
    const std::uint64_t applied = applied_index_->load(std::memory_order_acquire);
    if (!running_->load(std::memory_order_acquire)) return LeaseRefusal();
    // The read must cover everything known to be committed. With a commit index of 100 and no
    // minimum, an applied index of 90 is refused and 100 is served at 100; a minimum of 120 lifts
    // the reported index to 120.
    const std::uint64_t read_index = std::max(min_read_index, applied);
    if (read_index < record.commit_index) return LeaseRefusal();
    MurreLeaderLeaseRecord again;
    // Last check before answering: the cache must still hold the identical record, unexpired and
    // from the current generation. An invalidation by a transfer, a new term or a membership
    // change during this call therefore ends in a refusal.
    if (!MurreReadLeaderLeaseRecord(pub, again) || !(again == record) || MurreRaftCoreSteadyMicros() >= record.expiry ||
        record.generation != pub.server_generation.load(std::memory_order_acquire))
        return LeaseRefusal();
    MurreReadServeResult r;
    r.disposition = 1;
    r.lease_served = true;
    r.read_index = read_index;
    r.term = record.term;
    r.generation = record.generation;
    r.membership_config_index = record.membership_config_index;
    r.committed_index = record.commit_index;
    r.expiry_steady_micros = record.expiry;
    r.label = "valid-published-leader-lease";
    return r;
}

// Records that a follower wants read leases for a while longer. Id 0 is ignored, and no demand is
// noted while a membership change or a leadership transfer is under way.
void MurreNuRaftConsensusAdapter::NoteFollowerReadLeaseRequest(std::uint64_t follower_raft_id) {
    if (follower_raft_id == 0) return;
    auto cell = lease_issuer_->DemandCell(follower_raft_id);
    if (!cell || lease_issuer_->membership_change_active.load(std::memory_order_acquire)) return;
    const std::uint64_t until = MurreFollowerReadLeaseSteadyMicros() + MURRE_LEASE_DEMAND_MICROS;
    std::uint64_t cur = cell->load(std::memory_order_acquire);
    // Moves the deadline forward only. If it stands at 900 and this call wants 1000, it becomes
    // 1000; if another thread has set 1100, the failed exchange reloads cur and the loop ends.
    while (cur < until && !cell->compare_exchange_weak(cur, until, std::memory_order_acq_rel)) {
    }
}

// Index 0 names no log entry, so it is answered with false without consulting the issuer.
bool MurreNuRaftConsensusAdapter::FenceFollowerReadLeases(std::uint64_t index) {
    if (index == 0) return false;
    return lease_issuer_->WaitForWriteFence(index, false);
}

bool MurreNuRaftConsensusAdapter::ArmFollowerReadLeaseSafeWindowForTesting(std::uint64_t raft_id, std::uint64_t index,
                                                                           std::uint64_t micros) {
    return lease_issuer_->ArmSafeWindow(raft_id, index, micros);
}

MurreFollowerReadLeaseIssuerStatus MurreNuRaftConsensusAdapter::FollowerReadLeaseIssuerStatus() {
    return lease_issuer_->Status();
}

std::uint64_t MurreNuRaftConsensusAdapter::StateMachineAppliedCount() {
    std::shared_ptr<MurreMultiRaftStateMachine> sm;
    {
        std::lock_guard lock(mutex_);
        sm = state_machine_;
    }
    return sm ? sm->AppliedCount() : 0;
}

std::uint64_t MurreNuRaftConsensusAdapter::StateMachineAppliedDigest() {
    std::shared_ptr<MurreMultiRaftStateMachine> sm;
    {
        std::lock_guard lock(mutex_);
        sm = state_machine_;
    }
    return sm ? sm->AppliedDigest() : 0;
}

std::uint64_t MurreNuRaftConsensusAdapter::StateMachineRetainedResults() {
    std::shared_ptr<MurreMultiRaftStateMachine> sm;
    {
        std::lock_guard lock(mutex_);
        sm = state_machine_;
    }
    return sm ? sm->RetainedResults() : 0;
}

// Returns true once the request has been made, not once another server leads. The successor -1
// leaves the choice to NuRaft.
bool MurreNuRaftConsensusAdapter::YieldLeadership() {
    std::shared_ptr<nuraft::raft_server> server;
    {
        std::lock_guard lock(mutex_);
        server = server_;
    }
    if (!server || !MurreServerLeads(*server)) return false;
    server->yield_leadership(false, -1);
    return true;
}

bool MurreNuRaftConsensusAdapter::CanTransferLeadershipTo(std::uint64_t raft_id) {
    std::shared_ptr<nuraft::raft_server> server;
    {
        std::lock_guard lock(mutex_);
        server = server_;
    }
    return MurreFollowerCaughtUpForLease(server, raft_id);
}

// Hands leadership to one named server. False covers an id out of range, this server itself, an
// unknown id, a learner, a follower that has fallen behind, and a refusal by NuRaft.
bool MurreNuRaftConsensusAdapter::TransferLeadershipTo(std::uint64_t raft_id) {
    if (raft_id < 1 || raft_id > kMaxRaftId) return false;
    std::shared_ptr<nuraft::raft_server> server;
    std::shared_ptr<nuraft::raft_server> published;
    {
        std::lock_guard lock(mutex_);
        server = server_;
    }
    if (!server || raft_id == static_cast<std::uint64_t>(server->get_id())) return false;
    // A learner is never a successor.
    std::vector<nuraft::ptr<nuraft::srv_config>> all;
    server->get_srv_config_all(all);
    bool voter = false;
    for (const auto& s : all)
        if (s && static_cast<std::uint64_t>(s->get_id()) == raft_id) voter = !s->is_learner();
    if (!voter || !MurreFollowerCaughtUpForLease(server, raft_id)) return false;
    // From here on no lease read or grant rests on this term's leadership.
    lease_issuer_->membership_change_active.store(true, std::memory_order_seq_cst);
    server_publication_->InvalidateLease();
    bool yielded = false;
    try {
        yielded = server->yield_leadership(false, static_cast<std::int32_t>(raft_id));
    } catch (...) {
        // The flag has to come down on failure too; left set, it would make this leader refuse
        // lease reads from then on.
        lease_issuer_->membership_change_active.store(false, std::memory_order_seq_cst);
        throw;
    }
    lease_issuer_->membership_change_active.store(false, std::memory_order_seq_cst);
    return yielded;
}

// Produces a snapshot covering at least the state applied at the time of the call and returns its
// index, or 0 on failure or after about five seconds. A leader asks the server for it; any other
// node drives its state machine directly.
std::uint64_t MurreNuRaftConsensusAdapter::CreateSnapshotForProbe() {
    std::shared_ptr<nuraft::raft_server> server;
    std::shared_ptr<MurreMultiRaftStateMachine> sm;
    std::shared_ptr<MurreMultiRaftStateManager> manager;
    std::shared_ptr<MurreMultiRaftGroupLogStore> log;
    std::string group;
    {
        std::lock_guard lock(mutex_);
        server = server_;
        sm = state_machine_;
        manager = state_manager_;
        log = log_store_;
        group = group_id_;
    }
    if (!server || !sm) return 0;
    MurreThrowIfNuRaftSystemExit(manager, group);
    const std::uint64_t target = sm->last_commit_index();
    if (MurreServerLeads(*server)) {
        {
            // An error left from an earlier attempt would make the loop below give up at once
            // without trying.
            std::lock_guard flight(sm->SnapshotState()->flight_lock);
            sm->SnapshotState()->last_error.clear();
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        for (;;) {
            MurreThrowIfNuRaftSystemExit(manager, group);
            const std::uint64_t last = server->get_last_snapshot_idx();
            // A snapshot that already reaches the target is enough: with a target of 100, an
            // existing one at 120 is returned without creating another.
            if (last != 0 && last >= target) return last;
            // Asked again on each round, as a request can be turned away while another snapshot is
            // in progress. Once an error is recorded no new attempt is made.
            if (sm->LastSnapshotError().empty()) server->create_snapshot(true);
            if (!sm->LastSnapshotError().empty() || std::chrono::steady_clock::now() >= deadline) return 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    auto conf = manager ? manager->load_config() : nullptr;
    // With nothing applied or no configuration there is nothing valid to describe in a snapshot.
    if (target == 0 || !conf) return 0;
    nuraft::snapshot s(target, log ? log->term_at(target) : 0, conf, 0, nuraft::snapshot::logical_object);
    // Shared with the callback because the export can finish after the wait below has ended; a
    // local variable would be gone by then.
    auto ok = std::make_shared<std::atomic<bool>>(false);
    MurreSnapshotDoneFn done = [ok](bool& success, nuraft::ptr<std::exception>&) { ok->store(success); };
    sm->create_snapshot(s, done);
    // The export may run on the executor: wait for the flight to end.
    for (int i = 0; i < 500 && !ok->load(); ++i) {
        {
            std::lock_guard flight(sm->SnapshotState()->flight_lock);
            // A flight that has ended without success will not set the flag any more, so waiting
            // out the remaining rounds would be pointless.
            if (!sm->SnapshotState()->in_flight) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return ok->load() ? sm->LastSnapshotIndex() : 0;
}

std::uint64_t MurreNuRaftConsensusAdapter::LastSnapshotIndex() {
    std::shared_ptr<nuraft::raft_server> server;
    std::shared_ptr<MurreMultiRaftStateMachine> sm;
    std::shared_ptr<MurreMultiRaftStateManager> manager;
    std::string group;
    {
        std::lock_guard lock(mutex_);
        server = server_;
        sm = state_machine_;
        manager = state_manager_;
        group = group_id_;
    }
    MurreThrowIfNuRaftSystemExit(manager, group);
    const std::uint64_t r = server ? server->get_last_snapshot_idx() : 0;
    // The two can differ: a snapshot that CreateSnapshotForProbe makes on a follower goes straight
    // to the state machine, past the server's own bookkeeping.
    return sm ? std::max(r, sm->LastSnapshotIndex()) : r;
}

// Reads the published index without mutex_. The list is empty before the first Start and after a
// persistence failure has cleared the index.
std::vector<MurreMultiRaftPeer> MurreNuRaftConsensusAdapter::CommittedPeers() {
    auto index = committed_peers_->peer_index.load();
    return index ? index->peers : std::vector<MurreMultiRaftPeer>{};
}

std::shared_ptr<const MurreMultiRaftCommittedPeerIndex> MurreNuRaftConsensusAdapter::CommittedPeerIndex() {
    return committed_peers_->peer_index.load();
}

// Only the context is taken under mutex_. The change itself runs without the lock, so Stop and the
// status calls are not held up by it; the same goes for promotion and removal.
std::string MurreNuRaftConsensusAdapter::AddLearner(const MurreMultiRaftPeer& peer) {
    MurreMembershipContext c;
    {
        std::lock_guard lock(mutex_);
        c = {server_, state_manager_, lease_issuer_, group_id_};
    }
    return MurreAddLearner(c, peer);
}

std::string MurreNuRaftConsensusAdapter::PromoteServer(const std::string& node_id, std::uint64_t raft_id) {
    MurreMembershipContext c;
    {
        std::lock_guard lock(mutex_);
        c = {server_, state_manager_, lease_issuer_, group_id_};
    }
    return MurrePromoteServer(c, node_id, raft_id);
}

std::string MurreNuRaftConsensusAdapter::RemoveServer(const std::string& node_id, std::uint64_t raft_id) {
    MurreMembershipContext c;
    {
        std::lock_guard lock(mutex_);
        c = {server_, state_manager_, lease_issuer_, group_id_};
    }
    return MurreRemoveServer(c, node_id, raft_id);
}

// Returns without waiting for the commit; the context holds its own references, so the proposal
// works on one set of objects even if Stop runs meanwhile.
std::shared_ptr<MurreMultiRaftPendingConsensus> MurreNuRaftConsensusAdapter::BeginPropose(
    const std::vector<MurreMultiRaftProposalInput>& proposals) {
    MurreProposeContext c;
    {
        std::lock_guard lock(mutex_);
        c = {server_, state_machine_, state_manager_, group_id_};
    }
    return MurreBeginNuRaftPropose(c, proposals);
}

// Blocking form of BeginPropose: it waits on the calling thread and throws if no pending result
// came back or if it did not become ready.
std::vector<MurreMultiRaftConsensusResult> MurreNuRaftConsensusAdapter::Propose(
    const std::vector<MurreMultiRaftProposalInput>& proposals) {
    auto pending = BeginPropose(proposals);
    if (!pending) throw std::runtime_error("NuRaft BeginPropose returned null pending result");
    if (!pending->Wait()) throw std::runtime_error("NuRaft pending proposal did not become ready");
    return pending->Results();
}

// Acts on the current scheduler only. Each Start creates a new one, so a pause does not carry over
// a restart, and a call while stopped has no effect.
void MurreNuRaftConsensusAdapter::SetDelayedTasksPaused(bool paused) {
    std::shared_ptr<MurreMultiRaftTaskScheduler> s;
    {
        std::lock_guard lock(mutex_);
        s = scheduler_;
    }
    if (s) s->SetHeartbeatPause(paused);
}

bool MurreNuRaftConsensusAdapter::DelayedTasksPaused() {
    std::shared_ptr<MurreMultiRaftTaskScheduler> s;
    {
        std::lock_guard lock(mutex_);
        s = scheduler_;
    }
    return s && s->HeartbeatPaused();
}

bool MurreNuRaftConsensusAdapter::ApplyQuarantined() {
    return apply_quarantined_->load(std::memory_order_acquire);
}

// Flips the latch shared with the state machine; lease reads are refused as soon as it is set.
// Giving up leadership is a separate step, made by YieldLeadershipIfQuarantined.
void MurreNuRaftConsensusAdapter::SetApplyQuarantined(bool latched) {
    MurreExchangeApplyQuarantineLatch(*apply_quarantined_, latched);
}

// Meant to be called repeatedly: it asks for one yield per quarantine and returns true only for
// the call that made the request. Finding the quarantine lifted rearms it for the next one.
bool MurreNuRaftConsensusAdapter::YieldLeadershipIfQuarantined() {
    if (!apply_quarantined_->load(std::memory_order_acquire)) {
        quarantine_yield_issued_.store(false);
        return false;
    }
    std::shared_ptr<nuraft::raft_server> server;
    {
        std::lock_guard lock(mutex_);
        server = server_;
    }
    if (!server || !MurreServerLeads(*server)) return false;
    std::vector<nuraft::ptr<nuraft::srv_config>> all;
    server->get_srv_config_all(all);
    const auto voters = std::count_if(all.begin(), all.end(), [](const auto& s) { return s && !s->is_learner(); });
    // A lone voter has nobody to hand over to. The count is tested first so that this case does
    // not use up the single attempt; if a second voter joins later, the yield can still happen.
    if (voters < 2 || quarantine_yield_issued_.exchange(true)) return false;
    try {
        server->yield_leadership(false, -1);
    } catch (...) {
        // The attempt failed, so the marker is cleared and a later call may try again.
        quarantine_yield_issued_.store(false);
        return false;
    }
    return true;
}

// The returned pointer counts as a reference, so a caller that keeps it makes Stop wait its full
// five seconds.
nuraft::ptr<nuraft::raft_server> MurreNuRaftConsensusAdapter::ServerForTesting() {
    std::lock_guard lock(mutex_);
    return server_;
}
std::shared_ptr<MurreMultiRaftStateMachine> MurreNuRaftConsensusAdapter::StateMachineForTesting() {
    std::lock_guard lock(mutex_);
    return state_machine_;
}
std::shared_ptr<MurreMultiRaftStateManager> MurreNuRaftConsensusAdapter::StateManagerForTesting() {
    std::lock_guard lock(mutex_);
    return state_manager_;
}
std::shared_ptr<MurreMultiRaftGroupLogStore> MurreNuRaftConsensusAdapter::LogStoreForTesting() {
    std::lock_guard lock(mutex_);
    return log_store_;
}

}  // namespace duckdb
