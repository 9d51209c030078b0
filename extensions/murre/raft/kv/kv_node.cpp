#include "extensions/murre/raft/kv/kv_node.hpp"

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "extensions/murre/raft/core/params.hpp"
#include "extensions/murre/raft/core/raft_server.hpp"
#include "extensions/murre/raft/core/testing/threaded_cluster.hpp"
#include "extensions/murre/raft/kv/file_log.hpp"
#include "extensions/murre/raft/kv/tcp_transport.hpp"

namespace murre::kv {

using namespace nuraft;

namespace {

std::vector<std::string_view> words(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && s[i] == ' ') ++i;
        const std::size_t j = s.find(' ', i);
        const std::size_t end = j == std::string_view::npos ? s.size() : j;
        if (end > i) out.push_back(s.substr(i, end - i));
        i = end;
    }
    return out;
}

std::optional<std::int64_t> number(std::string_view v) {
    std::int64_t out = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
    if (ec != std::errc() || p != v.data() + v.size()) return std::nullopt;
    return out;
}

// Log entries are "P key value" and "B key"; a barrier answers with the register.
class Registers final : public state_machine {
   public:
    ptr<buffer> commit(std::uint64_t idx, buffer& data) override {
        const auto w = words(data.view());
        std::lock_guard lk(mu_);
        applied_ = idx;
        if (w.size() == 3 && w[0] == "P") {
            if (auto v = number(w[2])) kv_[std::string(w[1])] = *v;
        } else if (w.size() == 2 && w[0] == "B") {
            auto it = kv_.find(std::string(w[1]));
            return buffer::from_string(it == kv_.end() ? "NONE" : "VAL " + std::to_string(it->second));
        }
        return nullptr;
    }
    void commit_config(std::uint64_t idx, ptr<cluster_config>&) override {
        std::lock_guard lk(mu_);
        applied_ = idx;
    }
    bool apply_snapshot(snapshot&) override { return false; }
    ptr<snapshot> last_snapshot() override { return nullptr; }
    std::uint64_t last_commit_index() override {
        std::lock_guard lk(mu_);
        return applied_;
    }
    void create_snapshot(snapshot&, async_result<bool>::handler_type& done) override {
        bool ok = false;
        ptr<std::exception> err;
        done(ok, err);
    }
    std::string read(const std::string& key) const {
        std::lock_guard lk(mu_);
        auto it = kv_.find(key);
        return it == kv_.end() ? "NONE" : "VAL " + std::to_string(it->second);
    }
    std::string dump() const {
        std::lock_guard lk(mu_);
        std::string out;
        for (const auto& [k, v] : kv_) out += k + "=" + std::to_string(v) + "\n";
        return out;
    }

   private:
    mutable std::mutex mu_;
    std::map<std::string, std::int64_t> kv_;
    std::uint64_t applied_ = 0;
};

class Node {
   public:
    explicit Node(const NodeOptions& o) : machine_(cs_new<Registers>()) {
        auto config = cs_new<cluster_config>();
        for (std::size_t i = 0; i < o.ports.size(); ++i)
            config->get_servers().push_back(
                cs_new<srv_config>(static_cast<std::int32_t>(i + 1), "127.0.0.1:" + std::to_string(o.ports[i])));
        auto mgr = cs_new<FileStateMgr>(o.id, o.dir, config);
        listener_ = cs_new<TcpListener>(o.ports.at(static_cast<std::size_t>(o.id - 1)),
                                        [this](std::string_view c) { return handle(c); });
        auto ctx = cs_new<context>(mgr, machine_, listener_, nullptr, cs_new<TcpClientFactory>(), scheduler(),
                                   standard_raft_params());
        server_ = cs_new<raft_server>(ctx);
        server_->start_server(false);
        ready_.store(true, std::memory_order_release);
    }

   private:
    static ptr<delayed_task_scheduler> scheduler() { return cs_new<testing::ThreadScheduler>(); }

    std::string not_leader() const { return "NOTLEADER " + std::to_string(server_->get_leader()); }

    std::string handle(std::string_view command) {
        const auto w = words(command);
        if (w.empty()) return "FAIL bad command";
        // The listener answers from its first accept, before the server exists.
        if (!ready_.load(std::memory_order_acquire)) return w[0] == "S" ? "STARTING" : "TIMEOUT";
        if (w[0] == "S") {
            static constexpr const char* roles[] = {"follower", "candidate", "leader"};
            return std::string(roles[static_cast<int>(server_->get_role())]) + " " +
                   std::to_string(server_->get_term()) + " " + std::to_string(server_->get_leader()) + " " +
                   std::to_string(server_->get_committed_log_idx()) + " " +
                   std::to_string(server_->get_sm_commit_idx());
        }
        if (w[0] == "A") return machine_->dump();
        // Hands leadership to the named server.
        if (w[0] == "Y" && w.size() == 2) {
            const auto to = number(w[1]);
            if (!to) return "FAIL bad command";
            if (!server_->is_leader()) return not_leader();
            return server_->yield_leadership(false, static_cast<std::int32_t>(*to)) ? "OK" : "FAIL no successor";
        }
        if (w[0] == "G" && w.size() == 2) {
            if (!server_->is_leader()) return not_leader();
            // Nothing acknowledged may be missing from what the read sees.
            const std::uint64_t committed = server_->get_committed_log_idx();
            while (server_->get_sm_commit_idx() < committed && server_->is_leader())
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            const std::string value = machine_->read(std::string(w[1]));
            const auto now = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                                            std::chrono::steady_clock::now().time_since_epoch())
                                                            .count());
            // The lease is checked after the read: a read that outlived it is not served.
            if (server_->leader_lease_expiry_us() <= now) return "NOLEASE";
            return value;
        }
        const bool put = w[0] == "P" && w.size() == 3 && number(w[2]);
        const bool barrier = w[0] == "B" && w.size() == 2;
        if (!put && !barrier) return "FAIL bad command";
        if (!server_->is_leader()) return not_leader();
        auto result = server_->append_entries({buffer::from_string(command)});
        auto done = std::make_shared<std::promise<void>>();
        auto fut = done->get_future();
        result->when_ready([done](ptr<buffer>&, ptr<std::exception>&) { done->set_value(); });
        const auto wait = std::chrono::milliseconds(standard_raft_params().client_req_timeout_ms + 2000);
        if (fut.wait_for(wait) != std::future_status::ready) return "TIMEOUT";
        switch (result->get_result_code()) {
            case OK: {
                if (put) return "OK";
                auto ret = result->get();
                return ret ? std::string(ret->view()) : "NONE";
            }
            case NOT_LEADER:
                return not_leader();
            case TIMEOUT:
            case CANCELLED:
                return "TIMEOUT";
            default:
                return "FAIL " + std::to_string(static_cast<int>(result->get_result_code()));
        }
    }

    ptr<Registers> machine_;
    ptr<TcpListener> listener_;
    ptr<raft_server> server_;
    std::atomic<bool> ready_{false};
};

}  // namespace

int run_node(const NodeOptions& options) {
    if (options.id < 1 || static_cast<std::size_t>(options.id) > options.ports.size()) {
        std::fprintf(stderr, "raft-kv: node id %d is not in the configuration\n", options.id);
        return 2;
    }
    try {
        std::filesystem::create_directories(options.dir);
        Node node(options);
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "raft-kv: node %d: %s\n", options.id, e.what());
        return 1;
    }
}

}  // namespace murre::kv
