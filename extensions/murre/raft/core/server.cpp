// Construction, start and shutdown, request dispatch, status and the shared helpers.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>

#include "common/thread_pool.hpp"
#include "extensions/murre/raft/core/raft_server.hpp"

namespace nuraft {

namespace {

class steady_clock_source final : public raft_clock {
   public:
    std::uint64_t monotonic_us() override {
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
                .count());
    }
    std::uint64_t wall_us() override {
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count());
    }
};

class seeded_random final : public random_source {
   public:
    seeded_random() : rng_(std::random_device{}()) {}
    std::uint64_t next_u64() override {
        std::lock_guard lk(mu_);
        return rng_();
    }

   private:
    std::mutex mu_;
    std::mt19937_64 rng_;
};

// One thread, tasks in posting order. A server's last owner may let go inside one of its own
// tasks: that thread cannot join itself, so another one ends the pool.
class thread_executor final : public task_executor {
   public:
    thread_executor() : pool_(std::make_unique<qm::ThreadPool>(1)) {}
    ~thread_executor() {
        if (std::this_thread::get_id() == worker_->load()) std::thread([pool = std::move(pool_)]() mutable {}).detach();
    }
    void post(std::function<void()> task) override {
        pool_->submit([worker = worker_, task = std::move(task)] {
            worker->store(std::this_thread::get_id());
            task();
        });
    }

   private:
    // Shared with the queued tasks, which may run after this executor is gone.
    std::shared_ptr<std::atomic<std::thread::id>> worker_ = std::make_shared<std::atomic<std::thread::id>>();
    std::unique_ptr<qm::ThreadPool> pool_;
};

void refuse(const char* field) {
    throw std::invalid_argument(std::string("raft_params: ") + field + " is not supported");
}

}  // namespace

void raft_server::check_params(const raft_params& p) {
    if (p.parallel_log_appending) refuse("parallel log appending");
    if (p.auto_forwarding) refuse("auto forwarding");
    if (p.exclude_snp_receiver_from_quorum) refuse("exclude snapshot receiver from quorum");
    if (p.auto_adjust_quorum_for_small_cluster) refuse("auto adjust quorum for small cluster");
    if (p.use_new_joiner_type) refuse("new joiner type");
    if (p.use_bg_thread_for_snapshot_io) refuse("background thread for snapshot I/O");
    if (p.use_full_consensus_among_healthy_members) refuse("full consensus among healthy members");
    if (p.max_log_gap_in_stream != 0) refuse("streaming log gap");
    if (p.max_bytes_in_flight_in_stream != 0) refuse("streaming bytes in flight");
    if (p.grace_period_of_lagging_state_machine != 0) refuse("grace period of lagging state machine");
    if (p.randomized_snapshot_creation) refuse("randomized snapshot creation");
    if (p.leadership_transfer_min_wait_time_ms != 0) refuse("leadership transfer min wait time");
    if (p.custom_commit_quorum_size != 0) refuse("custom commit quorum size");
    if (p.custom_election_quorum_size != 0) refuse("custom election quorum size");
    auto bad = [](const std::string& what) { throw std::invalid_argument("raft_params: " + what); };
    if (p.election_timeout_lower_bound_ms <= 0 || p.election_timeout_upper_bound_ms < p.election_timeout_lower_bound_ms)
        bad("election timeout bounds must satisfy 0 < lower <= upper");
    if (p.heartbeat_interval_ms <= 0 || p.heartbeat_interval_ms >= p.election_timeout_lower_bound_ms)
        bad("heart beat interval must be positive and below the election timeout lower bound");
    if (p.max_append_size < 1 || p.max_append_size > 1024) bad("max append size must be within 1-1024");
    if (p.max_appends_in_flight < 0 || p.max_appends_in_flight > 64) bad("max appends in flight must be within 0-64");
    if (p.leadership_expiry_ms < 0) bad("leadership expiry must not be negative");
    if (p.rpc_failure_backoff_ms < 0 || p.client_req_timeout_ms < 0) bad("timeouts must not be negative");
}

raft_server::raft_server(ptr<context> ctx, const init_options& options)
    : ctx_(std::move(ctx)), params_(*ctx_->get_params()), options_(options) {
    check_params(params_);
    if (options_.raft_callback) ctx_->set_cb_func(options_.raft_callback);
    clock_ = ctx_->clock_ ? ctx_->clock_ : cs_new<steady_clock_source>();
    random_ = ctx_->random_ ? ctx_->random_ : cs_new<seeded_random>();
    commit_exec_ = ctx_->commit_executor_ ? ctx_->commit_executor_ : cs_new<thread_executor>();
    rpc_exec_ = ctx_->rpc_executor_ ? ctx_->rpc_executor_ : cs_new<thread_executor>();
    durable_exec_ = ctx_->durability_executor_;
    id_ = ctx_->state_mgr_->server_id();
    if (options_.start_server_in_constructor)
        throw std::invalid_argument("raft_server: start the server with start_server once it is shared");
}

raft_server::~raft_server() = default;

std::uint64_t raft_server::now_us() const {
    return clock_->monotonic_us();
}

std::uint64_t raft_server::lower_bound_us() const {
    return static_cast<std::uint64_t>(params_.election_timeout_lower_bound_ms) * 1000;
}

void raft_server::start_server(bool skip_initial_election_timeout) {
    std::lock_guard lk(lock_);
    if (!stopped_.load()) return;
    stopped_ = false;
    try {
        log_ = ctx_->state_mgr_->load_log_store();
        config_ = ctx_->state_mgr_->load_config();
        if (auto st = ctx_->state_mgr_->read_state()) {
            term_ = st->get_term();
            voted_for_ = st->get_voted_for();
        }
    } catch (const std::exception&) {
        fail(-1);
        return;
    }
    if (!config_) config_ = cs_new<cluster_config>();
    last_snapshot_ = ctx_->state_machine_->last_snapshot();
    last_snapshot_idx_ = last_snapshot_ ? last_snapshot_->get_last_log_idx() : 0;
    // The fallback for a log without configuration entries: the stored configuration, or
    // the snapshot's when that is newer.
    stored_config_ = config_;
    fallback_idx_ = config_->get_log_idx();
    if (last_snapshot_ && last_snapshot_->get_last_config() &&
        last_snapshot_->get_last_config()->get_log_idx() > fallback_idx_) {
        stored_config_ = cs_new<cluster_config>(*last_snapshot_->get_last_config());
        fallback_idx_ = stored_config_->get_log_idx();
        config_ = stored_config_;
    }
    use_config(config_, 0);
    adopt_config_from_log();
    target_priority_ = max_priority_;
    const std::uint64_t applied = ctx_->state_machine_->last_commit_index();
    sm_commit_index_ = applied;
    quick_commit_index_ = applied;
    apply_posted_ = applied;
    // A restarted node may have answered a leader it no longer remembers: it counts its own
    // start as contact with a live leader and refuses votes for the refusal window.
    last_leader_contact_us_ = now_us();
    // Timers hold the server weakly: one may fire on the timer thread as the server goes.
    election_task_ = cs_new<timer_task>(
        [weak = weak_from_this()] {
            if (auto self = weak.lock()) self->on_election_timer();
        },
        election_timer);
    heartbeat_task_ = cs_new<timer_task>(
        [weak = weak_from_this()] {
            if (auto self = weak.lock()) self->on_heartbeat_timer();
        },
        heartbeat_timer);
    ptr<msg_handler> self = shared_from_this();
    ctx_->rpc_listener_->listen(self);
    election_timer_on_ = !skip_initial_election_timeout;
    if (election_timer_on_ && single_voter_.load()) {
        // No one else can win or hold this group: stand at once rather than after a timeout.
        election_deadline_us_ = now_us();
        ctx_->scheduler_->schedule(election_task_, 0);
    } else if (election_timer_on_) {
        arm_election_timer();
    }
}

void raft_server::shutdown() {
    // A listener's stop waits for the requests it is running, and those need the lock.
    if (!stopped_.load() && ctx_->rpc_listener_) ctx_->rpc_listener_->stop();
    result_list done;
    {
        std::lock_guard lk(lock_);
        if (stopped_.exchange(true)) return;
        for (ptr<delayed_task>* t : {&election_task_, &heartbeat_task_, &timeout_task_, &transfer_task_})
            if (*t) ctx_->scheduler_->cancel(*t);
        for (auto& [id, p] : peers_) {
            if (p.retry_task) ctx_->scheduler_->cancel(p.retry_task);
            drop_snapshot_send(p);
        }
        for (auto& [idx, pr] : pending_) done.emplace_back(pr.result, CANCELLED);
        pending_.clear();
        role_ = static_cast<std::uint8_t>(role::follower);
        leader_ = -1;
    }
    complete(std::move(done));
}

void raft_server::fail(int code) {
    if (exited_.exchange(true)) return;
    role_ = static_cast<std::uint8_t>(role::follower);
    leader_ = -1;
    lease_base_us_ = 0;
    if (heartbeat_task_) ctx_->scheduler_->cancel(heartbeat_task_);
    if (election_task_) ctx_->scheduler_->cancel(election_task_);
    ctx_->state_mgr_->system_exit(code);
}

void raft_server::persist_state() {
    // Term and vote are on stable storage before anything relies on them.
    try {
        ctx_->state_mgr_->save_state(srv_state(get_term(), voted_for_));
    } catch (const std::exception&) {
        fail(-1);
    }
}

bool raft_server::is_voter(std::int32_t id) const {
    auto s = config_ ? config_->get_server(id) : nullptr;
    return s && !s->is_learner();
}

int raft_server::voter_count() const {
    int n = 0;
    for (const auto& s : config_->get_servers())
        if (!s->is_learner()) ++n;
    return n;
}

void raft_server::post_rpc(std::function<void()> fn) {
    rpc_exec_->post(std::move(fn));
}

void raft_server::post_commit(std::function<void()> fn) {
    commit_exec_->post(std::move(fn));
}

void raft_server::complete(result_list done) {
    for (auto& [r, code] : done) {
        ptr<buffer> none;
        ptr<std::exception> err;
        r->set_result(none, err, code);
    }
}

ptr<resp_msg> raft_server::process_req(req_msg& req, const req_ext_params&) {
    std::lock_guard lk(lock_);
    if (exited_.load() || stopped_.load()) return nullptr;
    // Requests for another server are refused, and so are votes and notices from one outside
    // the configuration. An unknown sender learns that it is unknown: a leader then asks a
    // new server to join.
    auto refusal = [&](msg_type t) {
        auto r = cs_new<resp_msg>(get_term(), t, id_, req.get_src());
        r->set_result_code(SERVER_NOT_FOUND);
        return r;
    };
    const bool known = req.get_dst() == id_ && peers_.count(req.get_src()) != 0;
    // Membership gates votes, not replication: a member takes a leader's appends and
    // snapshots even before its log holds the entry that added the leader (an older term
    // is refused by the handler). So does a server whose stored configuration lacks itself
    // but which holds a log or a snapshot: one that restarted from a snapshot predating its
    // own addition can be told to join no more. A new server with nothing joins first.
    const bool holds_state = log_->next_slot() > 1 || log_->start_index() > 1 || last_snapshot_ != nullptr;
    const bool replication_ok = known || (req.get_dst() == id_ && (config_->get_server(id_) != nullptr || holds_state));
    switch (req.get_type()) {
        case msg_type::join_cluster_request:
            return handle_join(req);
        case msg_type::leave_cluster_request:
            return handle_leave(req);
        case msg_type::custom_notification_request:
            if (!known) return refusal(msg_type::custom_notification_response);
            return is_durable_notice(req) ? handle_durable_notice(req) : handle_takeover(req);
        case msg_type::sync_log_request:
            return replication_ok ? handle_sync_log(req) : refusal(msg_type::sync_log_response);
        case msg_type::install_snapshot_request:
            return replication_ok ? handle_install_snapshot(req) : refusal(msg_type::install_snapshot_response);
        case msg_type::pre_vote_request:
            return known ? handle_pre_vote(req) : refusal(msg_type::pre_vote_response);
        case msg_type::request_vote_request:
            return known ? handle_vote(req) : refusal(msg_type::request_vote_response);
        case msg_type::append_entries_request:
            return replication_ok ? handle_append(req) : refusal(msg_type::append_entries_response);
        default:
            return nullptr;
    }
}

std::uint64_t raft_server::get_last_log_idx() const {
    std::lock_guard lk(lock_);
    return log_ ? log_->next_slot() - 1 : 0;
}

std::uint64_t raft_server::get_last_log_term() const {
    std::lock_guard lk(lock_);
    // A log compacted up to a snapshot holds no entry at its last index: the snapshot's term is it.
    return log_ ? term_of(log_->next_slot() - 1) : 0;
}

std::int32_t raft_server::get_voted_for() const {
    std::lock_guard lk(lock_);
    return voted_for_;
}

std::int32_t raft_server::get_target_priority() const {
    std::lock_guard lk(lock_);
    return target_priority_;
}

void raft_server::get_srv_config_all(std::vector<ptr<srv_config>>& out) const {
    std::lock_guard lk(lock_);
    out.clear();
    if (config_)
        for (const auto& s : config_->get_servers()) out.push_back(s);
}

ptr<cluster_config> raft_server::get_config() const {
    std::lock_guard lk(lock_);
    return config_;
}

std::vector<raft_server::peer_info> raft_server::get_peer_info_all() const {
    std::lock_guard lk(lock_);
    std::vector<peer_info> out;
    if (!is_leader()) return out;
    const std::uint64_t now = now_us();
    for (const auto& [id, p] : peers_)
        out.push_back(peer_info{id, p.last_log_idx,
                                p.last_succ_send_us ? std::max<std::uint64_t>(1, now - p.last_succ_send_us) : 0});
    return out;
}

}  // namespace nuraft
