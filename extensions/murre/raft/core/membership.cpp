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
    if (exited_.load() || stopped_.load() || !is_leader() || is_transferring()) return NOT_LEADER;
    const std::uint64_t committed = get_committed_log_idx();
    // Two single-server changes in adjacent terms could form disjoint majorities unless a
    // leader first commits an entry of its own term.
    const std::uint64_t own = get_index_at_becoming_leader();
    if (faults_.change_before_own_term) {
        // The switched-off rule: the leader's own entry, a repeat of its configuration, is
        // not waited for.
        if (config_idx_ > committed && config_idx_ != own) return CONFIG_CHANGING;
        return OK;
    }
    if (committed < own) return CONFIG_CHANGING;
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

std::uint64_t raft_server::append_config(const ptr<cluster_config>& conf) {
    const std::uint64_t idx = log_->next_slot();
    conf->set_log_idx(idx);
    ptr<log_entry> e = cs_new<log_entry>(get_term(), conf->serialize(), log_val_type::conf, clock_->wall_us());
    try {
        log_->append(e);
        log_->end_of_append_batch(idx, 1);
    } catch (const std::exception&) {
        fail(-1);
        return 0;
    }
    use_config(conf, idx);
    return idx;
}

ptr<cmd_result<ptr<buffer>>> raft_server::propose_config(ptr<cluster_config> next) {
    auto result = cs_new<cmd_result<ptr<buffer>>>();
    const std::uint64_t idx = append_config(next);
    if (!idx) return refused(FAILED);
    result->accept();
    add_pending(idx, result);
    arm_timeout_timer();
    for (auto& [pid, p] : peers_) fill_window(p);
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
        if (it == peers_.end() || (!faults_.promote_uncaught && !caught_up(it->second))) return refused(BAD_REQUEST);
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

void raft_server::advance_fallback(const ptr<cluster_config>& conf) {
    if (stored_config_ && conf->get_log_idx() < fallback_idx_) return;
    stored_config_ = conf;
    fallback_idx_ = conf->get_log_idx();
}

void raft_server::adopt_config_from_log() {
    const std::uint64_t start = log_->start_index();
    for (std::uint64_t i = log_->next_slot(); i-- > start && i > 0;) {
        auto e = log_->entry_at(i);
        if (!e || e->get_val_type() != log_val_type::conf || e->is_buf_null()) continue;
        if (auto conf = cluster_config::deserialize(e->get_buf())) {
            // A conflicting entry may have been replaced by another configuration at the same
            // index: the index alone does not say the configuration is the one in use.
            if (i != config_idx_ || !config_ || config_->serialize()->view() != e->get_buf().view())
                use_config(conf, i);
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
        // The leader tells a removed server to leave once its removal commits.
        if (is_leader() && idx != 0) leaving_.emplace(idx, it->second.config);
        drop_snapshot_send(it->second);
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
        p.joining = is_leader() && idx != 0 && s->is_learner();
        p.retry_task = cs_new<timer_task>(
            [weak = weak_from_this(), id = s->get_id()] {
                auto self = weak.lock();
                if (!self) return;
                std::lock_guard g(self->lock_);
                auto found = self->peers_.find(id);
                if (found != self->peers_.end() && !self->stopped_.load() && self->is_leader())
                    self->fill_window(found->second);
            },
            0);
        peers_.emplace(s->get_id(), std::move(p));
    }
    single_voter_ = voter_count() == 1 && is_voter(id_);
    if (target_priority_ > max_priority_) target_priority_ = max_priority_;
    if (transfer_to_ != -1 && !is_voter(transfer_to_)) end_transfer();
}

// ---- join and leave

void raft_server::send_join(peer& p) {
    if (p.data_in_flight) return;
    auto req = cs_new<req_msg>(get_term(), msg_type::join_cluster_request, id_, p.config->get_id(), 0, 0,
                               get_committed_log_idx());
    req->log_entries().push_back(cs_new<log_entry>(get_term(), config_->serialize(), log_val_type::conf));
    const std::int32_t to = p.config->get_id();
    const std::uint64_t term = get_term();
    const std::uint64_t flight = start_data_send(p);
    send_to(p, req, [this, to, term, flight](ptr<resp_msg> resp, bool failed) {
        auto it = peers_.find(to);
        if (it == peers_.end() || term != get_term()) return;
        peer& q = it->second;
        if (!end_data_send(q, term, flight) || !is_leader()) return;
        // A server that is a member already needs no joining: appends reach it as they are.
        if (!failed && resp && resp->get_type() == msg_type::join_cluster_response &&
            (resp->get_accepted() || resp->get_result_code() == SERVER_ALREADY_EXISTS)) {
            q.joining = false;
            return fill_window(q);
        }
        ctx_->scheduler_->schedule(q.retry_task, std::max(1, params_.rpc_failure_backoff_ms));
    });
}

// A configuration of this server alone, as a learner: a replica started to wait for its
// leader, no member of anything yet.
bool raft_server::lone_learner() const {
    const auto& all = config_->get_servers();
    return all.size() == 1 && all.front()->get_id() == id_ && all.front()->is_learner();
}

// Honoured only by a server with an empty log that is no member yet (or a lone learner),
// for a configuration that holds it as a learner and the sender as a voter: nobody joins
// an existing cluster by its own word, and a member cannot be reset.
ptr<resp_msg> raft_server::handle_join(req_msg& req) {
    auto answer = [&](cmd_result_code code) {
        auto r = cs_new<resp_msg>(get_term(), msg_type::join_cluster_response, id_, req.get_src());
        r->set_result_code(code);
        if (code == OK) r->accept(log_->next_slot());
        return r;
    };
    if (req.get_dst() != id_) return answer(BAD_REQUEST);
    if (config_->get_server(id_) && !lone_learner()) return answer(SERVER_ALREADY_EXISTS);
    if (log_->next_slot() != 1 || log_->start_index() != 1 || last_snapshot_) return answer(BAD_REQUEST);
    if (req.log_entries().size() != 1) return answer(BAD_REQUEST);
    const auto& e = req.log_entries()[0];
    if (!e || e->get_val_type() != log_val_type::conf || e->is_buf_null()) return answer(BAD_REQUEST);
    auto conf = cluster_config::deserialize(e->get_buf());
    if (!conf) return answer(BAD_REQUEST);
    auto me = conf->get_server(id_);
    auto sender = conf->get_server(req.get_src());
    if (!me || !me->is_learner() || !sender || sender->is_learner() || req.get_term() < get_term())
        return answer(BAD_REQUEST);
    if (req.get_term() > get_term()) {
        adopt_term(req.get_term());
        if (exited_.load()) return nullptr;
    }
    try {
        ctx_->state_mgr_->save_config(*conf);
    } catch (const std::exception&) {
        fail(-1);
        return nullptr;
    }
    stored_config_ = conf;
    fallback_idx_ = conf->get_log_idx();
    use_config(conf, 0);
    become_follower(req.get_src());
    last_leader_contact_us_ = now_us();
    return answer(OK);
}

// Only the current leader of the current term may tell a server to leave.
ptr<resp_msg> raft_server::handle_leave(req_msg& req) {
    auto r = cs_new<resp_msg>(get_term(), msg_type::leave_cluster_response, id_, req.get_src());
    const bool from_leader =
        req.get_dst() == id_ && req.get_term() == get_term() && get_leader() == req.get_src() && !is_leader();
    if (!from_leader) {
        r->set_result_code(BAD_REQUEST);
        return r;
    }
    removed_ = true;
    if (election_task_) ctx_->scheduler_->cancel(election_task_);
    election_timer_on_ = false;
    r->accept(log_->next_slot());
    return r;
}

void raft_server::send_leaves() {
    const std::uint64_t committed = get_committed_log_idx();
    while (!leaving_.empty() && leaving_.begin()->first <= committed) {
        ptr<srv_config> s = leaving_.begin()->second;
        leaving_.erase(leaving_.begin());
        if (config_->get_server(s->get_id())) continue;  // added back since
        auto client = ctx_->rpc_cli_factory_->create_client(s->get_endpoint());
        if (!client) continue;
        const std::int32_t id = s->get_id();
        leave_clients_[id] = client;
        auto req = cs_new<req_msg>(get_term(), msg_type::leave_cluster_request, id_, id, 0, 0, committed);
        rpc_handler h = [weak = weak_from_this(), id, client](ptr<resp_msg>&, ptr<rpc_exception>&) {
            if (auto self = weak.lock())
                self->post_rpc([weak, id, client] {
                    if (auto s = weak.lock()) {
                        std::lock_guard lk(s->lock_);
                        auto it = s->leave_clients_.find(id);
                        if (it != s->leave_clients_.end() && it->second == client) s->leave_clients_.erase(it);
                    }
                });
        };
        client->send(req, h, static_cast<std::uint64_t>(params_.election_timeout_lower_bound_ms));
    }
}

// ---- leadership transfer

std::int32_t raft_server::choose_successor(const std::vector<successor_candidate>& peers) {
    const successor_candidate* best = nullptr;
    for (const auto& c : peers) {
        if (c.learner || !c.caught_up) continue;
        if (!best || c.priority > best->priority || (c.priority == best->priority && c.id < best->id)) best = &c;
    }
    return best ? best->id : -1;
}

bool raft_server::yield_leadership(bool, std::int32_t successor) {
    std::lock_guard lk(lock_);
    if (exited_.load() || stopped_.load() || !is_leader() || transfer_to_ != -1) return false;
    if (!ctx_->state_machine_->allow_leadership_transfer()) return false;
    if (successor == -1) {
        std::vector<successor_candidate> all;
        for (const auto& [pid, p] : peers_)
            all.push_back({pid, p.config->get_priority(), p.config->is_learner(), caught_up(p)});
        successor = choose_successor(all);
    } else if (!peers_.count(successor) || !is_voter(successor)) {
        successor = -1;
    }
    if (successor == -1) return false;
    // No lease from here on: the successor's flagged votes pass every refusal.
    transfer_to_ = successor;
    takeover_sent_ = false;
    transferring_ = true;
    lease_base_us_ = 0;
    if (!transfer_task_)
        transfer_task_ = cs_new<timer_task>(
            [weak = weak_from_this()] {
                if (auto self = weak.lock()) {
                    std::lock_guard g(self->lock_);
                    // No new leader in time: this one resumes.
                    if (!self->stopped_.load() && self->transfer_to_ != -1) self->end_transfer();
                }
            },
            0);
    ctx_->scheduler_->schedule(transfer_task_, params_.election_timeout_upper_bound_ms);
    send_append(peers_.at(successor), false);
    try_send_takeover();
    return true;
}

// The successor is told to stand once it holds the last index, not merely what is committed.
void raft_server::try_send_takeover() {
    if (transfer_to_ == -1 || takeover_sent_ || !is_leader()) return;
    auto it = peers_.find(transfer_to_);
    if (it == peers_.end()) return end_transfer();
    peer& p = it->second;
    if (p.matched_idx < log_->next_slot() - 1) return;
    takeover_sent_ = true;
    // The successor may stand with flagged votes from here on, whether or not this transfer
    // times out: no lease for the rest of this term.
    lease_forfeited_ = !faults_.transfer_lease_back;
    lease_base_us_ = 0;
    ctx_->scheduler_->schedule(transfer_task_, params_.election_timeout_upper_bound_ms);
    const std::uint64_t last = log_->next_slot() - 1;
    auto req = cs_new<req_msg>(get_term(), msg_type::custom_notification_request, id_, transfer_to_, term_of(last),
                               last, get_committed_log_idx());
    req->log_entries().push_back(
        cs_new<log_entry>(get_term(), buffer::from_string(takeover_tag), log_val_type::custom));
    send_to(p, req, [](ptr<resp_msg>, bool) {});
}

void raft_server::end_transfer() {
    transfer_to_ = -1;
    takeover_sent_ = false;
    transferring_ = false;
    if (transfer_task_) ctx_->scheduler_->cancel(transfer_task_);
    if (is_leader()) update_lease();
}

bool raft_server::is_takeover(const req_msg& req) {
    const auto& es = req.log_entries();
    return es.size() == 1 && es[0] && es[0]->get_val_type() == log_val_type::custom && !es[0]->is_buf_null() &&
           es[0]->get_buf().view() == takeover_tag;
}

// From the current leader of our term only, and only within the transfer timeout of our
// last contact with it on our own clock: a notice that arrives later may find the old
// leader resumed. Stand at once, votes flagged.
ptr<resp_msg> raft_server::handle_takeover(req_msg& req) {
    auto r = cs_new<resp_msg>(get_term(), msg_type::custom_notification_response, id_, req.get_src());
    auto me = config_->get_server(id_);
    if (!is_takeover(req) || req.get_term() != get_term() || get_leader() != req.get_src() || is_leader() || !me ||
        me->is_learner() || removed_)
        return r;
    const auto transfer_timeout_us = static_cast<std::uint64_t>(params_.election_timeout_upper_bound_ms) * 1000;
    if (now_us() > last_leader_contact_us_ + transfer_timeout_us && !faults_.transfer_lease_back) return r;
    r->accept(log_->next_slot());
    takeover_election_ = true;
    start_election();
    takeover_election_ = false;
    return r;
}

}  // namespace nuraft
