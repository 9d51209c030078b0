// Elections: the election timer, pre-vote, priorities, votes and the role changes.
#include <algorithm>

#include "extensions/murre/raft/core/raft_server.hpp"

namespace nuraft {

void raft_server::arm_election_timer(bool fixed) {
    if (fixed)
        election_deadline_us_ = now_us() + static_cast<std::uint64_t>(params_.election_timeout_upper_bound_ms) * 1000;
    else
        push_election_deadline();
    const std::uint64_t wait = election_deadline_us_ - now_us();
    ctx_->scheduler_->schedule(election_task_, static_cast<std::int32_t>((wait + 999) / 1000));
}

// Moves the deadline without a new timer event; an early firing re-arms for the rest.
void raft_server::push_election_deadline() {
    const auto lo = static_cast<std::uint64_t>(params_.election_timeout_lower_bound_ms);
    const auto hi = static_cast<std::uint64_t>(params_.election_timeout_upper_bound_ms);
    election_deadline_us_ = now_us() + (lo + random_->next_u64() % (hi - lo + 1)) * 1000;
}

std::int32_t raft_server::vote_timeout_ms() const {
    return faults_.one_timeout_election ? params_.election_timeout_lower_bound_ms
                                        : params_.election_timeout_upper_bound_ms;
}

// Within the election lower bound after contact with a live leader of our term (or our own
// start), a node refuses votes: the leader's lease counts on it.
bool raft_server::within_vote_refusal() const {
    if (faults_.no_vote_refusal) return false;
    if (is_leader()) return true;
    return now_us() < last_leader_contact_us_ + lower_bound_us();
}

void raft_server::decay_target_priority() {
    if (target_priority_ > 1) {
        target_priority_ = std::max(1, target_priority_ - std::max(1, target_priority_ / 5));
    } else if (params_.allow_temporary_zero_priority_leader) {
        target_priority_ = 0;
    }
}

void raft_server::on_election_timer() {
    std::lock_guard lk(lock_);
    if (exited_.load() || stopped_.load()) return;
    const std::uint64_t now = now_us();
    if (is_leader()) {
        ctx_->scheduler_->schedule(election_task_, params_.election_timeout_lower_bound_ms);
        return;
    }
    // Standing inside the refusal window would count our own vote against a live lease.
    // The sole voter has no other leader whose lease it could break.
    const std::uint64_t refuse_until =
        faults_.no_vote_refusal || single_voter_.load() ? 0 : last_leader_contact_us_ + lower_bound_us();
    if (election_deadline_us_ < refuse_until) election_deadline_us_ = refuse_until;
    if (now < election_deadline_us_) {
        const std::uint64_t wait = election_deadline_us_ - now;
        ctx_->scheduler_->schedule(election_task_, static_cast<std::int32_t>((wait + 999) / 1000));
        return;
    }
    // A leaderless election timeout.
    leader_ = -1;
    if (get_role() == role::candidate) become_follower(-1);
    auto me = config_->get_server(id_);
    const bool may_stand = me && !me->is_learner() && !removed_ && me->get_priority() >= target_priority_ &&
                           (me->get_priority() > 0 || target_priority_ == 0);
    decay_target_priority();
    // A node that may not stand yet waits a whole upper bound per step of the target: each
    // step then ends after every higher priority had its turn, so the highest live priority
    // stands first, not whoever drew the shortest timeouts.
    arm_election_timer(!may_stand);
    if (may_stand) start_pre_vote();
}

bool raft_server::log_up_to_date(const req_msg& req) const {
    const std::uint64_t last = log_->next_slot() - 1;
    const std::uint64_t last_term = term_of(last);
    return req.get_last_log_term() > last_term ||
           (req.get_last_log_term() == last_term && req.get_last_log_idx() >= last);
}

// Asks whether an election could succeed without raising anyone's term, so that a node cut
// off for a while does not depose a live leader when it returns.
void raft_server::start_pre_vote() {
    const std::uint64_t round = ++election_round_;
    granted_ = {id_};
    if (static_cast<int>(granted_.size()) * 2 > voter_count()) return start_election();
    const std::uint64_t last = log_->next_slot() - 1;
    for (auto& [pid, p] : peers_) {
        if (p.config->is_learner()) continue;
        auto req = cs_new<req_msg>(get_term() + 1, msg_type::pre_vote_request, id_, pid, term_of(last), last,
                                   get_committed_log_idx());
        send_to(
            p, req,
            [this, round, pid](ptr<resp_msg> resp, bool failed) {
                if (!failed && resp) on_pre_vote_resp(round, pid, resp);
            },
            vote_timeout_ms());
    }
}

void raft_server::on_pre_vote_resp(std::uint64_t round, std::int32_t from, ptr<resp_msg> resp) {
    if (exited_.load() || round != election_round_ || get_role() != role::follower) return;
    if (resp->get_type() != msg_type::pre_vote_response || resp->get_src() != from) return;
    if (!resp->get_accepted()) {
        if (resp->get_term() > get_term()) adopt_term(resp->get_term());
        return;
    }
    if (std::find(granted_.begin(), granted_.end(), from) != granted_.end()) return;
    granted_.push_back(from);
    if (static_cast<int>(granted_.size()) * 2 <= voter_count()) return;
    // Grants may arrive after a leader was heard from: inside the refusal window no
    // election starts, whatever the round counted.
    if (within_vote_refusal()) {
        ++election_round_;
        return;
    }
    start_election();
}

void raft_server::start_election() {
    term_ = get_term() + 1;
    voted_for_ = id_;
    persist_state();
    if (exited_.load()) return;
    // The candidacy's own timeout starts once term and vote are durable: a slow write must
    // not use up the time its votes have to come back.
    if (!faults_.one_timeout_election) push_election_deadline();
    role_ = static_cast<std::uint8_t>(role::candidate);
    leader_ = -1;
    ++election_round_;
    granted_ = {id_};
    if (static_cast<int>(granted_.size()) * 2 > voter_count()) return become_leader();
    const std::uint64_t last = log_->next_slot() - 1;
    const std::uint64_t term = get_term();
    for (auto& [pid, p] : peers_) {
        if (p.config->is_learner()) continue;
        auto req = cs_new<req_msg>(term, msg_type::request_vote_request, id_, pid, term_of(last), last,
                                   get_committed_log_idx());
        if (takeover_election_)
            req->log_entries().push_back(
                cs_new<log_entry>(term, buffer::from_string(takeover_tag), log_val_type::custom));
        send_to(
            p, req,
            [this, term, pid](ptr<resp_msg> resp, bool failed) {
                if (!failed && resp) on_vote_resp(term, pid, resp);
            },
            vote_timeout_ms());
    }
}

void raft_server::on_vote_resp(std::uint64_t term, std::int32_t from, ptr<resp_msg> resp) {
    if (exited_.load() || resp->get_type() != msg_type::request_vote_response || resp->get_src() != from) return;
    if (resp->get_term() > get_term()) return adopt_term(resp->get_term());
    const bool this_election = get_term() == term && resp->get_term() == term;
    if (get_role() != role::candidate || !(this_election || faults_.stale_vote_grant) || !resp->get_accepted()) return;
    if (std::find(granted_.begin(), granted_.end(), from) != granted_.end()) return;
    granted_.push_back(from);
    if (static_cast<int>(granted_.size()) * 2 > voter_count()) become_leader();
}

void raft_server::become_leader() {
    role_ = static_cast<std::uint8_t>(role::leader);
    leader_ = id_;
    lease_base_us_ = 0;
    lease_forfeited_ = false;
    leader_since_us_ = 0;
    const std::uint64_t next = log_->next_slot();
    for (auto& [pid, p] : peers_) {
        p.next_idx = next;
        p.matched_idx = 0;
        p.last_succ_send_us = 0;
        p.commit_sent = 0;
        p.data_in_flight = 0;
        p.heartbeat_in_flight = false;
        // The first batch probes where the follower's log ends.
        p.probing = true;
        ++p.send_epoch;
    }
    // The configuration entry of the new term: once it commits, every entry before it has.
    const std::uint64_t at = append_config(cs_new<cluster_config>(*config_));
    if (!at) return;
    index_at_becoming_leader_ = at;
    target_priority_ = max_priority_;
    if (single_voter_.load()) lease_base_us_ = 1;
    cb_func::Param param{id_, id_, -1, nullptr};
    ctx_->get_cb_func().call(cb_func::BecomeLeader, &param);
    on_heartbeat_timer();
    advance_commit();
}

void raft_server::become_follower(std::int32_t leader) {
    const role was = get_role();
    role_ = static_cast<std::uint8_t>(role::follower);
    leader_ = leader;
    lease_base_us_ = 0;
    if (transfer_to_ != -1) end_transfer();
    if (was == role::leader) {
        ctx_->scheduler_->cancel(heartbeat_task_);
        for (auto& [pid, p] : peers_) ctx_->scheduler_->cancel(p.retry_task);
        // This node no longer commits what it proposed: its callers learn at once that the
        // outcome is unknown (a later leader may still commit the entries) instead of at their
        // time-out.
        for (auto& [idx, pr] : pending_) {
            if (!pr.result) continue;
            post_commit([lost = std::move(pr.result)] {
                ptr<std::exception> err;
                lost->set_result(nullptr, err, CANCELLED);
            });
        }
        pending_.clear();
    }
    if (was != role::follower) {
        ++election_round_;
        cb_func::Param param{id_, leader, -1, nullptr};
        ctx_->get_cb_func().call(cb_func::BecomeFollower, &param);
    }
    if (!election_timer_on_) {
        election_timer_on_ = true;
        arm_election_timer();
    }
}

void raft_server::adopt_term(std::uint64_t term) {
    term_ = term;
    voted_for_ = -1;
    persist_state();
    become_follower(-1);
}

ptr<resp_msg> raft_server::handle_pre_vote(req_msg& req) {
    auto resp = cs_new<resp_msg>(get_term(), msg_type::pre_vote_response, id_, req.get_src());
    auto me = config_->get_server(id_);
    if (!me || me->is_learner() || !is_voter(req.get_src())) return resp;
    if (within_vote_refusal()) return resp;
    if (req.get_term() <= get_term() || !log_up_to_date(req)) return resp;
    resp->accept(log_->next_slot());
    return resp;
}

ptr<resp_msg> raft_server::handle_vote(req_msg& req) {
    auto refusal = [&] { return cs_new<resp_msg>(get_term(), msg_type::request_vote_response, id_, req.get_src()); };
    auto me = config_->get_server(id_);
    if (!me || me->is_learner() || !is_voter(req.get_src())) return refusal();
    // Refused without raising the term, so a live leader is not deposed by it; a successor
    // named by the leader passes.
    if (within_vote_refusal() && !is_takeover(req)) return refusal();
    if (req.get_term() < get_term()) return refusal();
    const bool newer_term = req.get_term() > get_term();
    const bool grant = log_up_to_date(req) && (newer_term || voted_for_ == -1 || voted_for_ == req.get_src());
    if (newer_term && (!grant || faults_.one_timeout_election)) {
        adopt_term(req.get_term());
        if (exited_.load()) return nullptr;
    }
    if (!grant) return refusal();
    if (newer_term && !faults_.one_timeout_election) {
        // The new term and the vote in it reach the disk in one write.
        term_ = req.get_term();
        voted_for_ = req.get_src();
        persist_state();
        if (exited_.load()) return nullptr;
        become_follower(-1);
    } else {
        voted_for_ = req.get_src();
        persist_state();
        if (exited_.load()) return nullptr;
    }
    push_election_deadline();
    auto resp = refusal();
    resp->accept(log_->next_slot());
    return resp;
}

}  // namespace nuraft
