/*
 * Answers the checks' questions about term, role, vote, commit index and lease from the Raft
 * server, and those about the log from the environment's `raft_log`. The constructor only stores
 * the environment, so a derived class must set `server_` before start() or a server getter is
 * called.
 */
#pragma once
// A simulation node that runs our Raft server over the node's simulated log: what the checks
// read of its server and log, and its start. The node kind supplies the state machine.
#include <cstdint>
#include <memory>

#include "extensions/murre/raft/core/raft_server.hpp"
#include "extensions/murre/testing/sim/kv_payload.hpp"
#include "extensions/murre/testing/sim/node.hpp"

namespace murre::sim {

class RaftServerNode : public SimNode {
   public:
    std::uint64_t term() const override { return server_->get_term(); }
    Role role() const override {
        switch (server_->get_role()) {
            case nuraft::raft_server::role::leader:
                return Role::leader;
            case nuraft::raft_server::role::candidate:
                return Role::candidate;
            // Every server role other than leader or candidate counts as follower.
            default:
                return Role::follower;
        }
    }
    std::int32_t voted_for() const override { return server_->get_voted_for(); }
    std::uint64_t commit_index() const override { return server_->get_committed_log_idx(); }
    std::uint64_t log_start() const override { return env_.raft_log->start_index(); }
    std::uint64_t log_next() const override { return env_.raft_log->next_slot(); }
    std::uint64_t log_term(std::uint64_t i) const override { return env_.raft_log->term_at(i); }
    std::uint64_t log_digest(std::uint64_t i) const override {
        auto e = env_.raft_log->entry_at(i);
        // An index for which the log returns no entry digests as 0.
        return e ? entry_digest(*e) : 0;
    }
    std::uint64_t log_changes() const override { return env_.raft_log->changes(); }
    std::uint64_t log_durable() const override { return env_.raft_log->last_durable_index(); }
    std::uint64_t leader_lease_expiry_us() const override { return server_->leader_lease_expiry_us(); }

    void start() override {
        // Held weakly, so the log's callback does not keep the server alive, and a durability
        // notice after its end does nothing. It is registered before the server starts, so early
        // flushes are reported too.
        std::weak_ptr<nuraft::raft_server> weak = server_;
        env_.raft_log->on_durable([weak] {
            if (auto s = weak.lock()) s->notify_log_durable();
        });
        server_->start_server(false);
    }

   protected:
    explicit RaftServerNode(SimNodeEnv& env) : env_(env) {}

    // A copy, but its loop, disk and clock are references that must outlive the node.
    SimNodeEnv env_;
    std::shared_ptr<nuraft::raft_server> server_;
};

}  // namespace murre::sim
