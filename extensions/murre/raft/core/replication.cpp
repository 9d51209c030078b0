// Replication: appends and heartbeats to each peer, their answers, the follower's side of an
// append, leadership expiry and the lease base.
#include <algorithm>

#include "extensions/murre/raft/core/raft_server.hpp"

namespace nuraft {

namespace {
// How soon a leader asks again when a follower has the entries but not yet on disk.
constexpr std::int32_t kDurablePollMs = 5;
}  // namespace

void raft_server::send_to(peer& p, ptr<req_msg> req, std::function<void(ptr<resp_msg>, bool failed)> done) {
    if (!p.client || p.client->is_abandoned())
        p.client = ctx_->rpc_cli_factory_->create_client(p.config->get_endpoint());
    if (!p.client) {
        post_rpc([weak = weak_from_this(), done = std::move(done)] {
            if (auto self = weak.lock()) {
                std::lock_guard lk(self->lock_);
                if (!self->stopped_.load()) done(nullptr, true);
            }
        });
        return;
    }
    rpc_handler h = [weak = weak_from_this(), done = std::move(done)](ptr<resp_msg>& resp, ptr<rpc_exception>& err) {
        auto self = weak.lock();
        if (!self) return;
        self->post_rpc([weak, done, resp, failed = err != nullptr || resp == nullptr] {
            if (auto s = weak.lock()) {
                std::lock_guard lk(s->lock_);
                if (!s->stopped_.load() && !s->exited_.load()) done(resp, failed);
            }
        });
    };
    p.client->send(req, h, static_cast<std::uint64_t>(params_.election_timeout_lower_bound_ms));
}

void raft_server::send_append(peer& p, bool heartbeat_only) {
    if (exited_.load() || !is_leader()) return;
    bool& in_flight = heartbeat_only ? p.heartbeat_in_flight : p.data_in_flight;
    if (in_flight) return;
    const std::uint64_t prev = p.next_idx - 1;
    // Entries before the log start reach a follower by snapshot, which this core lacks.
    if (prev + 1 < log_->start_index()) return;
    auto req = cs_new<req_msg>(get_term(), msg_type::append_entries_request, id_, p.config->get_id(),
                               log_->term_at(prev), prev, get_committed_log_idx());
    if (!heartbeat_only) {
        const std::uint64_t end = std::min<std::uint64_t>(log_->next_slot(), p.next_idx + params_.max_append_size);
        if (end > p.next_idx)
            if (auto entries = log_->log_entries(p.next_idx, end)) req->log_entries() = *entries;
    }
    const std::uint64_t sent_last = prev + req->log_entries().size();
    const std::uint64_t sent_at = now_us(), term = get_term();
    const std::int32_t to = p.config->get_id();
    in_flight = true;
    send_to(p, req, [this, to, term, prev, sent_last, sent_at, heartbeat_only](ptr<resp_msg> resp, bool failed) {
        on_append_resp(to, term, prev, sent_last, sent_at, !heartbeat_only, resp, failed);
    });
}

void raft_server::on_heartbeat_timer() {
    std::lock_guard lk(lock_);
    if (exited_.load() || stopped_.load() || !is_leader()) return;
    check_leadership_expiry();
    if (!is_leader()) return;
    for (auto& [pid, p] : peers_) send_append(p, p.data_in_flight);
    // A log store that does not report durability is still caught up with here.
    advance_commit();
    ctx_->scheduler_->schedule(heartbeat_task_, params_.heartbeat_interval_ms);
}

void raft_server::on_append_resp(std::int32_t to, std::uint64_t term, std::uint64_t prev, std::uint64_t sent_last,
                                 std::uint64_t sent_at, bool data, ptr<resp_msg> resp, bool failed) {
    auto it = peers_.find(to);
    if (it == peers_.end()) return;
    peer& p = it->second;
    if (term == get_term()) (data ? p.data_in_flight : p.heartbeat_in_flight) = false;
    if (!failed && resp && resp->get_term() > get_term()) return adopt_term(resp->get_term());
    if (!is_leader() || term != get_term()) return;
    if (failed) {
        if (data) ctx_->scheduler_->schedule(p.retry_task, std::max(1, params_.rpc_failure_backoff_ms));
        return;
    }
    if (resp->get_type() != msg_type::append_entries_response || resp->get_src() != to || resp->get_term() != term)
        return;
    if (resp->get_accepted()) {
        // The follower names its durable end; only what this request carried is known to match.
        const std::uint64_t durable = std::min(resp->get_next_idx() > 0 ? resp->get_next_idx() - 1 : 0, sent_last);
        p.matched_idx = std::max(p.matched_idx, durable);
        p.last_log_idx = std::max(p.last_log_idx, durable);
        if (data) p.next_idx = std::max(p.next_idx, sent_last + 1);
        p.last_succ_send_us = std::max(p.last_succ_send_us, faults_.answer_arrival_lease ? now_us() : sent_at);
        update_lease();
        advance_commit();
        if (!data) return;
        if (p.matched_idx < sent_last)
            ctx_->scheduler_->schedule(p.retry_task, std::min(kDurablePollMs, params_.heartbeat_interval_ms));
        else if (p.next_idx < log_->next_slot())
            send_append(p, false);
        return;
    }
    if (!data) return;
    // Back to the follower's hint, never below what it already holds.
    const std::uint64_t hint = std::min(resp->get_next_idx(), prev);
    const std::uint64_t was = p.next_idx;
    p.next_idx = std::max({p.matched_idx + 1, hint, std::uint64_t{1}});
    // A refusal that moves nothing is not retried at once, or the pair would spin.
    if (p.next_idx == was)
        ctx_->scheduler_->schedule(p.retry_task, std::max(1, params_.rpc_failure_backoff_ms));
    else
        send_append(p, false);
}

std::uint64_t raft_server::acked_index(std::uint64_t verified_last) {
    const std::uint64_t durable = faults_.count_appended ? log_->next_slot() - 1 : log_->last_durable_index();
    return std::min({durable, verified_last, log_->next_slot() - 1});
}

ptr<resp_msg> raft_server::handle_append(req_msg& req) {
    auto answer = [&](bool ok, std::uint64_t next) {
        auto r = cs_new<resp_msg>(get_term(), msg_type::append_entries_response, id_, req.get_src());
        if (ok)
            r->accept(next);
        else
            r = cs_new<resp_msg>(get_term(), msg_type::append_entries_response, id_, req.get_src(), next, false);
        return r;
    };
    if (req.get_term() < get_term()) return answer(false, log_->next_slot());
    if (req.get_term() > get_term()) {
        term_ = req.get_term();
        voted_for_ = -1;
        persist_state();
        if (exited_.load()) return nullptr;
    } else if (is_leader()) {
        return answer(false, log_->next_slot());  // two leaders of one term cannot be
    }
    if (get_role() != role::follower || get_leader() != req.get_src()) become_follower(req.get_src());
    last_leader_contact_us_ = now_us();
    push_election_deadline();
    target_priority_ = max_priority_;

    const std::uint64_t prev = req.get_last_log_idx();
    const std::uint64_t next_slot = log_->next_slot();
    if (prev >= next_slot) return answer(false, next_slot);
    if (prev + 1 < log_->start_index()) return answer(false, log_->start_index());
    if (prev > 0 && log_->term_at(prev) != req.get_last_log_term()) {
        // Skip back over the whole conflicting term, but never below what is committed.
        const std::uint64_t t = log_->term_at(prev);
        std::uint64_t i = prev;
        while (i > get_committed_log_idx() + 1 && i > log_->start_index() && log_->term_at(i - 1) == t) --i;
        return answer(false, std::max<std::uint64_t>(i, 1));
    }
    const auto& entries = req.log_entries();
    std::uint64_t last_term = req.get_last_log_term();
    for (const auto& e : entries) {
        if (!e || e->get_term() < last_term || e->get_term() > req.get_term()) return answer(false, next_slot);
        last_term = e->get_term();
    }
    std::uint64_t idx = prev + 1, first_written = 0, written = 0;
    bool config_touched = false;
    try {
        for (auto e : entries) {
            if (idx < log_->next_slot()) {
                if (log_->term_at(idx) != e->get_term()) {
                    // A conflict at or below the commit index means the sender is not a leader
                    // whose log holds what we committed.
                    if (idx <= get_committed_log_idx()) return answer(false, next_slot);
                    log_->write_at(idx, e);
                    if (!first_written) first_written = idx;
                    ++written;
                    config_touched = true;  // a configuration may have been cut off
                }
            } else {
                log_->append(e);
                if (!first_written) first_written = idx;
                ++written;
                config_touched = config_touched || e->get_val_type() == log_val_type::conf;
            }
            ++idx;
        }
        if (written) log_->end_of_append_batch(first_written, written);
        if (config_touched) adopt_config_from_log();
    } catch (const std::exception&) {
        fail(-1);
        return nullptr;
    }
    const std::uint64_t verified_last = prev + entries.size();
    const std::uint64_t commit = std::min(req.get_commit_idx(), verified_last);
    if (commit > get_committed_log_idx()) set_commit_index(commit);
    return answer(true, acked_index(verified_last) + 1);
}

std::uint64_t raft_server::lease_quorum_base(std::vector<std::uint64_t> bases, std::uint64_t now) {
    bases.push_back(now);
    std::sort(bases.rbegin(), bases.rend());
    return bases[bases.size() / 2];
}

std::uint64_t raft_server::quorum_base_us() const {
    std::vector<std::uint64_t> bases;
    for (const auto& [pid, p] : peers_)
        if (!p.config->is_learner()) bases.push_back(p.last_succ_send_us);
    return lease_quorum_base(std::move(bases), now_us());
}

void raft_server::update_lease() {
    if (single_voter_.load()) return;
    lease_base_us_ = quorum_base_us();
}

void raft_server::check_leadership_expiry() {
    if (single_voter_.load()) return;
    const std::uint64_t expiry_us =
        static_cast<std::uint64_t>(params_.leadership_expiry_ms ? params_.leadership_expiry_ms
                                                                : params_.election_timeout_upper_bound_ms) *
        1000;
    const std::uint64_t now = now_us();
    if (!leader_since_us_) leader_since_us_ = now;  // leader since
    const std::uint64_t base = std::max(quorum_base_us(), leader_since_us_);
    if (now > base + expiry_us) become_follower(-1);
}

std::uint64_t raft_server::leader_lease_expiry_us() const {
    if (exited_.load(std::memory_order_acquire) || !is_leader()) return 0;
    const std::uint64_t at = index_at_becoming_leader_.load(std::memory_order_acquire);
    if (at == 0 || get_committed_log_idx() < at) return 0;
    std::uint64_t window;
    if (faults_.answer_arrival_lease) {
        std::int64_t d = params_.election_timeout_lower_bound_ms - params_.heartbeat_interval_ms / 2;
        if (params_.heartbeat_interval_ms > d) d = params_.heartbeat_interval_ms;
        window = static_cast<std::uint64_t>(std::max<std::int64_t>(d, 1)) * 2000;
    } else {
        window = static_cast<std::uint64_t>(static_cast<double>(lower_bound_us()) * (1 - 2 * clock_drift_bound)) - 1000;
    }
    if (single_voter_.load(std::memory_order_acquire)) return clock_->monotonic_us() + window;
    const std::uint64_t base = lease_base_us_.load(std::memory_order_acquire);
    return base ? base + window : 0;
}

}  // namespace nuraft
