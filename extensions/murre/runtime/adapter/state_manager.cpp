#include "extensions/murre/runtime/adapter/state_manager.hpp"

#include <cstdio>
#include <stdexcept>

namespace duckdb {

namespace {

std::string ErrorText(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

std::string Line(const char* what, const std::string& group, const std::string& cause) {
    return std::string("multi-raft state manager ") + what + " for " + group + ": " + cause;
}

nuraft::ptr<nuraft::buffer> BufferOf(const std::string& bytes) {
    return nuraft::buffer::from_string(bytes);
}

std::string BytesOf(const nuraft::buffer& buf) {
    return std::string(buf.view());
}

}  // namespace

nuraft::ptr<nuraft::srv_state> MurreReadStoredServerState(const std::string& bytes) {
    if (bytes.empty()) return nullptr;
    // The decoder takes exactly the older 12-byte form or the current one; every other length
    // is damage, never a term and a vote.
    return nuraft::srv_state::deserialize(*BufferOf(bytes));
}

MurreMultiRaftStateManager::MurreMultiRaftStateManager(
    std::int32_t server_id, std::string group_id, const std::vector<MurreMultiRaftPeer>& peers,
    nuraft::ptr<nuraft::log_store> log_store, MurreStateLoadFn load_config_fn, MurreStatePersistFn persist_config_fn,
    MurreStateLoadFn load_state_fn, MurreStatePersistFn persist_state_fn)
    : server_id_(server_id),
      group_id_(std::move(group_id)),
      log_store_(std::move(log_store)),
      persist_config_fn_(std::move(persist_config_fn)),
      persist_state_fn_(std::move(persist_state_fn)) {
    if (static_cast<bool>(load_config_fn) != static_cast<bool>(persist_config_fn_) ||
        static_cast<bool>(load_state_fn) != static_cast<bool>(persist_state_fn_))
        throw std::runtime_error("multi-raft state manager requires paired load/persist callbacks");
    auto initial = nuraft::cs_new<nuraft::cluster_config>(0, 0);
    for (const auto& peer : peers) {
        if (peer.raft_id == 0 || peer.node_id.empty() || peer.uri.empty())
            throw std::runtime_error("multi-raft NuRaft peer requires raft_id, node_id, and endpoint");
        const std::int32_t priority =
            peer.priority < 1 ? 0 : static_cast<std::int32_t>(std::min<std::uint32_t>(peer.priority, INT32_MAX));
        initial->get_servers().push_back(nuraft::cs_new<nuraft::srv_config>(
            static_cast<std::int32_t>(peer.raft_id), 0, peer.uri, peer.node_id, peer.learner, priority));
    }
    if (initial->get_servers().empty())
        throw std::runtime_error("multi-raft NuRaft group requires at least one server");
    config_.store(initial);
    if (load_config_fn) {
        std::string bytes;
        if (load_config_fn(bytes)) {
            nuraft::ptr<nuraft::cluster_config> loaded;
            if (!bytes.empty()) loaded = nuraft::cluster_config::deserialize(*BufferOf(bytes));
            if (!loaded || loaded->get_servers().empty())
                throw std::runtime_error("multi-raft durable cluster config is empty or malformed");
            config_.store(loaded);
        } else {
            persist_config_fn_(BytesOf(*initial->serialize()));
        }
    }
    if (load_state_fn) {
        std::string bytes;
        if (load_state_fn(bytes)) {
            auto state = MurreReadStoredServerState(bytes);
            if (!state) throw std::runtime_error("multi-raft durable server state is malformed");
            state_.store(state);
        }
    }
}

nuraft::ptr<nuraft::cluster_config> MurreMultiRaftStateManager::load_config() {
    return config_.load();
}

nuraft::ptr<nuraft::srv_state> MurreMultiRaftStateManager::read_state() {
    return state_.load();
}

void MurreMultiRaftStateManager::SetMembershipObserver(
    std::function<void(const nuraft::ptr<nuraft::cluster_config>&)> observer) {
    std::lock_guard lock(hooks_mutex_);
    membership_observer_ = std::move(observer);
}

void MurreMultiRaftStateManager::SetPersistenceFailureHook(std::function<void()> hook) {
    std::lock_guard lock(hooks_mutex_);
    persistence_failure_hook_ = std::move(hook);
}

void MurreMultiRaftStateManager::Fail() {
    std::int32_t expected = 0;
    if (!failure_code_.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) return;
    std::function<void()> hook;
    {
        std::lock_guard lock(hooks_mutex_);
        hook = persistence_failure_hook_;
    }
    if (!hook) return;
    try {
        hook();
    } catch (...) {
    }
}

void MurreMultiRaftStateManager::FailAndThrow(const std::string& line) {
    std::fprintf(stderr, "%s\n", line.c_str());
    Fail();
    // The server must not go on as if the value were stored (a vote granted, a term adopted).
    throw std::runtime_error(line);
}

void MurreMultiRaftStateManager::save_config(const nuraft::cluster_config& config) {
    std::string bytes;
    try {
        bytes = BytesOf(*config.serialize());
    } catch (...) {
        FailAndThrow(Line("could not serialize config", group_id_, ErrorText(std::current_exception())));
    }
    try {
        auto copy = nuraft::cluster_config::deserialize(*BufferOf(bytes));
        if (!copy) throw std::runtime_error("cluster config deserialize returned null");
        if (copy->get_servers().empty())
            throw std::runtime_error("cluster config deserialize returned empty membership");
        if (persist_config_fn_) persist_config_fn_(bytes);
        config_.store(copy);
        std::function<void(const nuraft::ptr<nuraft::cluster_config>&)> observer;
        {
            std::lock_guard lock(hooks_mutex_);
            observer = membership_observer_;
        }
        if (observer) observer(copy);
    } catch (...) {
        FailAndThrow(Line("rejected persisted config", group_id_, ErrorText(std::current_exception())));
    }
}

void MurreMultiRaftStateManager::save_state(const nuraft::srv_state& state) {
    std::string bytes;
    try {
        bytes = BytesOf(*state.serialize());
    } catch (...) {
        FailAndThrow(Line("could not serialize state", group_id_, ErrorText(std::current_exception())));
    }
    try {
        auto copy = MurreReadStoredServerState(bytes);
        if (!copy) throw std::runtime_error("server state deserialize returned null");
        if (persist_state_fn_) persist_state_fn_(bytes);
        state_.store(copy);
    } catch (...) {
        FailAndThrow(Line("rejected persisted state", group_id_, ErrorText(std::current_exception())));
    }
}

void MurreMultiRaftStateManager::system_exit(int exit_code) {
    const std::int32_t previous = failure_code_.exchange(exit_code, std::memory_order_acq_rel);
    if (previous != 0) return;
    std::fprintf(stderr, "multi-raft NuRaft system_exit for %s: %d; transport diagnostics unavailable\n",
                 group_id_.c_str(), exit_code);
}

std::vector<MurreMultiRaftPeer> MurrePeersFromClusterConfig(const nuraft::cluster_config& config) {
    std::vector<MurreMultiRaftPeer> peers;
    for (const auto& s : config.get_servers()) {
        if (!s || s->get_id() <= 0 || s->get_aux().empty() || s->get_endpoint().empty()) continue;
        MurreMultiRaftPeer p;
        p.node_id = s->get_aux();
        p.uri = s->get_endpoint();
        p.raft_id = static_cast<std::uint64_t>(s->get_id());
        p.learner = s->is_learner();
        p.priority = s->get_priority() < 1 ? 0 : static_cast<std::uint32_t>(s->get_priority());
        peers.push_back(std::move(p));
    }
    return peers;
}

void MurreThrowIfNuRaftSystemExit(const nuraft::ptr<MurreMultiRaftStateManager>& manager, const std::string& group_id) {
    if (!manager) return;
    const std::int32_t code = manager->FailureCode();
    if (code == 0) return;
    throw std::runtime_error("multi-raft NuRaft system_exit for " + group_id + ": " + std::to_string(code));
}

}  // namespace duckdb
