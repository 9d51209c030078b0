// Three servers in one process over the loopback TCP transport and file logs: the same
// parts the replica processes use, here where a thread checker can see them.
#include <gtest/gtest.h>

#include <thread>

#include "common/testing/scoped.hpp"
#include "extensions/murre/testing/core/threaded_cluster.hpp"
#include "extensions/murre/testing/kv/file_log.hpp"
#include "extensions/murre/testing/kv/tcp_transport.hpp"

using namespace nuraft;

namespace {

TEST(RaftKvTcp, ThreeServersCommitOverLoopback) {
    qm::testing::TempDir dir("raft-tcp");
    auto config = cs_new<cluster_config>();
    std::vector<int> ports;
    for (int id = 1; id <= 3; ++id) {
        ports.push_back(murre::kv::free_loopback_port());
        config->get_servers().push_back(cs_new<srv_config>(id, "127.0.0.1:" + std::to_string(ports.back())));
    }
    auto scheduler = cs_new<nuraft::testing::ThreadScheduler>();
    std::vector<ptr<raft_server>> servers;
    for (int id = 1; id <= 3; ++id) {
        std::filesystem::create_directories(dir / std::to_string(id));
        auto mgr = cs_new<murre::kv::FileStateMgr>(id, dir / std::to_string(id), config);
        auto ctx = cs_new<context>(mgr, cs_new<nuraft::testing::NullMachine>(),
                                   cs_new<murre::kv::TcpListener>(ports[static_cast<std::size_t>(id - 1)], nullptr),
                                   nullptr, cs_new<murre::kv::TcpClientFactory>(), scheduler, standard_raft_params());
        servers.push_back(cs_new<raft_server>(ctx));
    }
    for (auto& s : servers) s->start_server(false);
    // A busy machine may starve a leader into an election or past the request timeout:
    // writes refused, cut off or timed out go again to whoever leads then.
    auto find_leader = [&] {
        for (int i = 0; i < 10000; ++i) {
            for (auto& s : servers)
                if (s->is_leader() && s->leader_lease_expiry_us()) return s;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return ptr<raft_server>();
    };
    ptr<raft_server> leader;
    int acknowledged = 0;
    for (int round = 0; round < 20 && acknowledged < 200; ++round) {
        leader = find_leader();
        ASSERT_TRUE(leader);
        std::vector<ptr<cmd_result<ptr<buffer>>>> results;
        for (int i = acknowledged; i < 200; ++i) results.push_back(leader->append_entries({buffer::from_string("x")}));
        for (auto& r : results) {
            for (int i = 0; i < 5000 && !r->has_result(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ASSERT_TRUE(r->has_result());
            const cmd_result_code code = r->get_result_code();
            // A timed-out write may still commit; only acknowledged ones are counted.
            ASSERT_TRUE(code == OK || code == NOT_LEADER || code == FAILED || code == TIMEOUT) << code;
            acknowledged += code == OK;
        }
    }
    ASSERT_EQ(acknowledged, 200);
    leader = find_leader();
    ASSERT_TRUE(leader);
    const std::uint64_t last = leader->get_last_log_idx();
    for (auto& s : servers)
        for (int i = 0; i < 5000 && s->get_committed_log_idx() < last; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (auto& s : servers) EXPECT_EQ(s->get_committed_log_idx(), last);
    for (auto& s : servers) s->shutdown();
}

}  // namespace

namespace {

// A client whose only remaining owner is the handler of its own request, as a leave
// notice's is: it ends on its own thread, which must not join itself.
TEST(RaftKvTcp, ClientHeldOnlyByItsHandlerEnds) {
    murre::kv::TcpClientFactory factory;
    for (int round = 0; round < 20; ++round) {
        auto client = factory.create_client("127.0.0.1:" + std::to_string(murre::kv::free_loopback_port()));
        std::weak_ptr<rpc_client> watch = client;
        auto answered = std::make_shared<std::atomic<bool>>(false);
        auto req = cs_new<req_msg>(1, msg_type::leave_cluster_request, 1, 2, 0, 0, 0);
        rpc_handler h = [client, answered](ptr<resp_msg>&, ptr<rpc_exception>&) { answered->store(true); };
        client->send(req, h, 200);
        client.reset();
        h = nullptr;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!watch.expired() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_TRUE(answered->load());
        EXPECT_TRUE(watch.expired());
    }
}

}  // namespace
