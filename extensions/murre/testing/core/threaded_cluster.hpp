#pragma once
// Raft servers on real threads for tests and benchmarks: a timer thread, a log that is
// durable at once, a state manager in memory, and a hub that
// runs each request on its receiver's own server thread.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <queue>
#include <string>
#include <thread>
#include <vector>

#include "common/thread_pool.hpp"
#include "extensions/murre/raft/core/params.hpp"
#include "extensions/murre/raft/core/raft_server.hpp"
#include "extensions/murre/testing/core/null_machine.hpp"

namespace nuraft::testing {

using Clock = std::chrono::steady_clock;

// One timer thread; a rescheduled or cancelled task never runs from its stale entry. The last
// owner may let go inside a task, on the timer thread itself: the thread then ends on its own,
// on state it shares with the scheduler.
class ThreadScheduler final : public delayed_task_scheduler {
   public:
    ThreadScheduler() : st_(std::make_shared<State>()), thread_([st = st_] { run(*st); }) {}
    ~ThreadScheduler() override {
        {
            std::lock_guard lk(st_->mu);
            st_->stop = true;
        }
        st_->cv.notify_all();
        if (thread_.get_id() == std::this_thread::get_id())
            thread_.detach();
        else
            thread_.join();
    }
    void schedule(ptr<delayed_task>& task, std::int32_t ms) override {
        task->reset();
        std::lock_guard lk(st_->mu);
        const std::uint64_t gen = ++st_->gen[task.get()];
        st_->queue.push(Item{Clock::now() + std::chrono::milliseconds(std::max(ms, 0)), ++st_->seq, task, gen});
        st_->cv.notify_all();
    }

   protected:
    void cancel_impl(ptr<delayed_task>& task) override {
        std::lock_guard lk(st_->mu);
        ++st_->gen[task.get()];
    }

   private:
    struct Item {
        Clock::time_point at;
        std::uint64_t seq;
        ptr<delayed_task> task;
        std::uint64_t gen;
        bool operator>(const Item& o) const { return at != o.at ? at > o.at : seq > o.seq; }
    };
    struct State {
        std::mutex mu;
        std::condition_variable cv;
        std::priority_queue<Item, std::vector<Item>, std::greater<>> queue;
        std::map<const delayed_task*, std::uint64_t> gen;
        std::uint64_t seq = 0;
        bool stop = false;
    };
    static void run(State& st) {
        std::unique_lock lk(st.mu);
        while (!st.stop) {
            if (st.queue.empty()) {
                st.cv.wait(lk);
                continue;
            }
            // A copy: a push while we wait may move the queue's storage.
            if (const Clock::time_point at = st.queue.top().at; Clock::now() < at) {
                st.cv.wait_until(lk, at);
                continue;
            }
            Item it = st.queue.top();
            st.queue.pop();
            const bool live = st.gen[it.task.get()] == it.gen;
            // The task goes without the lock: dropping it may end its owner, and the scheduler.
            lk.unlock();
            if (live) it.task->execute();
            it.task.reset();
            lk.lock();
        }
    }
    std::shared_ptr<State> st_;
    std::thread thread_;
};

// Durable at once: the figures measure the core, not a disk. Compaction drops the head.
class MemLog final : public log_store {
   public:
    std::uint64_t next_slot() const override {
        std::lock_guard lk(mu_);
        return start_ + entries_.size();
    }
    std::uint64_t start_index() const override {
        std::lock_guard lk(mu_);
        return start_;
    }
    ptr<log_entry> last_entry() const override {
        std::lock_guard lk(mu_);
        return entries_.empty() ? cs_new<log_entry>(0, nullptr) : entries_.back();
    }
    std::uint64_t append(ptr<log_entry>& e) override {
        std::lock_guard lk(mu_);
        entries_.push_back(e);
        return start_ + entries_.size() - 1;
    }
    void write_at(std::uint64_t index, ptr<log_entry>& e) override {
        std::lock_guard lk(mu_);
        entries_.resize(index - start_);
        entries_.push_back(e);
    }
    ptr<std::vector<ptr<log_entry>>> log_entries(std::uint64_t start, std::uint64_t end) override {
        std::lock_guard lk(mu_);
        if (start < start_ || end > start_ + entries_.size() || start > end) return nullptr;
        return cs_new<std::vector<ptr<log_entry>>>(entries_.begin() + (start - start_),
                                                   entries_.begin() + (end - start_));
    }
    ptr<log_entry> entry_at(std::uint64_t i) override {
        std::lock_guard lk(mu_);
        return i >= start_ && i < start_ + entries_.size() ? entries_[i - start_] : nullptr;
    }
    std::uint64_t term_at(std::uint64_t i) override {
        std::lock_guard lk(mu_);
        return i >= start_ && i < start_ + entries_.size() ? entries_[i - start_]->get_term() : 0;
    }
    ptr<buffer> pack(std::uint64_t, std::int32_t) override { return nullptr; }
    void apply_pack(std::uint64_t, buffer&) override {}
    bool compact(std::uint64_t to) override {
        std::lock_guard lk(mu_);
        if (to < start_) return true;
        const auto drop = std::min<std::uint64_t>(to + 1 - start_, entries_.size());
        entries_.erase(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(drop));
        start_ = to + 1;
        return true;
    }
    bool flush() override { return true; }

   private:
    mutable std::mutex mu_;
    std::uint64_t start_ = 1;
    std::vector<ptr<log_entry>> entries_;
};

class MemMgr final : public state_mgr {
   public:
    MemMgr(int id, ptr<cluster_config> c) : id_(id), config_(std::move(c)) {}
    ptr<cluster_config> load_config() override { return config_; }
    void save_config(const cluster_config&) override {}
    void save_state(const srv_state& s) override {
        std::lock_guard lk(mu_);
        state_ = cs_new<srv_state>(s.get_term(), s.get_voted_for());
    }
    ptr<srv_state> read_state() override {
        std::lock_guard lk(mu_);
        return state_;
    }
    ptr<log_store> load_log_store() override { return log_; }
    std::int32_t server_id() override { return id_; }
    void system_exit(int code) override { std::fprintf(stderr, "node %d gave up (%d)\n", id_, code); }

   private:
    int id_;
    ptr<cluster_config> config_;
    ptr<log_store> log_ = cs_new<MemLog>();
    std::mutex mu_;
    ptr<srv_state> state_;
};

// One thread that runs each task a fixed time after it was given: a link's latency. With one
// delay for every task, due times follow the order the tasks came in.
class DelayLine {
   public:
    explicit DelayLine(std::chrono::microseconds delay) : delay_(delay), thread_([this] { run(); }) {}
    ~DelayLine() { close(); }
    // Runs nothing more; what is given from now on is dropped.
    void close() {
        {
            std::lock_guard lk(mu_);
            stop_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable()) thread_.join();
        std::deque<std::pair<Clock::time_point, std::function<void()>>> dropped;
        std::lock_guard lk(mu_);
        dropped.swap(tasks_);
    }
    void later(std::function<void()> task) {
        std::lock_guard lk(mu_);
        if (stop_) return;
        tasks_.push_back({Clock::now() + delay_, std::move(task)});
        if (tasks_.size() == 1) cv_.notify_one();
    }

   private:
    void run() {
        std::unique_lock lk(mu_);
        while (!stop_) {
            if (tasks_.empty()) {
                cv_.wait(lk);
                continue;
            }
            if (const Clock::time_point at = tasks_.front().first; Clock::now() < at) {
                cv_.wait_until(lk, at);
                continue;
            }
            auto task = std::move(tasks_.front().second);
            tasks_.pop_front();
            lk.unlock();
            task();
            lk.lock();
        }
    }
    const std::chrono::microseconds delay_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::pair<Clock::time_point, std::function<void()>>> tasks_;
    bool stop_ = false;
    std::thread thread_;
};

// Requests run on the receiver's server thread; the answer goes straight to the handler, or
// each way through the delay line when the links have a latency.
// A link filter sees every request from one server to another; false drops it, and it may
// change the request (damage a snapshot object) before it is delivered.
using LinkFilter = std::function<bool(int from, int to, req_msg& req)>;

struct Hub {
    std::mutex mu;
    std::map<int, ptr<msg_handler>> handlers;
    std::map<int, std::unique_ptr<qm::ThreadPool>> threads;
    LinkFilter filter;
    std::unique_ptr<DelayLine> line;
};

class MemListener final : public rpc_listener {
   public:
    MemListener(Hub& hub, int id) : hub_(hub), id_(id) {}
    void listen(ptr<msg_handler>& h) override {
        std::lock_guard lk(hub_.mu);
        hub_.handlers[id_] = h;
    }
    void stop() override {
        std::lock_guard lk(hub_.mu);
        hub_.handlers.erase(id_);
    }

   private:
    Hub& hub_;
    int id_;
};

class MemClient final : public rpc_client {
   public:
    MemClient(Hub& hub, int to, int from = 0) : hub_(hub), to_(to), from_(from) {}
    void send(ptr<req_msg>& req, rpc_handler& done, std::uint64_t) override {
        qm::ThreadPool* thread;
        DelayLine* line;
        {
            std::lock_guard lk(hub_.mu);
            thread = hub_.threads[to_].get();
            line = hub_.line.get();
        }
        auto deliver = [this, req, done, line] {
            ptr<msg_handler> h;
            LinkFilter filter;
            {
                std::lock_guard lk(hub_.mu);
                auto it = hub_.handlers.find(to_);
                if (it != hub_.handlers.end()) h = it->second;
                filter = hub_.filter;
            }
            if (h && filter && !filter(from_, to_, *req)) h = nullptr;
            ptr<resp_msg> resp = h ? h->process_req(*req, req_ext_params{}) : nullptr;
            ptr<rpc_exception> err = resp ? nullptr : cs_new<rpc_exception>("no answer", req);
            auto answer = [done, resp, err]() mutable {
                auto cb = done;
                cb(resp, err);
            };
            if (line)
                line->later(std::move(answer));
            else
                answer();
        };
        if (line)
            line->later([thread, deliver = std::move(deliver)]() mutable { thread->submit(std::move(deliver)); });
        else
            thread->submit(std::move(deliver));
    }
    std::uint64_t get_id() const override { return static_cast<std::uint64_t>(to_); }
    bool is_abandoned() const override { return false; }

   private:
    Hub& hub_;
    int to_;
    int from_;
};

class MemFactory final : public rpc_client_factory {
   public:
    explicit MemFactory(Hub& hub, int from = 0) : hub_(hub), from_(from) {}
    ptr<rpc_client> create_client(const std::string& endpoint) override {
        return cs_new<MemClient>(hub_, std::stoi(endpoint.substr(4)), from_);
    }

   private:
    Hub& hub_;
    int from_;
};
// Three servers (ids 1-3) with the usual parameters, started; call leader() to wait.
// `appends_in_flight` replaces the usual window when positive; with a `one_way` latency every
// request and answer takes that long to arrive.
class ThreadedCluster {
   public:
    explicit ThreadedCluster(int nodes = 3, int appends_in_flight = 0,
                             std::chrono::microseconds one_way = std::chrono::microseconds(0)) {
        raft_params p = standard_raft_params();
        if (appends_in_flight > 0) p.max_appends_in_flight = appends_in_flight;
        if (one_way.count() > 0) hub_.line = std::make_unique<DelayLine>(one_way);
        Start(nodes, p, nullptr);
    }
    // Each server's state machine from `factory` (by server id), with these parameters.
    ThreadedCluster(int nodes, const raft_params& p, const std::function<ptr<state_machine>(int)>& factory) {
        Start(nodes, p, factory);
    }

    void set_link_filter(LinkFilter filter) {
        std::lock_guard lk(hub_.mu);
        hub_.filter = std::move(filter);
    }
    ~ThreadedCluster() { stop(); }

    void stop() {
        for (auto& s : servers_) s->shutdown();
        // The line first: it hands requests to the server threads about to end.
        if (hub_.line) hub_.line->close();
        for (auto& [id, th] : hub_.threads) th.reset();
        // An entry being applied at the stop finishes on its server's own thread: wait until no
        // server's applied index moves, so that no state machine runs past the cluster.
        for (int quiet = 0, round = 0; quiet < 3 && round < 100; ++round) {
            std::uint64_t sum = 0;
            for (auto& s : servers_) sum += s->get_sm_commit_idx();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            std::uint64_t again = 0;
            for (auto& s : servers_) again += s->get_sm_commit_idx();
            quiet = again == sum ? quiet + 1 : 0;
        }
    }

    // The leader once it holds a lease, or null after `wait`.
    ptr<raft_server> leader(std::chrono::milliseconds wait = std::chrono::seconds(5)) {
        const auto until = Clock::now() + wait;
        while (Clock::now() < until) {
            for (auto& s : servers_)
                if (s->is_leader() && s->leader_lease_expiry_us() != 0) return s;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return nullptr;
    }
    const std::vector<ptr<raft_server>>& servers() const { return servers_; }
    const std::vector<ptr<NullMachine>>& machines() const { return machines_; }

   private:
    void Start(int nodes, const raft_params& p, const std::function<ptr<state_machine>(int)>& factory) {
        auto config = cs_new<cluster_config>();
        for (int id = 1; id <= nodes; ++id) {
            config->get_servers().push_back(cs_new<srv_config>(id, "mem:" + std::to_string(id)));
            hub_.threads[id] = std::make_unique<qm::ThreadPool>(1);
        }
        for (int id = 1; id <= nodes; ++id) {
            ptr<state_machine> machine;
            if (factory) {
                machine = factory(id);
            } else {
                machines_.push_back(cs_new<NullMachine>());
                machine = machines_.back();
            }
            auto ctx = cs_new<context>(cs_new<MemMgr>(id, config), machine, cs_new<MemListener>(hub_, id), nullptr,
                                       cs_new<MemFactory>(hub_, id), scheduler_, p);
            servers_.push_back(cs_new<raft_server>(ctx));
        }
        for (auto& s : servers_) s->start_server(false);
    }

    Hub hub_;
    ptr<ThreadScheduler> scheduler_ = cs_new<ThreadScheduler>();
    std::vector<ptr<NullMachine>> machines_;
    std::vector<ptr<raft_server>> servers_;
};

}  // namespace nuraft::testing
