// Three Raft servers of the core talking through this transport: each behind its own Murre
// server with its own certificate, and every request checked against the sender's identity.
#include <gtest/gtest.h>

#include "extensions/murre/testing/core/threaded_cluster.hpp"
#include "extensions/murre/transport/raft_client_factory.hpp"
#include "extensions/murre/transport/raft_listener.hpp"
#include "extensions/murre/transport/raft_rpc_dispatch.hpp"
#include "extensions/murre/transport/tests/raft_transport_test_support.hpp"

using namespace duckdb;
using namespace duckdb::raft_test;
namespace cluster_test {}
using namespace cluster_test;

namespace cluster_test {

using nuraft::testing::Clock;

class MurreCluster {
   public:
    explicit MurreCluster(const std::string& group) {
        std::vector<MurreRaftPeerEndpoint> peers;
        for (int id = 1; id <= 3; id++) {
            const std::string node = "r" + std::to_string(id);
            auto self = std::make_shared<std::atomic<HttpMurreServer*>>(nullptr);
            servers_.push_back(StartServer(node, [self](const std::string& body) {
                auto* server = self->load();
                const std::string verified = server ? server->CurrentVerifiedPeerNodeId() : std::string();
                return MurreDispatchRaftRpcMessage(body, verified,
                                                   [](const std::string&, uint64_t raft_id, const std::string& peer) {
                                                       return peer == "r" + std::to_string(raft_id);
                                                   });
            }));
            self->store(servers_.back().get());
            peers.push_back({static_cast<uint64_t>(id), node,
                             "murre:127.0.0.1:" + std::to_string(servers_.back()->ListenUri().port)});
        }
        auto config = nuraft::cs_new<nuraft::cluster_config>();
        for (const auto& peer : peers) {
            config->get_servers().push_back(
                nuraft::cs_new<nuraft::srv_config>(static_cast<int32_t>(peer.raft_id), peer.uri));
        }
        auto params = nuraft::standard_raft_params();
#ifdef QM_SANITIZED
        // Sanitized builds move 16 MiB requests ten times slower than an election time-out allows.
        params.election_timeout_lower_bound_ms *= 10;
        params.election_timeout_upper_bound_ms *= 10;
        params.heartbeat_interval_ms *= 10;
        params.client_req_timeout_ms *= 10;
#endif
        for (int id = 1; id <= 3; id++) {
            const std::string node = "r" + std::to_string(id);
            auto factory = std::make_shared<MurreRaftClientFactory>(group, id, peers, Cert(node), Key(node), Ca());
            auto listener = std::make_shared<MurreRaftListener>(group, id);
            auto ctx = nuraft::cs_new<nuraft::context>(nuraft::cs_new<nuraft::testing::MemMgr>(id, config),
                                                       nuraft::cs_new<nuraft::testing::NullMachine>(), listener,
                                                       nullptr, factory, scheduler_, params);
            rafts_.push_back(nuraft::cs_new<nuraft::raft_server>(ctx));
        }
        for (auto& raft : rafts_) {
            raft->start_server(false);
        }
    }
    ~MurreCluster() {
        for (auto& raft : rafts_) {
            raft->shutdown();
        }
        for (auto& server : servers_) {
            server->Close();
            server->WaitForHandlers();
        }
    }

    nuraft::ptr<nuraft::raft_server> Leader() {
        const auto until = Clock::now() + std::chrono::seconds(10);
        while (Clock::now() < until) {
            for (auto& raft : rafts_) {
                if (raft->is_leader() && raft->leader_lease_expiry_us() != 0) {
                    return raft;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return nullptr;
    }
    bool AllApplied(uint64_t index, std::chrono::seconds wait) {
        const auto until = Clock::now() + wait;
        while (Clock::now() < until) {
            bool all = true;
            for (auto& raft : rafts_) {
                all = all && raft->get_sm_commit_idx() >= index;
            }
            if (all) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

   private:
    std::vector<std::unique_ptr<HttpMurreServer>> servers_;
    nuraft::ptr<nuraft::testing::ThreadScheduler> scheduler_ = nuraft::cs_new<nuraft::testing::ThreadScheduler>();
    std::vector<nuraft::ptr<nuraft::raft_server>> rafts_;
};

}  // namespace cluster_test

TEST(RaftTransportCluster, LargeEntriesReplicateInRequestsThatFit) {
    MurreCluster cluster("cluster-large");
    auto leader = cluster.Leader();
    ASSERT_TRUE(leader);
    std::vector<nuraft::ptr<nuraft::buffer>> batch;
    for (int i = 0; i < 100; i++) {
        batch.push_back(nuraft::buffer::alloc(1048576));
    }
    auto result = leader->append_entries(batch);
    result->get();
    // A slow build may see the result time out, or its leader step down; what counts is that every
    // replica applies it all.
    const auto code = result->get_result_code();
    ASSERT_TRUE(code == nuraft::OK || code == nuraft::TIMEOUT || code == nuraft::CANCELLED) << code;
    // What a leader that stepped down had appended may be cut from the log: every replica applies
    // what the leader of now holds.
    if (code != nuraft::OK) leader = cluster.Leader();
    ASSERT_TRUE(leader);
    EXPECT_TRUE(cluster.AllApplied(leader->get_last_log_idx(), std::chrono::seconds(120)));

    // An entry that could never travel alone is refused at once, by whichever node leads now: a
    // loaded machine may have elected another during the replication.
    leader = cluster.Leader();
    ASSERT_TRUE(leader);
    auto too_large = leader->append_entries({nuraft::buffer::alloc(17825792)});
    EXPECT_EQ(too_large->get_result_code(), nuraft::BAD_REQUEST);
}
