// Replication: appends and heartbeats to each peer, their answers, the follower's side of an
// append, leadership expiry and the lease base.
#include <algorithm>

#include "extensions/murre/raft/core/raft_server.hpp"
#include "extensions/murre/raft/types/pack_codec.hpp"

namespace nuraft {

void raft_server::send_to(peer& p, ptr<req_msg> req, std::function<void(ptr<resp_msg>, bool failed)> done,
                          std::int32_t timeout_ms) {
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
    p.client->send(req, h,
                   static_cast<std::uint64_t>(timeout_ms > 0 ? timeout_ms : params_.election_timeout_lower_bound_ms));
}

std::uint64_t raft_server::start_data_send(peer& p) {
    ++p.data_in_flight;
    p.data_progress_us = now_us();
    return p.flight;
}

bool raft_server::end_data_send(peer& p, std::uint64_t term, std::uint64_t flight) {
    if (flight != p.flight) return false;
    if (term == get_term() && p.data_in_flight > 0) --p.data_in_flight;
    p.data_progress_us = now_us();
    return true;
}

void raft_server::abandon_stalled_sends(peer& p) {
    if (p.data_in_flight == 0 || now_us() < p.data_progress_us + 2 * lower_bound_us()) return;
    ++p.flight;
    p.data_in_flight = 0;
    rewind(p, p.matched_idx + 1);
}

std::int32_t raft_server::window(const peer& p) const {
    return p.probing ? 1 : std::max(1, params_.max_appends_in_flight);
}

void raft_server::rewind(peer& p, std::uint64_t next) {
    ++p.send_epoch;
    p.probing = true;
    p.next_idx = std::max({p.matched_idx + 1, next, std::uint64_t{1}});
}

bool raft_server::send_append(peer& p, bool heartbeat_only) {
    if (exited_.load() || !is_leader()) return false;
    if (heartbeat_only ? p.heartbeat_in_flight : p.data_in_flight >= window(p)) return false;
    if (p.joining) {
        if (heartbeat_only || p.data_in_flight) return false;
        send_join(p);
        return true;
    }
    const std::uint64_t prev = p.next_idx - 1;
    // Entries before the log start reach a follower by snapshot, alone on the wire.
    if (needs_snapshot(p)) {
        if (heartbeat_only || p.data_in_flight) return false;
        send_snapshot(p);
        return p.data_in_flight != 0;
    }
    // An empty data append only when none is out: it carries the commit index, or probes.
    if (!heartbeat_only && p.data_in_flight && p.next_idx >= log_->next_slot()) return false;
    if (!heartbeat_only && send_pack(p)) return true;
    auto req = cs_new<req_msg>(get_term(), msg_type::append_entries_request, id_, p.config->get_id(),
                               prev_term(p, prev), prev, get_committed_log_idx());
    if (!heartbeat_only) {
        const std::uint64_t end = std::min<std::uint64_t>(log_->next_slot(), p.next_idx + params_.max_append_size);
        if (end > p.next_idx)
            if (auto entries = log_->log_entries(p.next_idx, end)) {
                req->log_entries() = *entries;
                fit_request_bytes(req->log_entries());
            }
    }
    const std::uint64_t sent_last = prev + req->log_entries().size();
    const std::uint64_t sent_at = now_us(), term = get_term(), epoch = p.send_epoch;
    const std::int32_t to = p.config->get_id();
    p.commit_sent = std::max(p.commit_sent, get_committed_log_idx());
    std::uint64_t flight = 0;
    if (heartbeat_only) {
        p.heartbeat_in_flight = true;
    } else {
        flight = start_data_send(p);
        p.next_idx = sent_last + 1;
    }
    send_to(p, req,
            [this, to, term, epoch, flight, prev, sent_last, sent_at, heartbeat_only](ptr<resp_msg> resp, bool failed) {
                on_append_resp(to, term, epoch, flight, prev, sent_last, sent_at, !heartbeat_only, resp, failed);
            });
    return true;
}

void raft_server::fill_window(peer& p) {
    // A peer that holds the whole log, was matched and knows the commit index needs nothing
    // before the next heartbeat: answering each empty append with another would keep the
    // pair busy at the round-trip rate.
    if (p.next_idx >= log_->next_slot() && !p.probing && !p.joining && p.commit_sent >= get_committed_log_idx()) return;
    // Each send either moves next_idx on or fills the window; the bound is a guard.
    for (int i = 0; i < 64; ++i) {
        const std::uint64_t was = p.next_idx;
        if (!send_append(p, false) || p.next_idx == was || p.next_idx >= log_->next_slot()) return;
    }
}

void raft_server::on_heartbeat_timer() {
    std::lock_guard lk(lock_);
    if (exited_.load() || stopped_.load() || !is_leader()) return;
    check_leadership_expiry();
    if (!is_leader()) return;
    for (auto& [pid, p] : peers_) {
        abandon_stalled_sends(p);
        send_append(p, p.data_in_flight != 0);
    }
    // A log store that does not report durability is still caught up with here.
    advance_commit();
    ctx_->scheduler_->schedule(heartbeat_task_, params_.heartbeat_interval_ms);
}

void raft_server::on_append_resp(std::int32_t to, std::uint64_t term, std::uint64_t epoch, std::uint64_t flight,
                                 std::uint64_t prev, std::uint64_t sent_last, std::uint64_t sent_at, bool data,
                                 ptr<resp_msg> resp, bool failed) {
    auto it = peers_.find(to);
    if (it == peers_.end()) return;
    peer& p = it->second;
    if (!data && term == get_term()) p.heartbeat_in_flight = false;
    const bool given_up = data && !end_data_send(p, term, flight);
    if (!failed && resp && resp->get_term() > get_term()) return adopt_term(resp->get_term());
    if (given_up) return;
    if (!is_leader() || (term != get_term() && !faults_.stale_append_response)) return;
    const bool current = epoch == p.send_epoch;
    if (failed) {
        if (!data) return;
        // What this batch carried did not arrive; later ones would be refused for the gap.
        if (current && term == get_term()) rewind(p, prev + 1);
        ctx_->scheduler_->schedule(p.retry_task, std::max(1, params_.rpc_failure_backoff_ms));
        return;
    }
    const bool answer_type =
        resp->get_type() == msg_type::append_entries_response || resp->get_type() == msg_type::sync_log_response;
    if (!answer_type || resp->get_src() != to) return;
    // A new server does not know this leader yet: it is asked to join first. Its answer
    // carries its own term, older than ours.
    if (!resp->get_accepted() && resp->get_result_code() == SERVER_NOT_FOUND) {
        if (!data || term != get_term() || !p.config->is_learner()) return;
        p.joining = true;
        return ctx_->scheduler_->schedule(p.retry_task, std::max(1, params_.rpc_failure_backoff_ms));
    }
    if (resp->get_term() != term && !faults_.stale_append_response) return;
    if (resp->get_accepted()) {
        // The follower names its durable end; only what this request carried is known to
        // match. The rest it tells of when its store reports it durable.
        const std::uint64_t durable = std::min(resp->get_next_idx() > 0 ? resp->get_next_idx() - 1 : 0, sent_last);
        p.matched_idx = std::max(p.matched_idx, durable);
        p.last_log_idx = std::max(p.last_log_idx, durable);
        if (data) {
            p.next_idx = std::max(p.next_idx, sent_last + 1);
            if (current) p.probing = false;
        }
        p.last_succ_send_us = std::max(p.last_succ_send_us, faults_.answer_arrival_lease ? now_us() : sent_at);
        update_lease();
        advance_commit();
        try_send_takeover();
        if (data) fill_window(p);
        return;
    }
    if (!data) return;
    // A refusal of a batch sent before the last rewind says nothing new.
    if (!current) return fill_window(p);
    // Back to the follower's hint, never below what it already holds.
    const std::uint64_t hint = std::min(resp->get_next_idx(), prev);
    const std::uint64_t sent_from = prev + 1;
    rewind(p, hint);
    // A refusal that moves nothing is not retried at once, or the pair would spin.
    if (p.next_idx == sent_from)
        ctx_->scheduler_->schedule(p.retry_task, std::max(1, params_.rpc_failure_backoff_ms));
    else
        fill_window(p);
}

std::uint64_t raft_server::acked_index(std::uint64_t verified_last) {
    const std::uint64_t durable = faults_.count_appended ? log_->next_slot() - 1 : log_->last_durable_index();
    return std::min({durable, verified_last, log_->next_slot() - 1});
}

bool raft_server::follow_sender(req_msg& req, bool& gone) {
    gone = false;
    if (req.get_term() < get_term()) return false;
    if (req.get_term() > get_term()) {
        term_ = req.get_term();
        voted_for_ = -1;
        persist_state();
        if (exited_.load()) {
            gone = true;
            return false;
        }
    } else if (is_leader()) {
        return false;  // two leaders of one term cannot be
    }
    if (get_role() != role::follower || get_leader() != req.get_src()) become_follower(req.get_src());
    // An accepted leader ends any pre-vote round: its late grants count for nothing.
    ++election_round_;
    last_leader_contact_us_ = now_us();
    push_election_deadline();
    target_priority_ = max_priority_;
    return true;
}

std::uint64_t raft_server::term_of(std::uint64_t idx) const {
    if (idx >= log_->start_index() && idx < log_->next_slot()) return log_->term_at(idx);
    if (last_snapshot_ && idx == last_snapshot_->get_last_log_idx()) return last_snapshot_->get_last_log_term();
    return 0;
}

// A peer further behind than the stale log gap gets packs of the log sync batch size; a
// store that packs nothing (a zero-size pack) leaves it to plain appends.
bool raft_server::send_pack(peer& p) {
    const std::uint64_t last = log_->next_slot() - 1;
    const auto stale = static_cast<std::uint64_t>(std::max(params_.stale_log_gap, 0));
    if (params_.stale_log_gap <= 0 || params_.log_sync_batch_size <= 0 || p.next_idx + stale > last) return false;
    const auto packed = static_cast<std::int32_t>(
        std::min<std::uint64_t>(static_cast<std::uint64_t>(params_.log_sync_batch_size), last + 1 - p.next_idx));
    ptr<buffer> pack = log_->pack(p.next_idx, packed);
    if (!pack || pack->size() == 0) return false;
    // A pack that cannot travel is halved until it can; below one entry, plain appends go.
    auto count = packed;
    while (request_bytes_of(pack->size()) > params_.max_request_bytes) {
        if (count == 1) return false;
        count /= 2;
        pack = log_->pack(p.next_idx, count);
        if (!pack || pack->size() == 0) return false;
    }
    const std::uint64_t prev = p.next_idx - 1;
    auto req = cs_new<req_msg>(get_term(), msg_type::sync_log_request, id_, p.config->get_id(), prev_term(p, prev),
                               prev, get_committed_log_idx());
    req->log_entries().push_back(cs_new<log_entry>(get_term(), pack, log_val_type::log_pack));
    const std::uint64_t sent_last = prev + static_cast<std::uint64_t>(count);
    const std::uint64_t sent_at = now_us(), term = get_term(), epoch = p.send_epoch;
    const std::int32_t to = p.config->get_id();
    const std::uint64_t flight = start_data_send(p);
    p.next_idx = sent_last + 1;
    p.commit_sent = std::max(p.commit_sent, get_committed_log_idx());
    send_to(p, req, [this, to, term, epoch, flight, prev, sent_last, sent_at](ptr<resp_msg> resp, bool failed) {
        on_append_resp(to, term, epoch, flight, prev, sent_last, sent_at, true, resp, failed);
    });
    return true;
}

std::uint64_t raft_server::request_bytes_of(std::uint64_t entry_bytes) {
    return kRequestWireHeaderBytes + kEntryWireHeaderBytes + entry_bytes;
}

void raft_server::fit_request_bytes(std::vector<ptr<log_entry>>& entries) const {
    std::uint64_t bytes = kRequestWireHeaderBytes;
    std::size_t keep = 0;
    for (const auto& e : entries) {
        bytes += kEntryWireHeaderBytes + e->get_buf().size();
        if (keep > 0 && bytes > params_.max_request_bytes) break;
        ++keep;
    }
    entries.resize(keep);
}

ptr<resp_msg> raft_server::handle_append(req_msg& req) {
    return accept_entries(req, msg_type::append_entries_response, req.log_entries(), nullptr);
}

ptr<resp_msg> raft_server::handle_sync_log(req_msg& req) {
    auto refuse = [&] {
        return cs_new<resp_msg>(get_term(), msg_type::sync_log_response, id_, req.get_src(), log_->next_slot(), false);
    };
    const auto& carried = req.log_entries();
    if (carried.size() != 1 || !carried[0] || carried[0]->get_val_type() != log_val_type::log_pack ||
        carried[0]->is_buf_null())
        return refuse();
    std::vector<ptr<log_entry>> entries;
    try {
        entries = duckdb::MurreDecodeRaftLogPack(req.get_last_log_idx() + 1, carried[0]->get_buf());
    } catch (const std::exception&) {
        return refuse();  // cut short or malformed: nothing is written
    }
    if (entries.empty()) return refuse();
    return accept_entries(req, msg_type::sync_log_response, entries, &carried[0]->get_buf());
}

// The follower's side of an append or a pack. A pack that only extends the log goes to the
// store whole through apply_pack; one that overlaps what is held is written entry by entry.
ptr<resp_msg> raft_server::accept_entries(req_msg& req, msg_type answer_type,
                                          const std::vector<ptr<log_entry>>& entries, buffer* pack) {
    auto answer = [&](bool ok, std::uint64_t next) {
        auto r = cs_new<resp_msg>(get_term(), answer_type, id_, req.get_src());
        if (ok)
            r->accept(next);
        else
            r = cs_new<resp_msg>(get_term(), answer_type, id_, req.get_src(), next, false);
        return r;
    };
    bool gone = false;
    if (!follow_sender(req, gone)) return gone ? nullptr : answer(false, log_->next_slot());

    const std::uint64_t prev = req.get_last_log_idx();
    const std::uint64_t next_slot = log_->next_slot();
    if (prev >= next_slot) return answer(false, next_slot);
    // Entries before the log start were applied before they went, so they are committed and
    // match any leader's.
    const bool committed_prefix = prev < log_->start_index();
    if (!committed_prefix && prev > 0 && term_of(prev) != req.get_last_log_term()) {
        // Skip back over the whole conflicting term, but never below what is committed.
        const std::uint64_t t = log_->term_at(prev);
        std::uint64_t i = prev;
        while (i > get_committed_log_idx() + 1 && i > log_->start_index() && log_->term_at(i - 1) == t) --i;
        return answer(false, std::max<std::uint64_t>(i, 1));
    }
    std::uint64_t last_term = req.get_last_log_term();
    for (const auto& e : entries) {
        if (!e || e->get_term() < last_term || e->get_term() > req.get_term()) return answer(false, next_slot);
        last_term = e->get_term();
    }
    std::uint64_t idx = prev + 1, first_written = 0, written = 0;
    bool config_touched = false;
    try {
        if (pack && prev + 1 == log_->next_slot()) {
            log_->apply_pack(prev + 1, *pack);
            first_written = prev + 1;
            written = entries.size();
            idx += entries.size();
            for (const auto& e : entries) config_touched = config_touched || e->get_val_type() == log_val_type::conf;
        }
        for (auto e : written ? std::vector<ptr<log_entry>>{} : entries) {
            if (idx < log_->start_index()) {
                ++idx;
                continue;
            }
            // The switched-off rule: the log ends with what this append carried.
            const bool cut_tail =
                faults_.truncate_every_append && idx == prev + entries.size() && idx + 1 < log_->next_slot();
            if (cut_tail && log_->term_at(idx) == e->get_term()) {
                log_->write_at(idx, e);
                if (!first_written) first_written = idx;
                ++written;
                config_touched = true;
            } else if (idx < log_->next_slot()) {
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
        if (faults_.truncate_every_append && entries.empty() && prev >= log_->start_index() && prev > 0 &&
            prev + 1 < log_->next_slot()) {
            ptr<log_entry> last = log_->entry_at(prev);
            log_->write_at(prev, last);
            first_written = prev;
            written = 1;
            config_touched = true;
        }
        if (written) make_durable(first_written, written);
        if (config_touched) adopt_config_from_log();
    } catch (const std::exception&) {
        fail(-1);
        return nullptr;
    }
    const std::uint64_t verified_last = prev + entries.size();
    std::uint64_t commit = std::min(req.get_commit_idx(), verified_last);
    if (durable_exec_) {
        // What the leader committed counts here once this log holds it durably.
        leader_commit_seen_ = std::max(leader_commit_seen_, commit);
        commit = std::min(commit, log_->last_durable_index());
    }
    if (commit > get_committed_log_idx()) set_commit_index(commit);
    const std::uint64_t acked = acked_index(verified_last);
    if (durable_told_to_ != req.get_src() || durable_told_term_ != get_term()) {
        durable_told_to_ = req.get_src();
        durable_told_term_ = get_term();
        durable_told_ = 0;
    }
    durable_told_ = std::max(durable_told_, acked);
    return answer(true, acked + 1);
}

// The follower's durable end, with the term of the entry there: by log matching the leader
// may count every entry up to it once its own log has that term at that index.
void raft_server::send_durable_notice() {
    if (get_role() != role::follower || removed_) return;
    const std::int32_t leader = get_leader();
    if (leader < 0 || leader == id_ || durable_told_to_ != leader || durable_told_term_ != get_term()) return;
    auto it = peers_.find(leader);
    if (it == peers_.end()) return;
    const std::uint64_t durable = std::min(log_->last_durable_index(), log_->next_slot() - 1);
    if (durable <= durable_told_ || durable < log_->start_index()) return;
    durable_told_ = durable;
    auto req = cs_new<req_msg>(get_term(), msg_type::custom_notification_request, id_, leader, log_->term_at(durable),
                               durable, get_committed_log_idx());
    req->log_entries().push_back(cs_new<log_entry>(get_term(), buffer::from_string(durable_tag), log_val_type::custom));
    send_to(it->second, req, [](ptr<resp_msg>, bool) {});
}

bool raft_server::is_durable_notice(const req_msg& req) {
    const auto& es = req.log_entries();
    return es.size() == 1 && es[0] && es[0]->get_val_type() == log_val_type::custom && !es[0]->is_buf_null() &&
           es[0]->get_buf().view() == durable_tag;
}

ptr<resp_msg> raft_server::handle_durable_notice(req_msg& req) {
    auto r = cs_new<resp_msg>(get_term(), msg_type::custom_notification_response, id_, req.get_src());
    auto it = peers_.find(req.get_src());
    if (!is_leader() || req.get_term() != get_term() || it == peers_.end()) return r;
    const std::uint64_t idx = req.get_last_log_idx();
    // Outside our log (or inside our snapshot) the entry cannot be compared: not counted.
    if (idx < log_->start_index() || idx >= log_->next_slot() || log_->term_at(idx) != req.get_last_log_term())
        return r;
    peer& p = it->second;
    if (idx <= p.matched_idx) return r;
    p.matched_idx = idx;
    p.last_log_idx = std::max(p.last_log_idx, idx);
    r->accept(log_->next_slot());
    advance_commit();
    try_send_takeover();
    return r;
}

std::uint64_t raft_server::lease_quorum_base(std::vector<std::uint64_t> bases, std::uint64_t now) {
    bases.push_back(now);
    std::sort(bases.rbegin(), bases.rend());
    return bases[bases.size() / 2];
}

std::uint64_t raft_server::quorum_base_us() const {
    std::vector<std::uint64_t> bases;
    bases.reserve(peers_.size() + 1);  // and the leader's own
    for (const auto& [pid, p] : peers_)
        if (!p.config->is_learner()) bases.push_back(p.last_succ_send_us);
    return lease_quorum_base(std::move(bases), now_us());
}

void raft_server::update_lease() {
    if (single_voter_.load() || is_transferring() || lease_forfeited_.load()) return;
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
    if (exited_.load(std::memory_order_acquire) || !is_leader() || is_transferring() ||
        lease_forfeited_.load(std::memory_order_acquire))
        return 0;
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
