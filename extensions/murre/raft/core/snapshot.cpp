// Snapshots: made on the commit executor every snapshot distance, sent to a peer behind the
// log start as logical objects one request at a time, installed in object order, and the
// log compacted only once the state machine reports the snapshot made.
#include <algorithm>
#include <stdexcept>

#include "extensions/murre/raft/core/raft_server.hpp"

namespace nuraft {

std::uint64_t raft_server::compaction_point(std::uint64_t snapshot_idx, std::uint64_t reserved,
                                            std::uint64_t last_idx) {
    const std::uint64_t upto = std::min(snapshot_idx, last_idx);
    return upto > reserved ? upto - reserved : 0;
}

std::uint64_t raft_server::create_snapshot(bool) {
    std::lock_guard lk(lock_);
    const std::uint64_t idx = get_sm_commit_idx();
    if (exited_.load() || stopped_.load() || snapshot_in_progress_ || snapshot_asked_ || idx <= get_last_snapshot_idx())
        return 0;
    snapshot_asked_ = true;
    // Applying is serial on the commit executor, so the snapshot sees no half-applied entry.
    post_commit([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        std::lock_guard commit_lk(self->commit_lock_);
        {
            std::lock_guard g(self->lock_);
            self->snapshot_asked_ = false;
        }
        self->maybe_create_snapshot(self->get_sm_commit_idx(), true);
    });
    return idx;
}

ptr<cluster_config> raft_server::config_at(std::uint64_t idx) {
    const std::uint64_t start = log_->start_index();
    for (std::uint64_t i = std::min(idx + 1, log_->next_slot()); i-- > start && i > 0;) {
        auto e = log_->entry_at(i);
        if (!e || e->get_val_type() != log_val_type::conf || e->is_buf_null()) continue;
        if (auto conf = cluster_config::deserialize(e->get_buf())) return conf;
    }
    // Compacted past every configuration entry up to `idx`: the fallback is the newest
    // configuration of a snapshot or a committed entry, and no newer than `idx`.
    if (fallback_idx_ <= idx || !last_snapshot_ || !last_snapshot_->get_last_config()) return stored_config_;
    return last_snapshot_->get_last_config();
}

void raft_server::maybe_create_snapshot(std::uint64_t idx, bool asked) {
    ptr<snapshot> s;
    {
        std::lock_guard lk(lock_);
        if (exited_.load() || stopped_.load() || snapshot_in_progress_ || idx == 0) return;
        const std::uint64_t last = get_last_snapshot_idx();
        if (idx <= last) return;
        if (!asked) {
            const auto distance = static_cast<std::uint64_t>(std::max(params_.snapshot_distance, 0));
            if (distance == 0 || idx < last + distance) return;
        }
        const std::uint64_t term = term_of(idx);
        if (term == 0) return;
        s = cs_new<snapshot>(idx, term, cs_new<cluster_config>(*config_at(idx)), 0, snapshot::logical_object);
        snapshot_in_progress_ = true;
    }
    auto& sm = *ctx_->state_machine_;
    if (!asked && !sm.chk_create_snapshot()) {
        std::lock_guard lk(lock_);
        snapshot_in_progress_ = false;
        return;
    }
    if (faults_.compact_before_done) {
        std::lock_guard lk(lock_);
        const std::uint64_t to = compaction_point(
            idx, static_cast<std::uint64_t>(std::max(params_.reserved_log_items, 0)), log_->next_slot() - 1);
        if (to >= log_->start_index()) log_->compact(to);
    }
    async_result<bool>::handler_type done = [weak = weak_from_this(), s](bool& ok, ptr<std::exception>&) {
        if (auto self = weak.lock()) self->on_snapshot_created(s, ok);
    };
    try {
        sm.create_snapshot(*s, done);
    } catch (const std::exception&) {
        std::lock_guard lk(lock_);
        snapshot_in_progress_ = false;
    }
}

// Only a snapshot the state machine has made lets the log go, and never past its index:
// otherwise a crash leaves neither the entries nor the snapshot.
void raft_server::on_snapshot_created(ptr<snapshot> s, bool ok) {
    std::lock_guard lk(lock_);
    snapshot_in_progress_ = false;
    if (!ok || exited_.load() || s->get_last_log_idx() <= get_last_snapshot_idx()) return;
    last_snapshot_ = s;
    last_snapshot_idx_ = s->get_last_log_idx();
    if (s->get_last_config()) advance_fallback(s->get_last_config());
    std::uint64_t to =
        compaction_point(s->get_last_log_idx(), static_cast<std::uint64_t>(std::max(params_.reserved_log_items, 0)),
                         log_->next_slot() - 1);
    to = std::min(to, followers_compaction_limit());
    if (faults_.compact_before_done || to < log_->start_index()) return;
    try {
        log_->compact(to);
    } catch (const std::exception&) {
        fail(-1);
    }
}

std::uint64_t raft_server::snapshot_timeout_ms() const {
    return static_cast<std::uint64_t>(params_.snapshot_sync_ctx_timeout_ms > 0 ? params_.snapshot_sync_ctx_timeout_ms
                                                                               : params_.client_req_timeout_ms);
}

// A follower being sent a snapshot goes on from the entry after it once it has installed it,
// even if newer snapshots were made meanwhile; one that answers goes on from its matched entry,
// which names the term of what follows. Without this, a follower that needs a snapshot while
// writes go on installs snapshot after snapshot and never applies from the log. A follower
// silent for a snapshot time-out holds nothing back: a node that is down never keeps the log
// from compacting.
std::uint64_t raft_server::followers_compaction_limit() const {
    if (!is_leader()) return UINT64_MAX;
    const std::uint64_t now = now_us(), quiet_us = snapshot_timeout_ms() * 1000;
    std::uint64_t limit = UINT64_MAX;
    for (const auto& [id, p] : peers_) {
        if (p.snp)
            limit = std::min(limit, p.snp->get_last_log_idx());
        else if (p.last_succ_send_us != 0 && now - p.last_succ_send_us <= quiet_us)
            limit = std::min(limit, p.matched_idx == 0 ? 0 : p.matched_idx - 1);
    }
    return limit;
}

std::uint64_t raft_server::prev_term(const peer& p, std::uint64_t idx) const {
    const std::uint64_t term = term_of(idx);
    return term == 0 && idx != 0 && idx == p.installed_idx ? p.installed_term : term;
}

// ---- sending

bool raft_server::needs_snapshot(const peer& p) const {
    if (!last_snapshot_) return false;
    const std::uint64_t start = log_->start_index();
    return p.next_idx < start || (p.next_idx == start && p.next_idx > 1 && prev_term(p, p.next_idx - 1) == 0);
}

void raft_server::drop_snapshot_send(peer& p) {
    if (p.snp_ctx) ctx_->state_machine_->free_user_snp_ctx(p.snp_ctx);
    p.snp_ctx = nullptr;
    p.snp.reset();
    p.snp_obj = 0;
    p.snp_last_sent = false;
}

void raft_server::send_snapshot(peer& p) {
    if (p.data_in_flight || !last_snapshot_) return;
    const std::uint64_t now = now_us();
    // A send that stalled starts over at object 0, with the newest snapshot. One that goes on
    // keeps its snapshot though a newer one was made: a transfer that takes longer than the
    // leader takes to make the next snapshot would otherwise start over for ever. A state
    // machine that no longer serves it fails the read, and the send starts over then. The
    // last object is answered once the follower has installed the whole snapshot, which
    // takes the longer the more objects it has.
    const std::uint64_t stall_us = snapshot_timeout_ms() * 1000 * (p.snp_last_sent ? p.snp_obj + 1 : 1);
    if (p.snp && now - p.snp_progress_us > stall_us) drop_snapshot_send(p);
    if (!p.snp) {
        p.snp = last_snapshot_;
        p.snp_obj = 0;
        p.snp_progress_us = now;
    }
    ptr<buffer> data;
    bool last = false;
    int got = -1;
    try {
        got = ctx_->state_machine_->read_logical_snp_obj(*p.snp, p.snp_ctx, p.snp_obj, data, last);
    } catch (const std::exception&) {
        got = -1;
    }
    if (got < 0 || !data) {
        drop_snapshot_send(p);
        ctx_->scheduler_->schedule(p.retry_task, std::max(1, params_.rpc_failure_backoff_ms));
        return;
    }
    p.snp_last_sent = last;
    snapshot_sync_req sync(p.snp, p.snp_obj, data, last);
    const std::uint64_t term = get_term();
    auto req = cs_new<req_msg>(term, msg_type::install_snapshot_request, id_, p.config->get_id(),
                               p.snp->get_last_log_term(), p.snp->get_last_log_idx(), get_committed_log_idx());
    req->log_entries().push_back(cs_new<log_entry>(term, sync.serialize(), log_val_type::snp_sync_req));
    const std::int32_t to = p.config->get_id();
    const std::uint64_t obj = p.snp_obj, snp_idx = p.snp->get_last_log_idx();
    const std::uint64_t flight = start_data_send(p);
    send_to(p, req, [this, to, term, flight, obj, last, snp_idx, now](ptr<resp_msg> resp, bool failed) {
        on_snapshot_resp(to, term, flight, obj, last, snp_idx, now, resp, failed);
    });
}

void raft_server::on_snapshot_resp(std::int32_t to, std::uint64_t term, std::uint64_t flight, std::uint64_t obj,
                                   bool last, std::uint64_t snp_idx, std::uint64_t sent_at, ptr<resp_msg> resp,
                                   bool failed) {
    auto it = peers_.find(to);
    if (it == peers_.end()) return;
    peer& p = it->second;
    const bool given_up = !end_data_send(p, term, flight);
    if (!failed && resp && resp->get_term() > get_term()) return adopt_term(resp->get_term());
    if (given_up) return;
    if (!is_leader() || term != get_term()) return;
    const std::int32_t backoff = std::max(1, params_.rpc_failure_backoff_ms);
    auto retry = [&] { ctx_->scheduler_->schedule(p.retry_task, backoff); };
    if (!p.snp || p.snp->get_last_log_idx() != snp_idx || p.snp_obj != obj) return retry();
    // No answer: the same object again, the send resumes where it was.
    if (failed || resp->get_type() != msg_type::install_snapshot_response || resp->get_src() != to) return retry();
    if (resp->get_accepted()) {
        p.snp_progress_us = now_us();
        p.last_succ_send_us = std::max(p.last_succ_send_us, sent_at);
        update_lease();
        if (!last) {
            p.snp_obj = resp->get_next_idx();
            return send_snapshot(p);
        }
        p.installed_idx = snp_idx;
        p.installed_term = p.snp->get_last_log_term();
        drop_snapshot_send(p);
        p.matched_idx = std::max(p.matched_idx, snp_idx);
        p.last_log_idx = std::max(p.last_log_idx, snp_idx);
        p.next_idx = std::max(p.next_idx, snp_idx + 1);
        advance_commit();
        try_send_takeover();
        p.probing = false;
        return fill_window(p);
    }
    switch (resp->get_result_code()) {
        case OK:  // the peer holds the snapshot's index already
            p.installed_idx = snp_idx;
            p.installed_term = p.snp->get_last_log_term();
            drop_snapshot_send(p);
            p.next_idx = std::max({p.next_idx, resp->get_next_idx(), p.matched_idx + 1});
            send_append(p, false);
            return;
        case TIMEOUT:  // the peer was busy applying: the same object later
            return retry();
        case SERVER_NOT_FOUND:  // a new server that never joined: asked to join first
            drop_snapshot_send(p);
            if (p.config->is_learner()) p.joining = true;
            return retry();
        default:  // a failed install starts over at object 0
            drop_snapshot_send(p);
            return retry();
    }
}

// ---- receiving

ptr<resp_msg> raft_server::handle_install_snapshot(req_msg& req) {
    auto answer = [&](bool ok, std::uint64_t next, cmd_result_code code) {
        auto r = cs_new<resp_msg>(get_term(), msg_type::install_snapshot_response, id_, req.get_src(), next, false);
        r->set_result_code(code);
        if (ok) r->accept(next);
        return r;
    };
    bool gone = false;
    if (!follow_sender(req, gone)) return gone ? nullptr : answer(false, 0, BAD_REQUEST);
    const auto& carried = req.log_entries();
    if (carried.size() != 1 || !carried[0] || carried[0]->get_val_type() != log_val_type::snp_sync_req ||
        carried[0]->is_buf_null())
        return answer(false, 0, BAD_REQUEST);
    auto sync = snapshot_sync_req::deserialize(carried[0]->get_buf());
    if (!sync || !sync->get_snapshot_ptr() || !sync->get_data_ptr()) return answer(false, 0, BAD_REQUEST);
    snapshot& s = sync->get_snapshot();
    const auto& conf = s.get_last_config();
    // The configuration in a snapshot is the one at its index: a server added after it is
    // not in it, and learns its own membership from the log that follows.
    if (s.get_type() != snapshot::logical_object || !conf || s.get_last_log_idx() != req.get_last_log_idx() ||
        s.get_last_log_term() != req.get_last_log_term())
        return answer(false, 0, BAD_REQUEST);
    // At or below what is committed here it would roll applied state back.
    if (s.get_last_log_idx() <= get_committed_log_idx()) return answer(false, log_->next_slot(), OK);

    const std::uint64_t obj = sync->get_obj_id();
    const bool same = rcv_snp_ && rcv_snp_->get_last_log_idx() == s.get_last_log_idx() &&
                      rcv_snp_->get_last_log_term() == s.get_last_log_term();
    if (same && obj == rcv_saved_obj_ && !sync->is_done())
        return answer(true, rcv_next_obj_, OK);  // our answer was lost: saved already
    if (obj == 0) {
        rcv_snp_ = sync->get_snapshot_ptr();
        rcv_next_obj_ = 0;
        rcv_saved_obj_ = UINT64_MAX;
    } else if (!same || obj != rcv_next_obj_) {
        return answer(false, 0, BAD_REQUEST);  // out of order, repeated, or after the last
    }
    const bool is_last = sync->is_done();
    // The state machine is not applying entries while a snapshot replaces its state.
    std::unique_lock commit_lk(commit_lock_, std::defer_lock);
    if (is_last && !commit_lk.try_lock()) return answer(false, 0, TIMEOUT);
    auto& sm = *ctx_->state_machine_;
    auto forget = [&] {
        rcv_snp_.reset();
        rcv_next_obj_ = 0;
        rcv_saved_obj_ = UINT64_MAX;
    };
    std::uint64_t next = obj;
    try {
        sm.save_logical_snp_obj(*rcv_snp_, next, sync->get_data(), obj == 0, is_last);
    } catch (const std::exception&) {
        forget();
        return answer(false, 0, FAILED);
    }
    if (!is_last) {
        if (next <= obj) {
            forget();
            return answer(false, 0, FAILED);
        }
        rcv_saved_obj_ = obj;
        rcv_next_obj_ = next;
        return answer(true, next, OK);
    }
    ptr<snapshot> installed = rcv_snp_;
    forget();
    bool applied = false;
    try {
        applied = sm.apply_snapshot(*installed);
    } catch (const std::exception&) {
        applied = false;
    }
    // A failed install changes nothing here; the leader starts over.
    if (!applied) return answer(false, 0, FAILED);
    const std::uint64_t idx = installed->get_last_log_idx();
    try {
        // The entries after the snapshot stay only when the entry at its index is the
        // snapshot's own; otherwise they follow another history and go. The store drops a
        // suffix only by overwriting, so the snapshot's index is overwritten first.
        const bool suffix = idx + 1 < log_->next_slot();
        if (suffix && log_->term_at(idx) != installed->get_last_log_term()) {
            ptr<log_entry> mark = cs_new<log_entry>(installed->get_last_log_term(), nullptr, log_val_type::custom);
            log_->write_at(idx, mark);
        }
        log_->compact(idx);
        // The answer says the log starts past the snapshot: that holds across a crash.
        if (!log_->flush()) throw std::runtime_error("log flush failed");
        ctx_->state_mgr_->save_config(*installed->get_last_config());
    } catch (const std::exception&) {
        fail(-1);
        return nullptr;
    }
    last_snapshot_ = installed;
    last_snapshot_idx_ = idx;
    auto adopted = cs_new<cluster_config>(*installed->get_last_config());
    stored_config_ = adopted;
    fallback_idx_ = adopted->get_log_idx();
    config_idx_ = UINT64_MAX;  // the log's newest configuration takes effect, else the snapshot's
    adopt_config_from_log();
    quick_commit_index_.store(idx, std::memory_order_release);
    sm_commit_index_.store(idx, std::memory_order_release);
    apply_posted_ = std::max(apply_posted_, idx);
    return answer(true, idx + 1, OK);
}

}  // namespace nuraft
