// Membership: servers join as learners, are promoted once caught up, and leave, one
// change at a time. A configuration takes effect when its entry is appended; every node
// uses the newest one in its log.
#include <algorithm>

#include "extensions/murre/raft/core/raft_server.hpp"

namespace nuraft {

namespace {

constexpr std::int32_t kDefaultFreshLogGap = 200;

}  // namespace

ptr<cmd_result<ptr<buffer>>> raft_server::refused(cmd_result_code code) const {
    auto r = cs_new<cmd_result<ptr<buffer>>>();
    ptr<buffer> none;
    ptr<std::exception> err;
    r->set_result(none, err, code);
    return r;
}

cmd_result_code raft_server::change_refusal() const {
    if (exited_.load() || stopped_.load() || !is_leader()) return NOT_LEADER;
    const std::uint64_t committed = get_committed_log_idx();
    // Two single-server changes in adjacent terms could form disjoint majorities unless a
    // leader first commits an entry of its own term.
    if (committed < get_index_at_becoming_leader()) return CONFIG_CHANGING;
    if (config_idx_ > committed) return CONFIG_CHANGING;
    return OK;
}

bool raft_server::caught_up(const peer& p) const {
    const std::int32_t gap = params_.fresh_log_gap > 0 ? params_.fresh_log_gap : kDefaultFreshLogGap;
    const std::uint64_t last = log_->next_slot() - 1;
    const std::uint64_t now = now_us();
    return p.matched_idx + static_cast<std::uint64_t>(gap) >= last && p.last_succ_send_us != 0 &&
           now - p.last_succ_send_us <= lower_bound_us();
}

ptr<cmd_result<ptr<buffer>>> raft_server::propose_config(ptr<cluster_config> next) {
    auto result = cs_new<cmd_result<ptr<buffer>>>();
    const std::uint64_t idx = log_->next_slot();
    next->set_log_idx(idx);
    ptr<log_entry> e = cs_new<log_entry>(get_term(), next->serialize(), log_val_type::conf, clock_->wall_us());
    try {
        log_->append(e);
        log_->end_of_append_batch(idx, 1);
    } catch (const std::exception&) {
        fail(-1);
        return refused(FAILED);
    }
    result->accept();
    pending_[idx] =
        pending_result{get_term(), now_us() + static_cast<std::uint64_t>(params_.client_req_timeout_ms) * 1000, result};
    arm_timeout_timer();
    use_config(next, idx);
    for (auto& [pid, p] : peers_) send_append(p, false);
    advance_commit();
    return result;
}

ptr<cmd_result<ptr<buffer>>> raft_server::add_srv(const srv_config& srv) {
    std::lock_guard lk(lock_);
    if (const cmd_result_code c = change_refusal(); c != OK) return refused(c);
    if (srv.get_id() <= 0 || srv.get_endpoint().empty() || !srv.is_learner()) return refused(BAD_REQUEST);
    if (config_->get_server(srv.get_id())) return refused(SERVER_ALREADY_EXISTS);
    auto next = cs_new<cluster_config>(*config_);
    auto added = cs_new<srv_config>(srv.get_id(), srv.get_dc_id(), srv.get_endpoint(), srv.get_aux(), true, 0);
    next->get_servers().push_back(added);
    return propose_config(next);
}

ptr<cmd_result<ptr<buffer>>> raft_server::remove_srv(std::int32_t id) {
    std::lock_guard lk(lock_);
    if (const cmd_result_code c = change_refusal(); c != OK) return refused(c);
    if (!config_->get_server(id)) return refused(SERVER_NOT_FOUND);
    if (id == id_) return refused(CANNOT_REMOVE_LEADER);
    auto next = cs_new<cluster_config>(*config_);
    std::erase_if(next->get_servers(), [id](const ptr<srv_config>& s) { return s->get_id() == id; });
    return propose_config(next);
}

ptr<cmd_result<ptr<buffer>>> raft_server::flip_learner_flag(std::int32_t id, bool to_learner) {
    std::lock_guard lk(lock_);
    if (const cmd_result_code c = change_refusal(); c != OK) return refused(c);
    auto current = config_->get_server(id);
    if (!current) return refused(SERVER_NOT_FOUND);
    if (current->is_learner() == to_learner) return refused(OK);
    if (id == id_) return refused(CANNOT_REMOVE_LEADER);
    if (!to_learner) {
        auto it = peers_.find(id);
        if (it == peers_.end() || !caught_up(it->second)) return refused(BAD_REQUEST);
    }
    auto next = cs_new<cluster_config>(*config_);
    for (auto& s : next->get_servers())
        if (s->get_id() == id) {
            s = cs_new<srv_config>(*s);
            s->set_learner(to_learner);
        }
    return propose_config(next);
}

raft_server::priority_set_result raft_server::set_priority(std::int32_t id, std::int32_t priority, bool) {
    std::lock_guard lk(lock_);
    // Priorities change through the log only, so that every node agrees on them.
    if (change_refusal() != OK || priority < 0 || !config_->get_server(id)) return priority_set_result::ignored;
    auto next = cs_new<cluster_config>(*config_);
    for (auto& s : next->get_servers())
        if (s->get_id() == id) {
            s = cs_new<srv_config>(*s);
            s->set_priority(priority);
        }
    propose_config(next);
    return exited_.load() ? priority_set_result::ignored : priority_set_result::set;
}

void raft_server::adopt_config_from_log() {
    const std::uint64_t start = log_->start_index();
    for (std::uint64_t i = log_->next_slot(); i-- > start && i > 0;) {
        auto e = log_->entry_at(i);
        if (!e || e->get_val_type() != log_val_type::conf || e->is_buf_null()) continue;
        if (auto conf = cluster_config::deserialize(e->get_buf())) {
            if (i != config_idx_) use_config(conf, i);
            return;
        }
    }
    if (config_idx_ != 0) use_config(stored_config_, 0);
}

void raft_server::use_config(ptr<cluster_config> conf, std::uint64_t idx) {
    config_ = std::move(conf);
    config_idx_ = idx;
    max_priority_ = 1;
    for (const auto& s : config_->get_servers())
        if (!s->is_learner()) max_priority_ = std::max(max_priority_, s->get_priority());
    for (auto it = peers_.begin(); it != peers_.end();) {
        if (config_->get_server(it->first)) {
            ++it;
            continue;
        }
        if (it->second.retry_task) ctx_->scheduler_->cancel(it->second.retry_task);
        it = peers_.erase(it);
    }
    const std::uint64_t next = log_->next_slot();
    for (const auto& s : config_->get_servers()) {
        if (s->get_id() == id_) continue;
        auto it = peers_.find(s->get_id());
        if (it != peers_.end()) {
            it->second.config = s;
            continue;
        }
        peer p;
        p.config = s;
        p.next_idx = next;
        p.retry_task = cs_new<timer_task>(
            [weak = weak_from_this(), id = s->get_id()] {
                auto self = weak.lock();
                if (!self) return;
                std::lock_guard g(self->lock_);
                auto found = self->peers_.find(id);
                if (found != self->peers_.end() && !self->stopped_.load() && self->is_leader())
                    self->send_append(found->second, false);
            },
            0);
        peers_.emplace(s->get_id(), std::move(p));
    }
    single_voter_ = voter_count() == 1 && is_voter(id_);
    if (target_priority_ > max_priority_) target_priority_ = max_priority_;
}

}  // namespace nuraft
