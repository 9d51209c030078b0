#pragma once
// A cluster node over the scripted service, with the verified peer of the calling thread set
// by the test.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "duckdb/main/connection.hpp"
#include "duckdb/main/database.hpp"
#include "extensions/murre/cluster/cluster_seams.hpp"
#include "extensions/murre/net/murre_server.hpp"
#include "extensions/murre/server/cluster/cluster_node.hpp"
#include "extensions/murre/testing/cluster/scripted_cluster_service.hpp"
#include "extensions/murre/transport/raft_envelope.hpp"
#include "extensions/murre/wire/murre_session_messages.hpp"

namespace murre_cluster_test {

using namespace duckdb;

// The verified peer a transport would report for the thread.
class PeerServer final : public MurreServer {
   public:
    PeerServer(weak_ptr<DatabaseInstance> db, std::shared_ptr<MurreClusterNode> node)
        : MurreServer(std::move(db), MurreUri("murre:localhost:0", true), nullptr, std::move(node)) {}
    std::string CurrentVerifiedPeerNodeId() const override { return peer; }
    std::string peer;
};

constexpr const char* kTwoMembers =
    "group msg\nmember msg n0 1\nmember msg n1 2\nleader msg 1\napplied msg 5\nrow raft_started true\n";

inline MurreClusterOptions NodeOptions(bool mtls = true) {
    MurreClusterOptions options;
    options.enabled = true;
    options.group_id = "msg";
    options.node_id = "n0";
    options.role = "voter";
    options.require_client_cert = mtls;
    options.peers = ParseMurreClusterPeers("n0=murre:localhost:7000,n1=murre:localhost:7001");
    AssignDeterministicMurreRaftIds(options);
    return options;
}

class ClusterNodeTest : public ::testing::Test {
   protected:
    void Make(const std::string& script = kTwoMembers, MurreClusterOptions options = NodeOptions()) {
        MurreInstallScriptedClusterService(ParseMurreClusterScript(script));
        node = std::make_shared<MurreClusterNode>(db->instance, std::move(options));
        server = std::make_unique<PeerServer>(db->instance, node);
        service = MurreLastScriptedClusterService();
        node->StartRaft();
    }
    void SetUp() override { db = std::make_unique<DuckDB>(nullptr); }
    void TearDown() override {
        server.reset();
        node.reset();
        MurreSetClusterRaftServiceFactory(nullptr);
    }

    std::unique_ptr<DuckDB> db;
    std::shared_ptr<MurreClusterNode> node;
    std::unique_ptr<PeerServer> server;
    ScriptedClusterRaftService* service = nullptr;
};

inline std::string ErrorText(const MurreMessage& reply) {
    if (reply.header.type != MessageType::ERROR_RESPONSE) return "";
    return reply.Cast<ErrorResponse>().error.RawMessage();
}

inline std::string Encode(const MurreMessage& message) {
    MemoryStream stream(512);
    message.ToMemoryStream(stream);
    return std::string(reinterpret_cast<const char*>(stream.GetData()), stream.GetPosition());
}

// A heartbeat (an append without entries) from `source` to `target`, or an append with one entry.
inline RaftRpcRequestMessage RaftRpc(const std::string& group, uint64_t source, uint64_t target,
                                     bool with_entry = false) {
    auto request =
        nuraft::cs_new<nuraft::req_msg>(3, nuraft::msg_type::append_entries_request, static_cast<int32_t>(source),
                                        static_cast<int32_t>(target), 3, 10, 9);
    if (with_entry) {
        request->log_entries().push_back(
            nuraft::cs_new<nuraft::log_entry>(3, nuraft::buffer::from_string("entry"), nuraft::log_val_type::app_log));
    }
    RaftRpcRequestMessage message;
    message.group_id = group;
    message.source_raft_id = source;
    message.target_raft_id = target;
    message.rpc_type = "append_entries_request";
    message.payload = SerializeMurreRaftRequest(request);
    message.bulk_rpc = with_entry;
    message.source_cluster_abi = 1;
    return message;
}

}  // namespace murre_cluster_test
