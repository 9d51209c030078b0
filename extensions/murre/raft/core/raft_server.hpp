#pragma once
// A Raft server: elections with pre-vote and priorities, replication whose acknowledgements
// count only durable entries, commit on the commit executor, and a leader lease that rests
// on followers refusing votes while they hear from a live leader.
//
// Every state change runs under the server lock in a short step started by a request, a
// response, a timer or the commit executor. Time, randomness and the executors come from the
// context, so a simulation that supplies them replays a seed exactly. Leader id, role, term,
// both commit indexes and the index at becoming leader are atomics, read without the lock.
//
// Membership changes go through configuration entries, one at a time; a follower far behind
// is fed by packs, one behind the log start by a snapshot sent as logical objects.
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string_view>
#include <vector>

#include "extensions/murre/raft/types/nuraft.hpp"

namespace nuraft {

class raft_server : public msg_handler, public std::enable_shared_from_this<raft_server> {
   public:
    // The drift any clock may have against true time (|rate - 1| <= rho); leases allow for it.
    static constexpr double clock_drift_bound = 0.05;

    enum class role : std::uint8_t { follower = 0, candidate = 1, leader = 2 };

    struct peer_info {
        std::int32_t id_ = -1;
        std::uint64_t last_log_idx_ = 0;
        // Microseconds since the send of the newest request the peer answered with success;
        // 0 when none was.
        std::uint64_t last_succ_resp_us_ = 0;
    };

    // Deliberate faults for negative controls of the simulation; all off in every real use.
    struct fault_switches {
        bool answer_arrival_lease = false;    // the older window: 2 x (lower - heartbeat / 2) from arrival
        bool no_vote_refusal = false;         // followers vote whenever Raft alone allows
        bool count_appended = false;          // acknowledge and count appended, not durable, indexes
        bool change_before_own_term = false;  // membership changes before an entry of the term commits
        bool promote_uncaught = false;        // promote a learner however far behind it is
        bool compact_before_done = false;     // compact as soon as a snapshot is asked for
        bool commit_old_term = false;         // commit an earlier term's entry by counting replicas
        bool stale_vote_grant = false;        // count a grant whatever election it answers
        bool stale_append_response = false;   // count an append answer whatever term it answers
        bool truncate_every_append = false;   // followers rewrite the log from every append on
        bool transfer_lease_back = false;     // a timed-out transfer gives the lease back, and a
                                              // notice is honoured whenever it arrives
        bool one_timeout_election = false;    // pre-vote, durable term and vote, the voters' writes
                                              // and their answers all within one election timeout
                                              // and a lower-bound RPC timeout
    };

    // What the successor choice knows of a peer.
    struct successor_candidate {
        std::int32_t id;
        std::int32_t priority;
        bool learner;
        bool caught_up;
    };
    // The caught-up voter of highest priority (the lowest id among equals); -1 for none.
    static std::int32_t choose_successor(const std::vector<successor_candidate>& peers);
    // Where the log may be compacted to after a snapshot at `snapshot_idx`: `reserved` entries
    // are kept, and nothing past the snapshot or the log's last index goes.
    static std::uint64_t compaction_point(std::uint64_t snapshot_idx, std::uint64_t reserved, std::uint64_t last_idx);

    // Throws std::invalid_argument for parameters this core does not support.
    raft_server(ptr<context> ctx, const init_options& options = {});
    ~raft_server() override;
    raft_server(const raft_server&) = delete;
    raft_server& operator=(const raft_server&) = delete;

    // Throws std::invalid_argument "raft_params: <field> is not supported" for a feature
    // this core does not have, and for values it cannot honour.
    static void check_params(const raft_params& params);
    // The send time a lease runs from: the (F/2 + 1)-th newest base among F voters, given
    // the peers' bases (0 for none) and the leader's own counting as `now`.
    static std::uint64_t lease_quorum_base(std::vector<std::uint64_t> peer_bases, std::uint64_t now);

    void start_server(bool skip_initial_election_timeout);
    // Stops timers and the listener and fails every pending result with CANCELLED.
    void shutdown();

    ptr<resp_msg> process_req(req_msg& req, const req_ext_params& ext_params) override;

    // One log entry per buffer; the result completes on the commit executor after the last
    // entry is committed and applied, with the state machine's answer for it. With the
    // blocking return method this call waits up to the client request timeout.
    ptr<cmd_result<ptr<buffer>>> append_entries(const std::vector<ptr<buffer>>& logs);

    // ---- membership, one change at a time (membership.cpp). Each result completes once the
    // configuration entry commits; refusals complete at once: NOT_LEADER, CONFIG_CHANGING
    // (a change is uncommitted, or no entry of this leader's term has committed yet),
    // BAD_REQUEST, SERVER_ALREADY_EXISTS, SERVER_NOT_FOUND, CANNOT_REMOVE_LEADER.
    enum class priority_set_result : std::uint8_t { set = 0, broadcast = 1, ignored = 2 };
    // Servers join as learners with priority 0; a voter is refused.
    ptr<cmd_result<ptr<buffer>>> add_srv(const srv_config& srv);
    ptr<cmd_result<ptr<buffer>>> remove_srv(std::int32_t id);
    // Promotion (to_learner false) only of a learner within the fresh log gap that answered
    // within the election lower bound.
    ptr<cmd_result<ptr<buffer>>> flip_learner_flag(std::int32_t id, bool to_learner);
    // Only the leader changes a priority, through a configuration entry: set or ignored.
    priority_set_result set_priority(std::int32_t id, std::int32_t priority, bool broadcast_when_leader_exists = false);

    // ---- leadership transfer (membership.cpp). To `successor`, or with -1 to the caught-up
    // voter of highest priority. From the call on, appends are refused and the lease is 0;
    // once the successor holds the whole log it is told to stand. Without a new leader
    // within one election upper bound this leader resumes, but once the notice went out it
    // holds no lease for the rest of its term. False when there is no
    // successor or this server does not lead. `immediate` changes nothing: the request goes
    // out at once whenever the successor is already matched.
    bool yield_leadership(bool immediate = false, std::int32_t successor = -1);
    bool is_transferring() const { return transferring_.load(std::memory_order_acquire); }

    // ---- snapshots (snapshot.cpp). Asks the state machine for a snapshot at the applied
    // index, on the commit executor; returns that index, or 0 when one is being made or
    // nothing was applied since the last.
    std::uint64_t create_snapshot(bool serialize_commit = false);
    std::uint64_t get_last_snapshot_idx() const { return last_snapshot_idx_.load(std::memory_order_acquire); }

    // The log store reports that its durable index may have moved: a leader counts it, a
    // follower tells its leader how far its log is durable, so no one asks again for it.
    // The server calls the store's flush where it claims durability the store has not
    // reported: before it answers a snapshot install as done.
    void notify_log_durable();

    // ---- status, lock-free
    std::int32_t get_id() const { return id_; }
    std::int32_t get_leader() const { return leader_.load(std::memory_order_acquire); }
    bool is_leader() const { return get_role() == role::leader; }
    role get_role() const { return static_cast<role>(role_.load(std::memory_order_acquire)); }
    std::uint64_t get_term() const { return term_.load(std::memory_order_acquire); }
    std::uint64_t get_committed_log_idx() const { return quick_commit_index_.load(std::memory_order_acquire); }
    std::uint64_t get_sm_commit_idx() const { return sm_commit_index_.load(std::memory_order_acquire); }
    std::uint64_t get_index_at_becoming_leader() const {
        return index_at_becoming_leader_.load(std::memory_order_acquire);
    }
    bool has_exited() const { return exited_.load(std::memory_order_acquire); }
    // Steady time (context clock, µs) until which no other leader can exist; 0 when none.
    std::uint64_t leader_lease_expiry_us() const;

    // ---- status under the lock
    std::uint64_t get_last_log_idx() const;
    std::uint64_t get_last_log_term() const;
    std::int32_t get_voted_for() const;
    void get_srv_config_all(std::vector<ptr<srv_config>>& out) const;
    // The configuration in effect; a new object whenever it changes, never changed in place.
    ptr<cluster_config> get_config() const;
    std::vector<peer_info> get_peer_info_all() const;
    raft_params get_current_params() const { return params_; }
    // The priority a node needs to stand for election now.
    std::int32_t get_target_priority() const;

    void set_fault_switches(const fault_switches& f) { faults_ = f; }

   private:
    struct peer {
        ptr<srv_config> config;
        ptr<rpc_client> client;
        std::uint64_t next_idx = 1;  // the next entry to send; moves on as batches go out
        std::uint64_t matched_idx = 0;
        // Data requests awaiting an answer: up to the window of append batches, or one join,
        // pack or snapshot object alone.
        std::int32_t data_in_flight = 0;
        bool heartbeat_in_flight = false;
        // After a refusal or a lost batch one batch goes at a time until one is taken; answers
        // to batches sent before the rewind (an older send epoch) move nothing back.
        bool probing = false;
        std::uint64_t send_epoch = 0;
        // Data requests given up on (no answer long past the RPC timeout) belong to an older
        // flight; their answers count for nothing, so a transport that never reports a
        // request lost cannot hold the peer's window.
        std::uint64_t flight = 0;
        std::uint64_t data_progress_us = 0;   // the newest data send or answer
        std::uint64_t last_succ_send_us = 0;  // lease base; 0 when none this term
        std::uint64_t last_log_idx = 0;       // as the peer reported it
        std::uint64_t commit_sent = 0;        // the newest commit index sent to the peer
        ptr<delayed_task> retry_task;
        bool joining = false;  // told to join before anything else
        // The snapshot being sent: the next object and the state machine's read context.
        ptr<snapshot> snp;
        void* snp_ctx = nullptr;
        std::uint64_t snp_obj = 0;
        std::uint64_t snp_progress_us = 0;
        bool snp_last_sent = false;  // the object out is the last: the follower installs on it
        // The snapshot the peer installed last; its entries follow on from it.
        std::uint64_t installed_idx = 0;
        std::uint64_t installed_term = 0;
    };
    struct pending_result {
        std::uint64_t term;
        std::uint64_t deadline_us;
        ptr<cmd_result<ptr<buffer>>> result;
    };
    using result_list = std::vector<std::pair<ptr<cmd_result<ptr<buffer>>>, cmd_result_code>>;

    // server.cpp
    std::uint64_t now_us() const;
    void fail(int code);
    void persist_state();
    bool is_voter(std::int32_t id) const;
    int voter_count() const;
    bool lone_learner() const;
    std::uint64_t lower_bound_us() const;
    void post_rpc(std::function<void()> fn);
    void post_commit(std::function<void()> fn);
    void complete(result_list done);

    // election.cpp
    // With `fixed`, one election upper bound from now; else a random timeout.
    void arm_election_timer(bool fixed = false);
    void push_election_deadline();
    void on_election_timer();
    bool within_vote_refusal() const;
    void decay_target_priority();
    void start_pre_vote();
    void start_election();
    void become_leader();
    void become_follower(std::int32_t leader);
    void adopt_term(std::uint64_t term);
    bool log_up_to_date(const req_msg& req) const;
    ptr<resp_msg> handle_pre_vote(req_msg& req);
    ptr<resp_msg> handle_vote(req_msg& req);
    void on_pre_vote_resp(std::uint64_t round, std::int32_t from, ptr<resp_msg> resp);
    void on_vote_resp(std::uint64_t term, std::int32_t from, ptr<resp_msg> resp);

    // replication.cpp
    // Fails the request after `timeout_ms`, or the election lower bound when 0.
    void send_to(peer& p, ptr<req_msg> req, std::function<void(ptr<resp_msg>, bool failed)> done,
                 std::int32_t timeout_ms = 0);
    // Vote and pre-vote requests wait as long as an election may: the voter's answer waits on
    // its durable write of term and vote.
    std::int32_t vote_timeout_ms() const;
    // False when nothing went out (the window is full, or there is nothing to send).
    bool send_append(peer& p, bool heartbeat_only);
    // Sends batches until the peer's window is full or it holds the whole log.
    void fill_window(peer& p);
    std::int32_t window(const peer& p) const;
    // A data request to the peer was refused or lost: send again from `next`, one at a time.
    void rewind(peer& p, std::uint64_t next);
    void send_durable_notice();
    // Starts a data send of the current flight; false for an answer of an older one.
    std::uint64_t start_data_send(peer& p);
    bool end_data_send(peer& p, std::uint64_t term, std::uint64_t flight);
    void abandon_stalled_sends(peer& p);
    ptr<resp_msg> handle_durable_notice(req_msg& req);
    static bool is_durable_notice(const req_msg& req);
    static constexpr std::string_view durable_tag = "log_durable";
    void on_heartbeat_timer();
    void on_append_resp(std::int32_t to, std::uint64_t term, std::uint64_t epoch, std::uint64_t flight,
                        std::uint64_t prev, std::uint64_t sent_last, std::uint64_t sent_at, bool data,
                        ptr<resp_msg> resp, bool failed);
    // Term and role for a request of a leader: false when it is refused (older term, or this
    // server leads the same term); sets `gone` when the server gave up meanwhile.
    bool follow_sender(req_msg& req, bool& gone);
    ptr<resp_msg> handle_append(req_msg& req);
    ptr<resp_msg> handle_sync_log(req_msg& req);
    ptr<resp_msg> accept_entries(req_msg& req, msg_type answer_type, const std::vector<ptr<log_entry>>& entries,
                                 buffer* pack);
    // The term of an entry, from the log or, just before its start, the last snapshot.
    std::uint64_t term_of(std::uint64_t idx) const;
    bool send_pack(peer& p);
    // The wire size of a request carrying one entry of that many bytes.
    static std::uint64_t request_bytes_of(std::uint64_t entry_bytes);
    // Cuts an append batch to the request byte limit, keeping at least one entry.
    void fit_request_bytes(std::vector<ptr<log_entry>>& entries) const;
    std::uint64_t acked_index(std::uint64_t verified_last);
    void check_leadership_expiry();
    std::uint64_t quorum_base_us() const;
    void update_lease();

    // membership.cpp
    ptr<cmd_result<ptr<buffer>>> refused(cmd_result_code code) const;
    cmd_result_code change_refusal() const;
    ptr<cmd_result<ptr<buffer>>> propose_config(ptr<cluster_config> next);
    // Appends `conf` as the next entry and puts it in effect; 0 when the log failed (the
    // server has then given up).
    std::uint64_t append_config(const ptr<cluster_config>& conf);
    // The configuration in effect is the newest in the log, else the stored one.
    void adopt_config_from_log();
    // A snapshot's or committed entry's configuration becomes the fallback unless an older one.
    void advance_fallback(const ptr<cluster_config>& conf);
    void use_config(ptr<cluster_config> conf, std::uint64_t idx);
    bool caught_up(const peer& p) const;
    ptr<resp_msg> handle_join(req_msg& req);
    ptr<resp_msg> handle_leave(req_msg& req);
    ptr<resp_msg> handle_takeover(req_msg& req);
    void send_join(peer& p);
    void send_leaves();
    void try_send_takeover();
    void end_transfer();
    static bool is_takeover(const req_msg& req);
    static constexpr std::string_view takeover_tag = "leadership_takeover";

    // snapshot.cpp
    bool needs_snapshot(const peer& p) const;
    std::uint64_t snapshot_timeout_ms() const;
    // How far a leader's compaction may go for its followers; UINT64_MAX for no limit.
    std::uint64_t followers_compaction_limit() const;
    // The term of the entry before the next sent to `p`: from the log, or from the snapshot
    // the peer installed last.
    std::uint64_t prev_term(const peer& p, std::uint64_t idx) const;
    void send_snapshot(peer& p);
    void on_snapshot_resp(std::int32_t to, std::uint64_t term, std::uint64_t flight, std::uint64_t obj, bool last,
                          std::uint64_t snp_idx, std::uint64_t sent_at, ptr<resp_msg> resp, bool failed);
    void drop_snapshot_send(peer& p);
    ptr<resp_msg> handle_install_snapshot(req_msg& req);
    // On the commit executor, after entry `idx` was applied.
    void maybe_create_snapshot(std::uint64_t idx, bool asked);
    ptr<cluster_config> config_at(std::uint64_t idx);
    void on_snapshot_created(ptr<snapshot> s, bool ok);

    // commit.cpp
    // Waits for the entry at `idx`; one still waiting there fails (its entry was replaced).
    void make_durable(std::uint64_t first, std::uint64_t count);
    void run_flush();
    std::uint64_t applicable_idx() const;

    void add_pending(std::uint64_t idx, ptr<cmd_result<ptr<buffer>>> result);
    void advance_commit();
    void set_commit_index(std::uint64_t idx);
    void apply_committed();
    void on_timeout_timer();
    void arm_timeout_timer();

    ptr<context> ctx_;
    raft_params params_;
    init_options options_;
    fault_switches faults_;
    std::int32_t id_ = -1;
    ptr<log_store> log_;
    ptr<cluster_config> config_;
    // The configuration when the log holds none: the newest of a snapshot or a committed
    // entry (the state manager's at start), and the log index it was made at.
    ptr<cluster_config> stored_config_;
    std::uint64_t fallback_idx_ = 0;
    std::uint64_t config_idx_ = 0;  // log index of config_; 0 when it is the fallback
    ptr<raft_clock> clock_;
    ptr<random_source> random_;
    ptr<task_executor> commit_exec_;
    ptr<task_executor> rpc_exec_;
    ptr<task_executor> durable_exec_;  // null: appends flush in place

    mutable std::recursive_mutex lock_;  // the server lock; callbacks may re-enter
    std::mutex commit_lock_;             // one apply run at a time

    std::atomic<std::int32_t> leader_{-1};
    std::atomic<std::uint8_t> role_{0};
    std::atomic<std::uint64_t> term_{0};
    std::atomic<std::uint64_t> quick_commit_index_{0};
    std::atomic<std::uint64_t> sm_commit_index_{0};
    std::atomic<std::uint64_t> index_at_becoming_leader_{0};
    std::atomic<std::uint64_t> lease_base_us_{0};  // send time the lease runs from; 0 when none
    std::atomic<bool> single_voter_{false};
    std::atomic<bool> transferring_{false};
    std::atomic<bool> lease_forfeited_{false};  // a transfer notice went out this term
    std::atomic<std::uint64_t> last_snapshot_idx_{0};
    std::atomic<bool> exited_{false};
    std::atomic<bool> stopped_{true};

    std::int32_t voted_for_ = -1;
    // The durable end this follower last told its leader of, in that leader's term.
    std::uint64_t durable_told_ = 0;
    std::uint64_t durable_told_term_ = 0;
    std::int32_t durable_told_to_ = -1;
    std::uint64_t last_leader_contact_us_ = 0;  // receipt of the newest append of our term's leader
    std::uint64_t election_deadline_us_ = 0;
    bool election_timer_on_ = false;
    std::int32_t target_priority_ = 1;
    std::int32_t max_priority_ = 1;
    std::uint64_t election_round_ = 0;
    std::vector<std::int32_t> granted_;
    std::uint64_t leader_since_us_ = 0;
    std::map<std::int32_t, peer> peers_;
    std::map<std::uint64_t, pending_result> pending_;  // by the index of a batch's last entry
    ptr<delayed_task> election_task_;
    ptr<delayed_task> heartbeat_task_;
    ptr<delayed_task> timeout_task_;
    std::uint64_t apply_posted_ = 0;
    bool flush_posted_ = false;
    std::uint64_t flush_first_ = 0;  // what the next flush covers; 0 when nothing
    std::uint64_t flush_last_ = 0;
    std::uint64_t leader_commit_seen_ = 0;  // a follower's commit index before its own durability
    bool timeout_armed_ = false;

    // leadership transfer
    std::int32_t transfer_to_ = -1;
    bool takeover_sent_ = false;
    bool takeover_election_ = false;  // our vote requests carry the transfer flag
    ptr<delayed_task> transfer_task_;
    // Removed servers still to be told to leave, by the index of their removal.
    std::multimap<std::uint64_t, ptr<srv_config>> leaving_;
    std::map<std::int32_t, ptr<rpc_client>> leave_clients_;
    bool removed_ = false;  // told to leave by the leader: never stands again

    // snapshots
    ptr<snapshot> last_snapshot_;
    bool snapshot_in_progress_ = false;
    bool snapshot_asked_ = false;
    ptr<snapshot> rcv_snp_;  // being received
    std::uint64_t rcv_next_obj_ = 0;
    std::uint64_t rcv_saved_obj_ = UINT64_MAX;  // the last object saved of it
};

}  // namespace nuraft
