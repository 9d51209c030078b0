/*
 * Runs one simulated Raft server over a key-value map, driven by timers, peer messages and client
 * calls. A quiet node asks for pre-votes, then for votes, and as leader it appends client
 * operations to its log and sends them to its peers. Their answers feed both the leader's lease
 * and its commit index, and committed entries are applied in order, which is also when waiting
 * clients get their replies. Term and vote are saved before any message that depends on them.
 * Named bugs from the environment relax single rules of this protocol.
 */
#include "extensions/murre/testing/sim/fake_node.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <set>
#include <stdexcept>
#include <unordered_map>

#include "common/fnv1a.hpp"
#include "extensions/murre/testing/sim/kv_payload.hpp"

namespace murre::sim {

namespace {

using nuraft::cs_new;
using nuraft::log_entry;
using nuraft::msg_type;
using nuraft::ptr;
using nuraft::req_msg;
using nuraft::resp_msg;

constexpr std::size_t kMaxBatch = 64;
constexpr std::int32_t kRpcTimeoutMs = 200;
constexpr std::int32_t kPollMs = 5;

// Entry payloads: "N" (no-op of a new leader), "P id key value", "C id key expected new",
// "B id key" (read barrier).
struct Command {
    char kind = 'N';
    std::uint64_t id = 0;
    std::string key;
    // For P, a is the value to store; for C, a is the expected value and b the new one.
    std::int64_t a = 0, b = 0;
};

// Splits on single spaces after the kind letter, so a key must not contain one. "C 7 x 1 2" gives
// id 7, key x, a 1 and b 2. An empty payload decodes as a no-op, and absent numbers stay 0.
Command decode(std::string_view s) {
    Command c;
    if (s.empty()) return c;
    c.kind = s[0];
    std::vector<std::string_view> parts;
    std::size_t i = 2;
    while (i < s.size()) {
        std::size_t j = s.find(' ', i);
        if (j == std::string_view::npos) j = s.size();
        parts.push_back(s.substr(i, j - i));
        i = j + 1;
    }
    auto num = [](std::string_view v, auto& out) { std::from_chars(v.data(), v.data() + v.size(), out); };
    if (parts.size() >= 2) {
        num(parts[0], c.id);
        c.key = std::string(parts[1]);
    }
    if (parts.size() >= 3) num(parts[2], c.a);
    if (parts.size() >= 4) num(parts[3], c.b);
    return c;
}

// No lock is taken, so requests, answers, timers and client calls must reach a node one at a time.
// Its timers and answer handlers hold a plain this, while the listener gets a shared pointer.
class FakeNode final : public SimNode, public nuraft::msg_handler, public std::enable_shared_from_this<FakeNode> {
   public:
    explicit FakeNode(SimNodeEnv& env)
        : env_(env),
          id_(env.id),
          ctx_(env.context),
          log_(env.log),
          clock_(*env.context->clock_),
          random_(*env.context->random_),
          params_(*env.context->get_params()) {
        // The environment names a single bug, so at most one of these switches, or the shortened
        // vote refusal below, is in force.
        const std::string& bug = env.bug;
        double_vote_ = bug == "double-vote";
        commit_early_ = bug == "commit-early";
        skip_fsync_ = bug == "skip-fsync";
        stale_read_ = bug == "stale-read";
        // The lease window of a leader: (election lower bound - heartbeat / 2) x 2.
        std::int64_t d = params_.election_timeout_lower_bound_ms - params_.heartbeat_interval_ms / 2;
        // The half window is at least one heartbeat. With a lower bound of 150 ms and a heartbeat
        // of 50 ms it is 125 ms, which makes the lease 250000 us.
        if (params_.heartbeat_interval_ms > d) d = params_.heartbeat_interval_ms;
        lease_window_us_ = static_cast<std::uint64_t>(std::max<std::int64_t>(d, 1)) * 2000;
        // A follower that refuses votes for the lease window stretched by the worst drift of
        // both clocks keeps a new leader from being elected while the old lease runs.
        const double stretch = (1 + env.rho) / (1 - env.rho);
        // For a 250000 us lease and rho 0.01 the stretch is about 1.0202, so votes are refused for
        // 265051 us. The bug variant refuses only for the shortest election timeout, which at 150
        // ms ends before that lease does.
        vote_refusal_us_ = bug == "lease-overrun"
                               ? static_cast<std::uint64_t>(params_.election_timeout_lower_bound_ms) * 1000
                               : static_cast<std::uint64_t>(std::ceil(lease_window_us_ * stretch)) + 10000;
    }

    // ---- probe

    std::uint64_t term() const override { return term_; }
    Role role() const override { return role_; }
    std::int32_t voted_for() const override { return voted_for_; }
    std::uint64_t commit_index() const override { return commit_; }
    Applied applied() const override { return Applied{applied_, applied_term_, digest_}; }
    std::uint64_t log_start() const override { return log_->start_index(); }
    std::uint64_t log_next() const override { return log_->next_slot(); }
    std::uint64_t log_term(std::uint64_t i) const override { return log_->term_at(i); }
    std::uint64_t log_changes() const override { return log_->changes(); }
    std::uint64_t log_digest(std::uint64_t i) const override {
        auto e = log_->entry_at(i);
        return e ? entry_digest(*e) : 0;
    }
    std::uint64_t leader_lease_expiry_us() const override { return role_ == Role::leader ? lease_expiry_ : 0; }

    // ---- lifecycle

    void start() override {
        if (auto conf = ctx_->state_mgr_->load_config())
            for (const auto& s : conf->get_servers())
                if (s->get_id() != id_) peers_.push_back(s->get_id());
        // Sized so that node ids, which start at 1, index these vectors directly; slot 0 stays
        // unused.
        peer_.resize(env_.nodes + 1);
        clients_.resize(env_.nodes + 1);
        bool fresh = false;
        if (auto st = ctx_->state_mgr_->read_state()) {
            term_ = st->get_term();
            voted_for_ = st->get_voted_for();
        } else {
            // Every node starts in term 1 having voted for node 1, which leads it.
            fresh = true;
            term_ = 1;
            voted_for_ = 1;
            // Saved at once, so that a restart which finds this state does not make node 1 lead
            // term 1 a second time.
            persist();
        }
        // The leader's own durable index counts towards the majority, so a finished flush can
        // commit without another answer. In a group of one this is the only trigger.
        log_->on_durable([this] {
            if (role_ == Role::leader) advance_commit();
        });
        election_task_ = cs_new<nuraft::timer_task>([this] { on_election_timer(); }, nuraft::election_timer);
        heartbeat_task_ = cs_new<nuraft::timer_task>([this] { on_heartbeat(); }, nuraft::heartbeat_timer);
        poll_task_.resize(env_.nodes + 1);
        for (int p : peers_)
            poll_task_[p] = cs_new<nuraft::timer_task>(
                [this, p] {
                    if (role_ == Role::leader) send_append(p);
                },
                0);
        // A restarted node may have acknowledged a lease it no longer remembers: it refuses
        // votes as if it had just heard from that leader.
        refuse_votes_until_ = now() + vote_refusal_us_;
        ptr<nuraft::msg_handler> self = shared_from_this();
        ctx_->rpc_listener_->listen(self);
        arm_election();
        // Comes last because leading sends and schedules at once, which needs the peers, client
        // slots and tasks set up above.
        if (fresh && id_ == 1) become_leader();
    }

    void stop() override {
        if (ctx_->rpc_listener_) ctx_->rpc_listener_->stop();
        // The callbacks are dropped uncalled: operations still waiting get no reply from this
        // node.
        pending_.clear();
    }

    // ---- clients

    void client_request(const ClientOp& op, std::function<void(const ClientReply&)> done) override {
        if (role_ != Role::leader) {
            // The reply carries the last known leader as a hint, or -1 when there is none.
            done(ClientReply{false, std::nullopt, leader_});
            return;
        }
        // The bug answers from the local map, which a deposed leader that has not noticed yet may
        // hold out of date. Otherwise a read goes through the log like a write.
        if (op.kind == ClientOp::get && stale_read_) {
            auto it = kv_.find(op.key);
            done(ClientReply{true, it == kv_.end() ? std::nullopt : std::optional<std::int64_t>(it->second), id_});
            return;
        }
        append_local(encode_client_op(op));
        // Stays until apply() reaches an entry with this id. Ids must be unique among waiting
        // operations, or the later callback replaces the earlier one.
        pending_[op.id] = std::move(done);
        for (int p : peers_) send_append(p);
    }

    // ---- requests

    ptr<resp_msg> process_req(req_msg& req, const nuraft::req_ext_params&) override {
        switch (req.get_type()) {
            case msg_type::pre_vote_request:
                return on_prevote(req);
            case msg_type::request_vote_request:
                return on_vote_request(req);
            case msg_type::append_entries_request:
                return on_append(req);
            default:
                return nullptr;
        }
    }

   private:
    struct Peer {
        // First index of the next append to this peer. It runs ahead of match while the peer holds
        // entries it has not reported as durable.
        std::uint64_t next = 1;
        // Highest index that counts for this peer towards a commit.
        std::uint64_t match = 0;
        bool in_flight = false;
        std::uint64_t acked_round_us = 0;  // send time of the latest request it answered this term
    };

    std::uint64_t now() { return clock_.monotonic_us(); }
    // Counts this node as well: 3 nodes need 2, 4 need 3 and 5 need 3.
    int majority() const { return static_cast<int>(peers_.size() + 1) / 2 + 1; }

    void trace(std::string_view kind) { env_.loop.trace().begin(env_.loop.now(), id_, kind).kv("term", term_).end(); }

    // Term and vote go out together, and callers save before they answer or ask for votes.
    // Otherwise a restarted node could vote twice in one term.
    void persist() { ctx_->state_mgr_->save_state(nuraft::srv_state(term_, voted_for_)); }

    // Callers must have checked that t is above the current term, since the vote is cleared: doing
    // that within a term would allow a second vote in it.
    void adopt_term(std::uint64_t t) {
        term_ = t;
        voted_for_ = -1;
        persist();
        become_follower(-1);
    }

    // pending_ is kept on purpose of the protocol: an entry taken while leading may still commit
    // under a later leader, and apply() then answers its client.
    void become_follower(std::int32_t leader) {
        if (role_ == Role::leader) ctx_->scheduler_->cancel(heartbeat_task_);
        if (role_ != Role::follower) trace("follower");
        role_ = Role::follower;
        leader_ = leader;
        lease_expiry_ = 0;
    }

    void arm_election() {
        const auto lo = static_cast<std::uint64_t>(params_.election_timeout_lower_bound_ms);
        const auto hi = static_cast<std::uint64_t>(params_.election_timeout_upper_bound_ms);
        // Both bounds can be drawn: 150 and 300 give 150 plus a remainder of 0 to 150. The upper
        // bound must not be below the lower one.
        const std::uint64_t ms = lo + random_.next_u64() % (hi - lo + 1);
        election_deadline_ = now() + ms * 1000;
        ctx_->scheduler_->schedule(election_task_, static_cast<std::int32_t>(ms));
    }

    // Pushes the deadline out without a new timer event; the timer re-arms itself.
    void reset_election() {
        const auto lo = static_cast<std::uint64_t>(params_.election_timeout_lower_bound_ms);
        const auto hi = static_cast<std::uint64_t>(params_.election_timeout_upper_bound_ms);
        election_deadline_ = now() + (lo + random_.next_u64() % (hi - lo + 1)) * 1000;
    }

    void on_election_timer() {
        const std::uint64_t t = now();
        // A node that acknowledged the leader lately is part of its lease quorum: its own
        // vote is as refused as anyone's.
        if (role_ != Role::leader && t < refuse_votes_until_ && election_deadline_ < refuse_votes_until_)
            election_deadline_ = refuse_votes_until_;
        // A leader keeps the timer running too, so that one is still pending when it steps down.
        if (role_ == Role::leader || t < election_deadline_) {
            const std::uint64_t wait_us =
                role_ == Role::leader ? params_.election_timeout_lower_bound_ms * 1000ULL : election_deadline_ - t;
            // Rounded up to whole milliseconds: 1500 us left waits 2 ms. Rounding down would fire
            // before the deadline, and with under 1 ms left would schedule a wait of 0.
            ctx_->scheduler_->schedule(election_task_, static_cast<std::int32_t>((wait_us + 999) / 1000));
            return;
        }
        start_prevote();
    }

    // Asks first whether an election could succeed, without raising the term, so that a node
    // cut off for a while does not depose a live leader when it returns.
    void start_prevote() {
        // Armed first, so that a round which finds no majority is followed by another.
        arm_election();
        prevotes_ = {id_};
        // Each answer is tied to its round; a grant that arrives after a newer round began is
        // ignored.
        const std::uint64_t round = ++prevote_round_;
        if (static_cast<int>(prevotes_.size()) >= majority()) return start_election();
        const std::uint64_t last = log_->next_slot() - 1;
        for (int p : peers_) {
            // Asks about the next term while term_ itself stays unchanged.
            auto req =
                cs_new<req_msg>(term_ + 1, msg_type::pre_vote_request, id_, p, log_->term_at(last), last, commit_);
            send(p, req, [this, p, round](ptr<resp_msg>& resp, ptr<nuraft::rpc_exception>& err) {
                if (err || !resp || round != prevote_round_ || role_ == Role::leader) return;
                if (resp->get_term() > term_ && !resp->get_accepted()) return adopt_term(resp->get_term());
                if (!resp->get_accepted()) return;
                prevotes_.insert(p);
                // Equality starts one election per round. Among 5 nodes the second peer's grant
                // makes 3 and starts it; a further grant makes 4 and does nothing.
                if (static_cast<int>(prevotes_.size()) == majority()) start_election();
            });
        }
    }

    void start_election() {
        term_ += 1;
        voted_for_ = id_;
        // The vote for itself must be saved before any request leaves, or a restart could give
        // this term's vote to another node.
        persist();
        role_ = Role::candidate;
        leader_ = -1;
        votes_ = {id_};
        trace("candidate");
        arm_election();
        if (static_cast<int>(votes_.size()) >= majority()) return become_leader();
        const std::uint64_t last = log_->next_slot() - 1;
        for (int p : peers_) {
            auto req =
                cs_new<req_msg>(term_, msg_type::request_vote_request, id_, p, log_->term_at(last), last, commit_);
            const std::uint64_t sent_term = term_;
            send(p, req, [this, p, sent_term](ptr<resp_msg>& resp, ptr<nuraft::rpc_exception>& err) {
                if (err || !resp) return;
                if (resp->get_term() > term_) return adopt_term(resp->get_term());
                // A grant counts only for the candidacy that asked for it. Once a majority has
                // made this node leader, the role check also stops later grants from doing so
                // again.
                if (role_ != Role::candidate || term_ != sent_term || !resp->get_accepted()) return;
                votes_.insert(p);
                if (static_cast<int>(votes_.size()) >= majority()) become_leader();
            });
        }
    }

    void become_leader() {
        role_ = Role::leader;
        leader_ = id_;
        lease_expiry_ = 0;
        // Starts from the assumption that each peer holds the whole log; refusals move next back.
        // match begins at 0 because nothing is proven in this term yet.
        for (int p : peers_) peer_[p] = Peer{log_->next_slot(), 0, false, 0};
        trace("leader");
        // Entries of earlier terms cannot commit by counting alone. This no-op gives the new term
        // an entry whose commit carries them along, even when no client writes.
        append_local("N");
        on_heartbeat();
    }

    void on_heartbeat() {
        if (role_ != Role::leader) return;
        for (int p : peers_) send_append(p);
        ctx_->scheduler_->schedule(heartbeat_task_, params_.heartbeat_interval_ms);
    }

    void append_local(const std::string& payload) {
        ptr<log_entry> e = cs_new<log_entry>(term_, nuraft::buffer::from_string(payload));
        log_->append(e);
        // After the append, next_slot() - 1 is the index of the entry just added.
        log_->end_of_append_batch(log_->next_slot() - 1, 1);
    }

    void send(int p, ptr<req_msg>& req, nuraft::rpc_handler handler) {
        // Clients are made on first use and replaced once abandoned.
        if (!clients_[p] || clients_[p]->is_abandoned())
            clients_[p] = ctx_->rpc_cli_factory_->create_client("sim:" + std::to_string(p));
        if (!clients_[p]) return;
        clients_[p]->send(req, handler, kRpcTimeoutMs);
    }

    void send_append(int p) {
        Peer& pr = peer_[p];
        // One append at a time is outstanding per peer. What is added meanwhile goes out after the
        // answer or with a later heartbeat.
        if (pr.in_flight) return;
        const std::uint64_t prev = pr.next - 1;
        auto req = cs_new<req_msg>(term_, msg_type::append_entries_request, id_, p, log_->term_at(prev), prev, commit_);
        // The end is exclusive: next 10 with a next slot of 100 sends entries 10 to 73, and
        // sent_last becomes 73.
        const std::uint64_t end = std::min<std::uint64_t>(log_->next_slot(), pr.next + kMaxBatch);
        // With nothing new the request goes out empty, and still carries the log check, the commit
        // index and the lease round.
        if (end > pr.next)
            if (auto entries = log_->log_entries(pr.next, end)) req->log_entries() = *entries;
        const std::uint64_t sent_last = prev + req->log_entries().size();
        // Read before sending, so the lease starts no later than the moment the follower begins
        // refusing votes.
        const std::uint64_t sent_at = now(), sent_term = term_;
        pr.in_flight = true;
        send(p, req, [this, p, sent_last, sent_at, sent_term](ptr<resp_msg>& resp, ptr<nuraft::rpc_exception>& err) {
            // Clears on errors too, so a later heartbeat can retry. An answer to an earlier term's
            // request must not clear the flag of a newer one.
            if (sent_term == term_) peer_[p].in_flight = false;
            if (err || !resp) return;
            if (resp->get_term() > term_) return adopt_term(resp->get_term());
            if (role_ != Role::leader || term_ != sent_term) return;
            Peer& q = peer_[p];
            if (resp->get_accepted()) {
                // The follower reports its durable end, which may include entries this request did
                // not check. With sent_last 73, a report of durable 80 counts as 73 and one of 70
                // as 70. The maximum keeps match from moving back.
                q.match = std::max(q.match, std::min(resp->get_next_idx() - 1, sent_last));
                q.next = std::max(q.next, sent_last + 1);
                q.acked_round_us = std::max(q.acked_round_us, sent_at);
                update_lease();
                advance_commit();
                // The follower has the entries but has not synced them yet: ask again soon
                // rather than at the next heartbeat.
                if (q.match < sent_last)
                    ctx_->scheduler_->schedule(poll_task_[p], kPollMs);
                else if (q.next < log_->next_slot())
                    send_append(p);
            } else {
                // Steps back by at least one but never below 1. With next at 10, a follower whose
                // log ends at 4 answers 5 and skips the gap in one go.
                q.next = std::max<std::uint64_t>(1, std::min(q.next - 1, resp->get_next_idx()));
            }
        });
    }

    // The lease runs from the send time of the latest round a majority answered.
    void update_lease() {
        // This node counts as having answered now. Among three nodes at time 900, with peer rounds
        // 700 and 400, the second largest is 700: two nodes were in touch at that time or later.
        std::vector<std::uint64_t> rounds{now()};
        for (int p : peers_) rounds.push_back(peer_[p].acked_round_us);
        std::sort(rounds.rbegin(), rounds.rend());
        const std::uint64_t s = rounds[majority() - 1];
        // Zero means that no majority has answered in this term, so there is no lease yet.
        if (s) lease_expiry_ = std::max(lease_expiry_, s + lease_window_us_);
    }

    void advance_commit() {
        const std::uint64_t own = log_->last_durable_index();
        std::uint64_t candidate = own;
        // The bug takes the leader's own durable index without asking the others.
        if (!commit_early_) {
            std::vector<std::uint64_t> m{own};
            for (int p : peers_) m.push_back(peer_[p].match);
            // Sorted downwards, the majority-th value is held by a majority. Own 8 with matches 7
            // and 5 gives 7.
            std::sort(m.rbegin(), m.rend());
            candidate = m[majority() - 1];
        }
        // Only an entry of the current term commits by counting; earlier ones follow it.
        if (candidate > commit_ && log_->term_at(candidate) == term_) {
            commit_ = candidate;
            apply();
        }
    }

    void apply() {
        // Entries apply one by one in index order. A missing entry ends the loop without advancing
        // applied_, so the next call resumes at the same index.
        while (applied_ < commit_) {
            const std::uint64_t idx = applied_ + 1;
            ptr<log_entry> e = log_->entry_at(idx);
            if (!e) break;
            const std::string_view payload = e->get_buf().view();
            Command c = decode(payload);
            ClientReply reply{true, std::nullopt, id_};
            if (c.kind == 'P') {
                kv_[c.key] = c.a;
            } else if (c.kind == 'C') {
                auto it = kv_.find(c.key);
                // A missing key also fails the compare, and a failed compare leaves the map as it
                // was.
                reply.compare_failed = it == kv_.end() || it->second != c.a;
                if (!reply.compare_failed) it->second = c.b;
            } else if (c.kind == 'B') {
                auto it = kv_.find(c.key);
                if (it != kv_.end()) reply.value = it->second;
            }
            qm::Fnv1a64 h;
            // Chaining the previous digest makes the value depend on the entire applied sequence,
            // so nodes that applied the same entries agree at each index.
            h.add_u64(digest_);
            h.add_u64(idx);
            h.add_u64(e->get_term());
            h.add(payload);
            digest_ = h.value();
            applied_ = idx;
            applied_term_ = e->get_term();
            env_.note_applied(idx, applied_term_, digest_);
            if (c.kind != 'N') {
                auto it = pending_.find(c.id);
                // Nodes that did not take the request themselves find no callback here and just
                // apply the entry.
                if (it != pending_.end()) {
                    // Moved out and erased before the call, with the applied state already
                    // updated, so a callback that issues another request meets consistent members
                    // and cannot invalidate the iterator.
                    auto done = std::move(it->second);
                    pending_.erase(it);
                    done(reply);
                }
            }
        }
    }

    // The last term decides before the length does: a log ending in term 3 at index 5 beats one
    // ending in term 2 at index 9. An equal log is good enough.
    bool log_up_to_date(const req_msg& req) {
        const std::uint64_t last = log_->next_slot() - 1;
        const std::uint64_t last_term = log_->term_at(last);
        return req.get_last_log_term() > last_term ||
               (req.get_last_log_term() == last_term && req.get_last_log_idx() >= last);
    }

    // Would this node vote in the asked-for term? Nothing changes here.
    ptr<resp_msg> on_prevote(req_msg& req) {
        const bool yes =
            role_ != Role::leader && now() >= refuse_votes_until_ && req.get_term() > term_ && log_up_to_date(req);
        return cs_new<resp_msg>(term_, msg_type::pre_vote_response, id_, req.get_src(), 0, yes);
    }

    ptr<resp_msg> on_vote_request(req_msg& req) {
        // Carries the term from before any adoption, so it serves only the early refusals. The
        // answers further down are built anew with the adopted term.
        auto resp = cs_new<resp_msg>(term_, msg_type::request_vote_response, id_, req.get_src());
        // A live leader, or a follower that heard from one lately, does not help depose it.
        if (role_ == Role::leader) return resp;
        // Refuses before looking at the term, so a higher term in the request does not disturb a
        // follower of a live leader.
        if (now() < refuse_votes_until_) return resp;
        if (req.get_term() < term_) return resp;
        if (req.get_term() > term_) adopt_term(req.get_term());
        const bool up_to_date = log_up_to_date(req);
        // A repeated request from the candidate already voted for is granted again, which does not
        // add a second vote to the term.
        const bool may_vote = voted_for_ == -1 || voted_for_ == req.get_src() || double_vote_;
        if (up_to_date && may_vote) {
            voted_for_ = req.get_src();
            // Saved before the grant is returned, because the candidate may count it at once.
            persist();
            reset_election();
            env_.loop.trace()
                .begin(env_.loop.now(), id_, "vote")
                .kv("term", term_)
                .kv("for", static_cast<std::uint64_t>(voted_for_))
                .end();
            return cs_new<resp_msg>(term_, msg_type::request_vote_response, id_, req.get_src(), 0, true);
        }
        return cs_new<resp_msg>(term_, msg_type::request_vote_response, id_, req.get_src());
    }

    ptr<resp_msg> on_append(req_msg& req) {
        if (req.get_term() < term_)
            return cs_new<resp_msg>(term_, msg_type::append_entries_response, id_, req.get_src());
        if (req.get_term() > term_) {
            // Within the current term the vote is kept; only a higher term clears it.
            term_ = req.get_term();
            voted_for_ = -1;
            persist();
        }
        // This also ends a candidacy in the same term, since an append shows that the term already
        // has a leader.
        become_follower(req.get_src());
        // Renewed before the log check, so even an append refused below counts as hearing from the
        // leader.
        refuse_votes_until_ = now() + vote_refusal_us_;
        reset_election();
        const std::uint64_t prev = req.get_last_log_idx();
        // The entry before the new ones must match in index and term, or the logs could differ
        // further down. An append from the very start has prev 0 and needs no check.
        if (prev > 0 && (prev >= log_->next_slot() || log_->term_at(prev) != req.get_last_log_term())) {
            return cs_new<resp_msg>(term_, msg_type::append_entries_response, id_, req.get_src(),
                                    std::max<std::uint64_t>(1, std::min(log_->next_slot(), prev)), false);
        }
        std::uint64_t i = prev + 1;
        bool wrote = false;
        for (auto& e : req.log_entries()) {
            // Entries already held with the same term are left alone, so a repeated or delayed
            // append does not rewrite what followed them.
            if (i < log_->next_slot()) {
                if (log_->term_at(i) != e->get_term()) {
                    log_->write_at(i, e);
                    wrote = true;
                }
            } else {
                log_->append(e);
                wrote = true;
            }
            ++i;
        }
        if (wrote) log_->end_of_append_batch(prev + 1, req.log_entries().size());
        const std::uint64_t last_new = prev + req.log_entries().size();
        // Only entries up to last_new are known to match the leader's log. With a leader commit of
        // 10 and a request reaching 8, commit stops at 8 even if this log is longer.
        const std::uint64_t new_commit = std::min(req.get_commit_idx(), last_new);
        if (new_commit > commit_) {
            commit_ = new_commit;
            apply();
        }
        // Only durable entries are acknowledged, since the leader counts them towards a commit
        // that must survive a crash. The leader asks again for the rest. The bug acknowledges
        // appended ones instead.
        const std::uint64_t acked = skip_fsync_ ? log_->next_slot() - 1 : log_->last_durable_index();
        return cs_new<resp_msg>(term_, msg_type::append_entries_response, id_, req.get_src(), acked + 1, true);
    }

    SimNodeEnv env_;
    int id_;
    ptr<nuraft::context> ctx_;
    ptr<SimLogStore> log_;
    nuraft::raft_clock& clock_;
    nuraft::random_source& random_;
    nuraft::raft_params params_;
    bool double_vote_ = false, commit_early_ = false, skip_fsync_ = false, stale_read_ = false;
    std::uint64_t lease_window_us_ = 0, vote_refusal_us_ = 0;

    std::vector<int> peers_;
    std::vector<Peer> peer_;
    std::vector<ptr<nuraft::rpc_client>> clients_;
    std::uint64_t term_ = 0;
    std::int32_t voted_for_ = -1;
    Role role_ = Role::follower;
    std::int32_t leader_ = -1;
    // Measured on this node's own clock in microseconds, like election_deadline_ and
    // lease_expiry_.
    std::uint64_t refuse_votes_until_ = 0;
    std::uint64_t election_deadline_ = 0;
    std::set<int> votes_, prevotes_;
    std::uint64_t prevote_round_ = 0;
    // applied_ does not pass commit_. Neither is saved, so a restarted node begins at 0 and
    // rebuilds the map and digest from its log.
    std::uint64_t commit_ = 0, applied_ = 0, applied_term_ = 0;
    std::uint64_t digest_ = qm::Fnv1a64::offset_basis;
    std::map<std::string, std::int64_t> kv_;
    std::unordered_map<std::uint64_t, std::function<void(const ClientReply&)>> pending_;
    std::uint64_t lease_expiry_ = 0;
    ptr<nuraft::delayed_task> election_task_, heartbeat_task_;
    std::vector<ptr<nuraft::delayed_task>> poll_task_;
};

}  // namespace

std::shared_ptr<SimNode> make_fake_node(SimNodeEnv& env) {
    // The node reads and writes its log directly from the constructor's copy on, so the
    // environment must supply one.
    if (!env.log) throw std::invalid_argument("the fake node keeps its log in its own file only");
    // Must be owned by a shared pointer, because start() calls shared_from_this().
    return std::make_shared<FakeNode>(env);
}

}  // namespace murre::sim
