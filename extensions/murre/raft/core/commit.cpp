// Commit: appending client batches, the commit index over durable indexes, applying on the
// commit executor and completing results.
#include <algorithm>
#include <cstdint>
#include <future>
#include <vector>

#include "extensions/murre/raft/core/raft_server.hpp"

namespace nuraft {

namespace {
// Set while this thread runs the server's own work; a blocking append there would wait on
// itself.
thread_local bool tls_in_server_work = false;

struct server_work_scope {
    bool was = tls_in_server_work;
    server_work_scope() { tls_in_server_work = true; }
    ~server_work_scope() { tls_in_server_work = was; }
};
}  // namespace

ptr<cmd_result<ptr<buffer>>> raft_server::append_entries(const std::vector<ptr<buffer>>& logs) {
    auto result = cs_new<cmd_result<ptr<buffer>>>();
    const bool blocking = params_.return_method == raft_params::blocking;
    auto finish_now = [&](cmd_result_code code) {
        ptr<buffer> none;
        ptr<std::exception> err;
        result->set_result(none, err, code);
        return result;
    };
    if (blocking && tls_in_server_work) return finish_now(BAD_REQUEST);
    {
        std::lock_guard lk(lock_);
        if (exited_.load() || stopped_.load() || !is_leader() || is_transferring()) return finish_now(NOT_LEADER);
        if (logs.empty()) return finish_now(BAD_REQUEST);
        for (const auto& b : logs)
            if (!b || request_bytes_of(b->size()) > params_.max_request_bytes) return finish_now(BAD_REQUEST);
        const std::uint64_t first = log_->next_slot();
        try {
            for (const auto& b : logs) {
                ptr<log_entry> e = cs_new<log_entry>(get_term(), b, log_val_type::app_log, clock_->wall_us());
                log_->append(e);
            }
            make_durable(first, logs.size());
        } catch (const std::exception&) {
            fail(-1);
            return finish_now(FAILED);
        }
        const std::uint64_t last = first + logs.size() - 1;
        result->accept();
        add_pending(last, result);
        arm_timeout_timer();
        for (auto& [pid, p] : peers_) fill_window(p);
        advance_commit();
    }
    if (blocking) {
        auto done = std::make_shared<std::promise<void>>();
        auto fut = done->get_future();
        result->when_ready([done](ptr<buffer>&, ptr<std::exception>&) { done->set_value(); });
        fut.wait_for(std::chrono::milliseconds(params_.client_req_timeout_ms + params_.heartbeat_interval_ms));
    }
    return result;
}

void raft_server::add_pending(std::uint64_t idx, ptr<cmd_result<ptr<buffer>>> result) {
    auto [it, added] = pending_.try_emplace(idx);
    // A result waiting at this index belongs to an entry the log no longer holds: it is lost.
    if (!added && it->second.result)
        post_commit([lost = std::move(it->second.result)] {
            ptr<std::exception> err;
            lost->set_result(nullptr, err, FAILED);
        });
    it->second = pending_result{get_term(), now_us() + static_cast<std::uint64_t>(params_.client_req_timeout_ms) * 1000,
                                std::move(result)};
}

void raft_server::notify_log_durable() {
    std::lock_guard lk(lock_);
    if (exited_.load() || stopped_.load()) return;
    if (is_leader()) {
        advance_commit();
    } else {
        send_durable_notice();
        if (durable_exec_) {
            const std::uint64_t commit = std::min(leader_commit_seen_, log_->last_durable_index());
            if (commit > get_committed_log_idx()) set_commit_index(commit);
        }
    }
    // A run that stopped at the durable end goes on now.
    if (durable_exec_ && get_sm_commit_idx() < get_committed_log_idx())
        post_commit([weak = weak_from_this()] {
            if (auto self = weak.lock()) self->apply_committed();
        });
}

// Under the server lock. In place, the store flushes before anything is sent; with a
// durability executor, one flush at a time runs there and covers every append made before it
// starts, so a busy group pays one flush per round rather than one per append.
void raft_server::make_durable(std::uint64_t first, std::uint64_t count) {
    if (count == 0) return;
    if (!durable_exec_) return log_->end_of_append_batch(first, count);
    const std::uint64_t last = first + count - 1;
    if (flush_first_ == 0) {
        flush_first_ = first;
        flush_last_ = last;
    } else {
        flush_first_ = std::min(flush_first_, first);
        flush_last_ = std::max(flush_last_, last);
    }
    if (flush_posted_) return;
    flush_posted_ = true;
    durable_exec_->post([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->run_flush();
    });
}

void raft_server::run_flush() {
    std::uint64_t first = 0, count = 0;
    {
        std::lock_guard lk(lock_);
        flush_posted_ = false;
        if (exited_.load() || stopped_.load() || flush_first_ == 0) return;
        first = flush_first_;
        count = flush_last_ - flush_first_ + 1;
        flush_first_ = flush_last_ = 0;
    }
    try {
        log_->end_of_append_batch(first, count);
    } catch (const std::exception&) {
        std::lock_guard lk(lock_);
        fail(-1);
        return;
    }
    notify_log_durable();
}

// Entries are applied only once committed and, with a durability executor, held durably
// here too: a node never applies what its own log could still lose.
std::uint64_t raft_server::applicable_idx() const {
    const std::uint64_t committed = get_committed_log_idx();
    return durable_exec_ ? std::min(committed, log_->last_durable_index()) : committed;
}

// The largest index of the current term that a majority of voters holds durably.
void raft_server::advance_commit() {
    if (!is_leader()) return;
    std::vector<std::uint64_t> held;
    held.reserve(peers_.size() + 1);
    if (is_voter(id_)) held.push_back(faults_.count_appended ? log_->next_slot() - 1 : log_->last_durable_index());
    for (const auto& [pid, p] : peers_)
        if (!p.config->is_learner()) held.push_back(p.matched_idx);
    std::sort(held.rbegin(), held.rend());
    const std::size_t k = held.size() / 2 + 1;
    if (k > held.size()) return;
    const std::uint64_t n = held[k - 1];
    // Entries of earlier terms commit only under one of ours.
    if (n > get_committed_log_idx() && (log_->term_at(n) == get_term() || faults_.commit_old_term)) {
        set_commit_index(n);
        // Followers learn the new index with the next append; send it now to those idle.
        for (auto& [pid, p] : peers_)
            if (p.data_in_flight == 0) send_append(p, false);
    }
}

void raft_server::set_commit_index(std::uint64_t idx) {
    if (idx <= get_committed_log_idx()) return;
    quick_commit_index_.store(idx, std::memory_order_release);
    if (is_leader() && !leaving_.empty()) send_leaves();
    if (idx <= apply_posted_) return;
    apply_posted_ = idx;
    post_commit([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->apply_committed();
    });
}

void raft_server::apply_committed() {
    server_work_scope scope;
    std::lock_guard commit_lk(commit_lock_);
    // Entries go to the state machine in runs, each taken from the log and each run's
    // results collected under one hold of the server lock, not two per entry.
    constexpr std::uint64_t kRun = 128;
    std::vector<ptr<log_entry>> run;
    std::vector<ptr<buffer>> answers;
    for (;;) {
        const std::uint64_t from = get_sm_commit_idx() + 1;
        run.clear();
        answers.clear();
        {
            std::lock_guard lk(lock_);
            const std::uint64_t limit = applicable_idx();
            if (exited_.load() || stopped_.load() || from > limit) return;
            const std::uint64_t to = std::min(limit, from + kRun - 1);
            for (std::uint64_t i = from; i <= to; ++i) {
                ptr<log_entry> e = log_->entry_at(i);
                if (!e) break;  // below the log start: a snapshot's business
                run.push_back(std::move(e));
            }
        }
        if (run.empty()) return;
        bool failed = false;
        for (std::size_t k = 0; k < run.size() && !failed; ++k) {
            // A stopped server applies nothing more; what the run applied is still answered.
            if (stopped_.load() || exited_.load()) break;
            const std::uint64_t idx = from + k;
            const ptr<log_entry>& e = run[k];
            ptr<buffer> ret;
            try {
                if (e->get_val_type() == log_val_type::app_log) {
                    ret = ctx_->state_machine_->commit(idx, e->get_buf());
                } else if (e->get_val_type() == log_val_type::conf && !e->is_buf_null()) {
                    if (auto conf = cluster_config::deserialize(e->get_buf())) {
                        ctx_->state_machine_->commit_config(idx, conf);
                        ctx_->state_mgr_->save_config(*conf);
                        {
                            std::lock_guard lk(lock_);
                            advance_fallback(conf);
                        }
                        cb_func::Param param{id_, get_leader(), -1, nullptr};
                        ctx_->get_cb_func().call(cb_func::NewConfig, &param);
                    }
                }
            } catch (const std::exception&) {
                failed = true;
                break;
            }
            sm_commit_index_.store(idx, std::memory_order_release);
            answers.push_back(std::move(ret));
            if (params_.snapshot_distance > 0) maybe_create_snapshot(idx, false);
        }
        // Results of what was applied, whether or not the run ended early.
        std::vector<std::pair<ptr<cmd_result<ptr<buffer>>>, std::size_t>> done;
        {
            std::lock_guard lk(lock_);
            for (std::size_t k = 0; k < answers.size(); ++k) {
                auto it = pending_.find(from + k);
                if (it == pending_.end()) continue;
                // Another entry committed at this index: ours is certainly lost.
                done.emplace_back(it->second.result, it->second.term == run[k]->get_term() ? k : SIZE_MAX);
                pending_.erase(it);
            }
        }
        for (auto& [result, k] : done) {
            ptr<std::exception> err;
            if (k != SIZE_MAX)
                result->set_result(answers[k], err, OK);
            else
                result->set_result(nullptr, err, FAILED);
        }
        if (failed) {
            std::lock_guard lk(lock_);
            fail(-1);
            return;
        }
    }
}

void raft_server::arm_timeout_timer() {
    if (timeout_armed_ || pending_.empty()) return;
    if (!timeout_task_)
        timeout_task_ = cs_new<timer_task>(
            [weak = weak_from_this()] {
                if (auto self = weak.lock()) self->on_timeout_timer();
            },
            0);
    std::uint64_t earliest = UINT64_MAX;
    for (const auto& [idx, pr] : pending_) earliest = std::min(earliest, pr.deadline_us);
    const std::uint64_t now = now_us();
    const std::uint64_t wait = earliest > now ? earliest - now : 0;
    timeout_armed_ = true;
    ctx_->scheduler_->schedule(timeout_task_, static_cast<std::int32_t>((wait + 999) / 1000));
}

// An uncommitted result completes with TIMEOUT; the entry may still commit later.
void raft_server::on_timeout_timer() {
    result_list done;
    {
        std::lock_guard lk(lock_);
        timeout_armed_ = false;
        if (stopped_.load()) return;
        const std::uint64_t now = now_us();
        for (auto it = pending_.begin(); it != pending_.end();) {
            if (it->second.deadline_us <= now) {
                done.emplace_back(it->second.result, TIMEOUT);
                it = pending_.erase(it);
            } else {
                ++it;
            }
        }
        arm_timeout_timer();
    }
    complete(std::move(done));
}

}  // namespace nuraft
