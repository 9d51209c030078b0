/*
 * Carries Raft requests between the nodes of one process through task queues, with delays, losses
 * and clock offsets that a test can set. MemoryClient hands a request to the network, which runs
 * it on the target node's executor and brings the answer back to the sender's. A node keeps one
 * Group per group id, shared by its listener, its clients and the transport's methods. Lease
 * grants and revocations ride along with appends. Lost, refused and unanswered sends also end in
 * their completion callback, which WaitForGroupCompletions relies on.
 */
#include "extensions/murre/testing/adapter/memory_transport.hpp"

#include <chrono>

#include "extensions/murre/raft/types/msg.hpp"
#include "extensions/murre/runtime/adapter/state_machine.hpp"
#include "extensions/murre/runtime/follower_lease.hpp"
#include "extensions/murre/runtime/lease_clock.hpp"

namespace duckdb {

namespace {
// A lost request or answer is noticed as a timeout.
constexpr std::uint64_t kLossTimeoutMicros = 100000;
}  // namespace

// One node's side of one Raft group. It serves both directions: the handler and sink are used when
// requests arrive, the hooks, cells and epoch when this node sends. Clients and listeners hold it
// by shared pointer, so it can outlive the transport's map entry.
struct MurreMemoryTransport::Group {
    std::string id;
    std::mutex mutex;
    std::condition_variable idle;
    // Null while nothing listens; a request that arrives then gets no response and fails at the
    // sender.
    nuraft::ptr<nuraft::msg_handler> handler;
    MurreFollowerReadLeaseHooks hooks;
    MurreMemoryFollowerLeaseSink sink;
    std::vector<MurreMultiRaftPeer> peers;
    // Per peer raft id: first the lease demand cell, second the pending revocation cell. They come
    // from the hooks' factories, so they are dropped when the hooks are replaced.
    std::map<std::uint64_t, std::pair<MurreFollowerReadLeaseCell, MurreFollowerReadLeaseCell>> peer_cells;
    bool open = true;
    bool fail_stopped = false;
    std::uint64_t epoch = 0;  // raised when the group closes: clients of older epochs are abandoned
    // Sends of this node whose completion callback has not returned yet.
    std::uint64_t outstanding = 0;
    std::uint64_t running = 0;  // requests the group's handler is executing

    void Begin() {
        std::lock_guard lock(mutex);
        ++outstanding;
    }
    // Must be called without the mutex held, since it takes it, and exactly once per Begin: a
    // missing call would leave WaitForGroupCompletions waiting forever.
    void End() {
        std::lock_guard lock(mutex);
        if (--outstanding == 0) idle.notify_all();
    }
};

namespace {

class MemoryListener final : public nuraft::rpc_listener, public MurreIdleStoppableListener {
   public:
    explicit MemoryListener(std::shared_ptr<MurreMemoryTransport::Group> group) : group_(std::move(group)) {}
    void listen(nuraft::ptr<nuraft::msg_handler>& handler) override {
        std::lock_guard lock(group_->mutex);
        group_->handler = handler;
    }
    // Does not wait for requests in progress. Those hold their own reference to the handler and
    // run to their end.
    void stop() override {
        std::lock_guard lock(group_->mutex);
        group_->handler.reset();
    }
    void shutdown() override { stop(); }
    // Arriving requests copy the handler and raise running in one critical section on this mutex.
    // Seeing 0 here therefore means that no request holds the handler through that path, and none
    // can get it after the reset.
    bool TryStopIfIdle() override {
        std::lock_guard lock(group_->mutex);
        if (group_->running != 0) return false;
        group_->handler.reset();
        return true;
    }

   private:
    std::shared_ptr<MurreMemoryTransport::Group> group_;
};

class MemoryClient final : public nuraft::rpc_client {
   public:
    MemoryClient(std::weak_ptr<MurreMemoryTransport> from, std::shared_ptr<MurreMemoryTransport::Group> group,
                 std::string endpoint, std::uint64_t id, std::uint64_t epoch)
        : from_(std::move(from)), group_(std::move(group)), endpoint_(std::move(endpoint)), id_(id), epoch_(epoch) {}

    void send(nuraft::ptr<nuraft::req_msg>& req, nuraft::rpc_handler& when_done, std::uint64_t) override;
    std::uint64_t get_id() const override { return id_; }
    // The epoch comparison matters after a reopen. A client made at epoch 0 stays abandoned once
    // the group was closed, which raises the epoch to 1, even though open is true again.
    bool is_abandoned() const override {
        std::lock_guard lock(group_->mutex);
        return !group_->open || group_->epoch != epoch_;
    }

   private:
    std::weak_ptr<MurreMemoryTransport> from_;
    std::shared_ptr<MurreMemoryTransport::Group> group_;
    std::string endpoint_;
    std::uint64_t id_;
    std::uint64_t epoch_;
};

class MemoryClientFactory final : public nuraft::rpc_client_factory {
   public:
    MemoryClientFactory(std::weak_ptr<MurreMemoryTransport> from, std::shared_ptr<MurreMemoryTransport::Group> group)
        : from_(std::move(from)), group_(std::move(group)) {}
    nuraft::ptr<nuraft::rpc_client> create_client(const std::string& endpoint) override {
        std::uint64_t epoch;
        {
            std::lock_guard lock(group_->mutex);
            epoch = group_->epoch;
        }
        // Ids start at 1 and are unique within this factory only. The epoch was read under the
        // lock just before, so a close that follows abandons the new client.
        return std::make_shared<MemoryClient>(from_, group_, endpoint, next_id_.fetch_add(1) + 1, epoch);
    }

   private:
    std::weak_ptr<MurreMemoryTransport> from_;
    std::shared_ptr<MurreMemoryTransport::Group> group_;
    std::atomic<std::uint64_t> next_id_{0};
};

// State of one send, shared by the closures that carry it from the sender to the target and back.
// The target fills in resp, ack and responder_stamp; a null resp tells the sender that no handler
// answered.
struct Delivery {
    nuraft::ptr<nuraft::req_msg> req;
    nuraft::rpc_handler done;
    MurreFollowerReadLeaseGrant grant{};
    MurreFollowerReadLeaseRevocation revocation{};
    nuraft::ptr<nuraft::resp_msg> resp;
    MurreFollowerReadLeaseRevocationAck ack{};
    std::uint64_t responder_stamp = 0;
    std::uint64_t target_raft_id = 0;
};

// Zero in any of these fields marks a revocation as unusable, so a default or half-filled one is
// never sent on.
bool RevocationComplete(const MurreFollowerReadLeaseRevocation& r) {
    return r.version == 2 && r.generation && r.term && r.membership_config_index;
}

// Besides the non-zero fields, the duration must equal the fixed lease duration exactly; a shorter
// one is rejected as well.
bool GrantComplete(const MurreFollowerReadLeaseGrant& g) {
    return g.version == 2 && g.generation && g.term && g.committed_index && g.issued_at_unix_micros &&
           g.duration_micros == MURRE_FOLLOWER_LEASE_DURATION_MICROS;
}

// The lease material of one append to one peer, built as the HTTP transport builds it.
void BuildLeaseControl(MurreMemoryTransport::Group& group, std::uint64_t peer, const nuraft::req_msg& req,
                       MurreFollowerReadLeaseGrant& grant, MurreFollowerReadLeaseRevocation& revocation) {
    // The cells are created on first use and copied out under the lock. The atomics are then read,
    // and the providers called, without holding the group mutex.
    MurreFollowerReadLeaseCell demand_cell, revocation_cell;
    MurreFollowerReadLeaseHooks& hooks = group.hooks;
    {
        std::lock_guard lock(group.mutex);
        auto& cells = group.peer_cells[peer];
        if (!cells.first && hooks.lease_demand_factory) cells.first = hooks.lease_demand_factory(peer);
        if (!cells.second && hooks.revocation_pending_factory) cells.second = hooks.revocation_pending_factory(peer);
        demand_cell = cells.first;
        revocation_cell = cells.second;
    }
    grant = {};
    revocation = {};
    // The demand is a deadline on the steady clock in microseconds, with 0 for none. Without
    // demand the append carries neither grant nor revocation.
    const std::uint64_t demand = demand_cell ? demand_cell->load(std::memory_order_acquire) : 0;
    if (demand == 0 || !hooks.grant_provider) return;
    const std::uint64_t now = MurreFollowerReadLeaseSteadyMicros();
    const bool advances =
        hooks.append_advances ? hooks.append_advances(req) : MurreNuRaftAppendAdvancesFollowerVisibleData(req);
    // An expired demand is cleared only if it is unchanged. With demand 500 and now 900 the
    // exchange succeeds, and an append that advances nothing leaves without lease material. If the
    // peer's demand was renewed to 1500 meanwhile, the exchange fails, expected becomes 1500, and
    // the grant is still built. An advancing append goes on in either case.
    if (demand < now) {
        std::uint64_t expected = demand;
        const bool swapped = demand_cell->compare_exchange_strong(expected, 0);
        if (!advances && (swapped || expected < now)) return;
    }
    // An append that advances the follower's visible data carries a grant and a revocation
    // together or neither. A grant is dropped when its revocation is incomplete, while a complete
    // revocation still goes out when the grant is not.
    if (advances) {
        grant = hooks.grant_provider(peer);
        if (hooks.revocation_provider) revocation = hooks.revocation_provider(peer, true);
        if (!GrantComplete(grant)) grant = {};
        if (!RevocationComplete(revocation)) {
            grant = {};
            revocation = {};
        }
        return;
    }
    // For an append that advances nothing, a revocation is added only while the peer's cell shows
    // one pending, and the grant does not depend on it.
    if (revocation_cell && revocation_cell->load(std::memory_order_acquire) != 0 && hooks.revocation_provider) {
        revocation = hooks.revocation_provider(peer, false);
        if (!RevocationComplete(revocation)) revocation = {};
    }
    grant = hooks.grant_provider(peer);
    if (!GrantComplete(grant)) grant = {};
}

}  // namespace

// Builds the request's lease material, then chains two closures: receive runs at the target,
// answer back at the sender. All paths lead to fail or to the end of answer, which call the
// completion callback and then End.
void MemoryClient::send(nuraft::ptr<nuraft::req_msg>& req, nuraft::rpc_handler& when_done, std::uint64_t) {
    auto from = from_.lock();
    auto d = std::make_shared<Delivery>();
    d->req = req;
    d->done = when_done;
    d->target_raft_id = static_cast<std::uint64_t>(req->get_dst());
    auto group = group_;
    // The callback runs before End, so waiting for the group's completions covers the callbacks
    // too. For the same reason a callback must not itself wait for this group: its own send would
    // still be outstanding.
    auto fail = [d, group](const char* why) {
        nuraft::ptr<nuraft::resp_msg> none;
        nuraft::ptr<nuraft::rpc_exception> err = std::make_shared<nuraft::rpc_exception>(why, d->req);
        d->done(none, err);
        group->End();
    };
    // Comes before the first check because fail also calls End, and the count must not drop below
    // zero.
    group->Begin();
    if (!from || is_abandoned()) {
        fail("memory transport group closed");
        return;
    }
    // Lease material rides on appends (heartbeats included), as on the HTTP transport.
    if (req->get_type() == nuraft::msg_type::append_entries_request && d->target_raft_id != 0)
        BuildLeaseControl(*group, d->target_raft_id, *req, d->grant, d->revocation);
    // Shifts the issue time by the sender's simulated clock error; the arithmetic is signed
    // because the offset may be negative, so 1000000 with an offset of -2000 becomes 998000. An
    // empty grant is skipped, or the offset would give it an issue time.
    if (d->grant.issued_at_unix_micros)
        d->grant.issued_at_unix_micros =
            static_cast<std::uint64_t>(static_cast<std::int64_t>(d->grant.issued_at_unix_micros) +
                                       from->Network().UnixOffsetMicros(from->NodeId()));
    auto& network = from->Network();
    auto to = network.NodeByEndpoint(endpoint_);
    if (!to) {
        fail("memory transport endpoint unknown");
        return;
    }
    const std::string from_node = from->NodeId(), to_node = to->NodeId();
    const std::string group_id = group->id;
    // Only weak references travel with the request, so a delayed message does not keep a removed
    // node alive.
    std::weak_ptr<MurreMemoryTransport> weak_from = from, weak_to = to;
    // Runs on the way back. A group that closed while the request was under way gets an error even
    // if the response arrived.
    auto answer = [d, group, weak_from, fail](bool passed) {
        auto sender = weak_from.lock();
        bool open;
        {
            std::lock_guard lock(group->mutex);
            open = group->open;
        }
        if (!passed || !d->resp || !sender || !open) {
            fail(passed ? "memory transport request not answered" : "memory transport answer lost");
            return;
        }
        // The responder stamp and the revocation acknowledgement reach the hooks before the
        // callback runs, so code that reacts to the response finds them already delivered.
        if (group->hooks.responder_stamp && d->responder_stamp)
            group->hooks.responder_stamp(d->target_raft_id, d->responder_stamp);
        if (group->hooks.revocation_ack_handler && d->ack.version != 0)
            group->hooks.revocation_ack_handler(d->target_raft_id, d->ack);
        nuraft::ptr<nuraft::rpc_exception> err;
        d->done(d->resp, err);
        group->End();
    };
    auto receive = [d, weak_to, weak_from, group_id, from_node, to_node, answer, fail]() {
        auto receiver = weak_to.lock();
        auto sender = weak_from.lock();
        if (!receiver || !sender) {
            fail("memory transport node gone");
            return;
        }
        auto target = receiver->FindGroup(group_id);
        nuraft::ptr<nuraft::msg_handler> handler;
        MurreMemoryFollowerLeaseSink sink;
        if (target) {
            // Handler, running count and sink are taken in one critical section. A close right
            // afterwards does not pull the handler away from this request.
            std::lock_guard lock(target->mutex);
            if (target->open) handler = target->handler;
            if (handler) ++target->running;
            sink = target->sink;
        }
        if (handler) {
            // Lowers the count on leaving the block, including by an exception, since
            // TryStopIfIdle refuses to stop while it is above 0.
            struct Running {
                MurreMemoryTransport::Group& group;
                ~Running() {
                    std::lock_guard lock(group.mutex);
                    --group.running;
                }
            } running{*target};
            const std::uint64_t leader = static_cast<std::uint64_t>(d->req->get_src());
            // The grant is shown to the follower first, then the revocation, and only then is the
            // append processed. The lease state therefore changes before the data the append
            // brings. A revocation lost on this link is skipped while its append still goes
            // through.
            if (d->grant.version != 0 && sink.observe) sink.observe(leader, d->grant, d->grant.echo_stamp);
            if (d->revocation.version != 0 && sink.revoke && receiver->Network().RevocationPasses(from_node, to_node))
                d->ack = sink.revoke(leader, d->revocation);
            d->resp = handler->process_req(*d->req, nuraft::req_ext_params{});
            d->responder_stamp = MurreFollowerReadLeaseResponderStamp();
            receiver->Network().NoteDelivered();
        }
        auto& net = sender->Network();
        // The way back is judged separately, after the handler has run. If it is lost, the sender
        // sees an error after the loss timeout although the target has processed the request.
        const bool back = net.Passes(to_node, from_node);
        net.After(
            back ? net.DelayMicros(to_node, from_node) : kLossTimeoutMicros, &sender->Executor(),
            [answer, back] { answer(back); }, sender);
    };
    // Loss is decided at the moment of sending. A link cut during the delay does not stop a
    // request already on its way.
    if (!network.Passes(from_node, to_node)) {
        network.After(
            kLossTimeoutMicros, &from->Executor(), [answer] { answer(false); }, from);
        return;
    }
    network.After(network.DelayMicros(from_node, to_node), &to->Executor(), receive, to);
}

// ---- transport

MurreMemoryTransport::MurreMemoryTransport(std::shared_ptr<MurreMemoryNetwork> network, std::string node_id,
                                           std::uint64_t raft_id, std::string endpoint)
    : network_(std::move(network)), node_id_(std::move(node_id)), raft_id_(raft_id), endpoint_(std::move(endpoint)) {}

MurreMemoryTransport::~MurreMemoryTransport() = default;

std::shared_ptr<MurreMemoryTransport::Group> MurreMemoryTransport::FindGroup(const std::string& group_id) {
    std::lock_guard lock(mutex_);
    auto it = groups_.find(group_id);
    return it == groups_.end() ? nullptr : it->second;
}

// Creates the group on first use, so handlers, peers or sinks can be set in any order. Methods
// that only read or close use FindGroup and leave unknown ids alone.
std::shared_ptr<MurreMemoryTransport::Group> MurreMemoryTransport::GroupFor(const std::string& group_id) {
    std::lock_guard lock(mutex_);
    auto& g = groups_[group_id];
    if (!g) {
        g = std::make_shared<Group>();
        g->id = group_id;
    }
    return g;
}

// The factory gets a weak reference to this transport, which must therefore be owned by a shared
// pointer.
nuraft::ptr<nuraft::rpc_client_factory> MurreMemoryTransport::CreateClientFactory(const std::string& group_id,
                                                                                  MurreFollowerReadLeaseHooks hooks) {
    auto g = GroupFor(group_id);
    {
        std::lock_guard lock(g->mutex);
        g->hooks = std::move(hooks);
        g->peer_cells.clear();
    }
    return std::make_shared<MemoryClientFactory>(weak_from_this(), g);
}

// Reopens a closed or fail-stopped group. The epoch is deliberately not touched here, so clients
// from before the close stay abandoned.
nuraft::ptr<nuraft::rpc_listener> MurreMemoryTransport::GetListener(const std::string& group_id) {
    auto g = GroupFor(group_id);
    {
        std::lock_guard lock(g->mutex);
        if (!g->open) {
            g->open = true;
            g->fail_stopped = false;
        }
    }
    return std::make_shared<MemoryListener>(g);
}

void MurreMemoryTransport::Listen(const std::string& group_id, nuraft::ptr<nuraft::msg_handler> handler) {
    auto g = GroupFor(group_id);
    std::lock_guard lock(g->mutex);
    g->handler = std::move(handler);
}

// Cuts off new work but does not wait for it; WaitForGroupCompletions does that for sends already
// begun. The peers are kept, unlike in FailStopGroup.
void MurreMemoryTransport::CloseGroup(const std::string& group_id) {
    auto g = FindGroup(group_id);
    if (!g) return;
    std::lock_guard lock(g->mutex);
    g->open = false;
    ++g->epoch;
    g->handler.reset();
}

void MurreMemoryTransport::WaitForGroupCompletions(const std::string& group_id) {
    auto g = FindGroup(group_id);
    if (!g) return;
    std::unique_lock lock(g->mutex);
    // Counts only this node's own sends, not requests that its handler is executing for others.
    g->idle.wait(lock, [&] { return g->outstanding == 0; });
}

void MurreMemoryTransport::SetGroupPeers(const std::string& group_id, const std::vector<MurreMultiRaftPeer>& peers) {
    // One peer without a node id or uri rejects the whole list and leaves the previous one in
    // place.
    for (const auto& p : peers)
        if (p.node_id.empty() || p.uri.empty()) return;
    auto g = GroupFor(group_id);
    std::lock_guard lock(g->mutex);
    g->peers = peers;
}

void MurreMemoryTransport::ClearGroupPeers(const std::string& group_id) {
    auto g = FindGroup(group_id);
    if (!g) return;
    std::lock_guard lock(g->mutex);
    g->peers.clear();
}

// Closes the group as CloseGroup does, but also forgets the peers and leaves a mark that stays
// until GetListener reopens it.
void MurreMemoryTransport::FailStopGroup(const std::string& group_id) {
    auto g = FindGroup(group_id);
    if (!g) return;
    std::lock_guard lock(g->mutex);
    g->open = false;
    g->fail_stopped = true;
    ++g->epoch;
    g->handler.reset();
    g->peers.clear();
}

void MurreMemoryTransport::SetFollowerLeaseSink(const std::string& group_id, MurreMemoryFollowerLeaseSink sink) {
    auto g = GroupFor(group_id);
    std::lock_guard lock(g->mutex);
    g->sink = std::move(sink);
}

std::vector<MurreMultiRaftPeer> MurreMemoryTransport::GroupPeers(const std::string& group_id) {
    auto g = FindGroup(group_id);
    if (!g) return {};
    std::lock_guard lock(g->mutex);
    return g->peers;
}

MurreFollowerReadLeaseHooks MurreMemoryTransport::GroupHooks(const std::string& group_id) {
    auto g = FindGroup(group_id);
    if (!g) return {};
    std::lock_guard lock(g->mutex);
    return g->hooks;
}

bool MurreMemoryTransport::GroupOpen(const std::string& group_id) {
    auto g = FindGroup(group_id);
    if (!g) return false;
    std::lock_guard lock(g->mutex);
    return g->open;
}

bool MurreMemoryTransport::GroupFailStopped(const std::string& group_id) {
    auto g = FindGroup(group_id);
    if (!g) return false;
    std::lock_guard lock(g->mutex);
    return g->fail_stopped;
}

// ---- network

MurreMemoryNetwork::MurreMemoryNetwork() : timer_([this] { RunTimer(); }) {}

MurreMemoryNetwork::~MurreMemoryNetwork() {
    {
        std::lock_guard lock(timer_mutex_);
        // Set under the timer mutex, so the timer thread cannot test the flag, miss the
        // notification and then sleep. The join lets it finish the tasks still queued.
        stopping_ = true;
    }
    timer_cv_.notify_all();
    timer_.join();
}

std::shared_ptr<MurreMemoryTransport> MurreMemoryNetwork::AddNode(const std::string& node_id, std::uint64_t raft_id,
                                                                  const std::string& endpoint) {
    // The transport shares ownership of the network, while the network keeps only a weak reference
    // to it, which avoids a cycle. The network must itself be held by a shared pointer.
    auto t = std::make_shared<MurreMemoryTransport>(shared_from_this(), node_id, raft_id, endpoint);
    std::lock_guard lock(mutex_);
    by_endpoint_[endpoint] = t;
    return t;
}

// Also erases entries whose transport is already gone. Link settings are stored by node id and
// survive, so a node added again under the same id inherits them.
void MurreMemoryNetwork::RemoveNode(const std::string& node_id) {
    std::lock_guard lock(mutex_);
    for (auto it = by_endpoint_.begin(); it != by_endpoint_.end();) {
        auto t = it->second.lock();
        if (!t || t->NodeId() == node_id)
            it = by_endpoint_.erase(it);
        else
            ++it;
    }
}

void MurreMemoryNetwork::SetLinkDelayMicros(const std::string& from, const std::string& to, std::uint64_t micros) {
    std::lock_guard lock(mutex_);
    delays_[{from, to}] = micros;
}

void MurreMemoryNetwork::SetLinkLoss(const std::string& from, const std::string& to, bool lost) {
    std::lock_guard lock(mutex_);
    lost_[{from, to}] = lost;
}

// Writes the same table as SetLinkLoss. Healing a cut therefore also clears a one-way loss set
// earlier between the two nodes.
void MurreMemoryNetwork::SetLinkCut(const std::string& a, const std::string& b, bool cut) {
    std::lock_guard lock(mutex_);
    lost_[{a, b}] = cut;
    lost_[{b, a}] = cut;
}

void MurreMemoryNetwork::IsolateNode(const std::string& node_id, bool isolated) {
    std::vector<std::string> others;
    {
        std::lock_guard lock(mutex_);
        for (auto& [endpoint, weak] : by_endpoint_)
            if (auto t = weak.lock(); t && t->NodeId() != node_id) others.push_back(t->NodeId());
    }
    // Runs after the lock is released because SetLinkCut takes the same mutex. Only nodes
    // registered now are affected; one added later can still reach the isolated node.
    for (const auto& o : others) SetLinkCut(node_id, o, isolated);
}

void MurreMemoryNetwork::SetRevocationLoss(const std::string& from, const std::string& to, bool lost) {
    std::lock_guard lock(mutex_);
    revocations_lost_[{from, to}] = lost;
}

// A link without an entry passes, so loss has to be switched on per direction.
bool MurreMemoryNetwork::RevocationPasses(const std::string& from, const std::string& to) {
    std::lock_guard lock(mutex_);
    auto it = revocations_lost_.find({from, to});
    return it == revocations_lost_.end() || !it->second;
}

void MurreMemoryNetwork::SetUnixOffsetMicros(const std::string& node_id, std::int64_t micros) {
    std::lock_guard lock(mutex_);
    unix_offsets_[node_id] = micros;
}

std::int64_t MurreMemoryNetwork::UnixOffsetMicros(const std::string& node_id) {
    std::lock_guard lock(mutex_);
    auto it = unix_offsets_.find(node_id);
    return it == unix_offsets_.end() ? 0 : it->second;
}

std::uint64_t MurreMemoryNetwork::DelayMicros(const std::string& from, const std::string& to) {
    std::lock_guard lock(mutex_);
    auto it = delays_.find({from, to});
    return it == delays_.end() ? 0 : it->second;
}

bool MurreMemoryNetwork::Passes(const std::string& from, const std::string& to) {
    std::lock_guard lock(mutex_);
    auto it = lost_.find({from, to});
    return it == lost_.end() || !it->second;
}

std::shared_ptr<MurreMemoryTransport> MurreMemoryNetwork::NodeByEndpoint(const std::string& endpoint) {
    std::lock_guard lock(mutex_);
    auto it = by_endpoint_.find(endpoint);
    return it == by_endpoint_.end() ? nullptr : it->second.lock();
}

// An untimed task goes straight to the executor. A timed one waits in the queue with a weak owner,
// so that a vanished node can be noticed before its executor is used.
void MurreMemoryNetwork::After(std::uint64_t micros, qm::ThreadPool* executor, std::function<void()> task,
                               std::weak_ptr<MurreMemoryTransport> owner) {
    if (micros == 0) {
        // The executor belongs to `owner`, which the caller holds.
        executor->submit(std::move(task));
        return;
    }
    {
        std::lock_guard lock(timer_mutex_);
        timed_.push(Timed{std::chrono::steady_clock::now() + std::chrono::microseconds(micros), ++seq_,
                          std::move(owner), executor, std::move(task)});
    }
    timer_cv_.notify_all();
}

void MurreMemoryNetwork::RunTimer() {
    std::unique_lock lock(timer_mutex_);
    while (!stopping_) {
        if (timed_.empty()) {
            timer_cv_.wait(lock);
            continue;
        }
        if (const auto at = timed_.top().at; std::chrono::steady_clock::now() < at) {
            // Wakes at the due time or on a notification, then starts over: an earlier task may
            // have been queued, or the network may be stopping.
            timer_cv_.wait_until(lock, at);
            continue;
        }
        Timed t = timed_.top();
        timed_.pop();
        // Released while the task is handed over or run, because a task may call After, which
        // takes this mutex.
        lock.unlock();
        // The locked owner keeps the node, and with it the executor, alive during the submit.
        if (auto owner = t.owner.lock()) {
            t.executor->submit(std::move(t.task));
        } else {
            // The node is gone: the task still runs once so that its completion is answered.
            t.task();
        }
        lock.lock();
    }
    // Whatever is still timed runs now, so that every send is answered exactly once.
    while (!timed_.empty()) {
        Timed t = timed_.top();
        timed_.pop();
        lock.unlock();
        t.task();
        lock.lock();
    }
}

}  // namespace duckdb
