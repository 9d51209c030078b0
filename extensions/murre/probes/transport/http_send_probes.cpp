#include "extensions/murre/probes/transport/http_send_probes.hpp"

#include <chrono>

#include "duckdb/common/exception.hpp"
#include "extensions/murre/probes/transport/transport_messages.hpp"
#include "extensions/murre/transport/multi_raft_http_transport.hpp"
#include "extensions/murre/transport/raft_client_factory.hpp"
#include "extensions/murre/wire/murre_uri.hpp"

namespace duckdb {
namespace {

constexpr const char* kSendWaitCheck = "callback_future.wait_for(std::chrono::seconds(5)) == std::future_status::ready";

void SendRequire(bool holds, const char* check) {
    if (!holds) throw InternalException("murre_raft_transport_probe failed: %s", check);
}

nuraft::ptr<nuraft::req_msg> SendProbeVote() {
    return std::make_shared<nuraft::req_msg>(1, nuraft::msg_type::request_vote_request, 1, 1, 0, 0, 0);
}

}  // namespace

bool MurreRaftTransportHttpProbe(const std::string& uri, const MurreProbeTlsFiles& tls) {
    auto endpoint = MurreUri(uri, true).CanonicalUri();
    MurreRaftClientFactory factory("murre-http-probe", 1, {MurreRaftPeerEndpoint{1, "self", endpoint}}, tls.cert_file,
                                   tls.key_file, tls.client_ca_file);
    auto client = factory.create_client("self");
    auto record = std::make_shared<MurreProbeTransportCompletion>();
    auto callback_future = record->done.get_future();
    nuraft::rpc_handler when_done = [record](nuraft::ptr<nuraft::resp_msg>& response,
                                             nuraft::ptr<nuraft::rpc_exception>& error) {
        MurreProbeRecordTransportCompletion(*record, response, error);
    };
    auto request = SendProbeVote();
    client->send(request, when_done, 1000);
    SendRequire(callback_future.wait_for(std::chrono::seconds(5)) == std::future_status::ready, kSendWaitCheck);
    SendRequire(record->response_was_null, "callback_state->response_was_null");
    SendRequire(record->error_was_set, "callback_state->error_was_set");
    SendRequire(record->saw_expected_error, "callback_state->saw_expected_error");
    return true;
}

bool MurreRaftMultiRaftHttpRegisteredProbe(const std::string& uri, const std::string& group_id,
                                           const std::string& node_id, const MurreProbeTlsFiles& tls) {
    auto endpoint = MurreUri(uri, true).CanonicalUri();
    auto transport =
        MurreCreateMultiRaftMurreHttpTransport(1, tls.cert_file, tls.key_file, tls.client_ca_file, nullptr);
    MurreMultiRaftPeer peer;
    peer.node_id = node_id;
    peer.uri = endpoint;
    peer.raft_id = 1;
    peer.priority = 1;
    transport->SetGroupPeers(group_id, {peer});
    auto factory = transport->CreateClientFactory(group_id);
    auto client = factory->create_client(node_id);
    SendRequire(client && !client->is_abandoned(), "client && !client->is_abandoned()");
    SendRequire(client->get_id() == 1, "client->get_id() == 1");
    auto record = std::make_shared<MurreProbeRegisteredCompletion>();
    auto callback_future = record->done.get_future();
    nuraft::rpc_handler when_done = [record](nuraft::ptr<nuraft::resp_msg>& response,
                                             nuraft::ptr<nuraft::rpc_exception>& error) {
        MurreProbeRecordRegisteredCompletion(*record, response, error);
    };
    auto request = SendProbeVote();
    client->send(request, when_done, 1000);
    SendRequire(callback_future.wait_for(std::chrono::seconds(5)) == std::future_status::ready, kSendWaitCheck);
    if (!record->success) {
        throw InternalException("murre_raft_multiraft_http_registered_probe failed: %s", record->error);
    }
    transport->CloseGroup(group_id);
    return true;
}

}  // namespace duckdb
