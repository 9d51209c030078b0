#include "extensions/murre/probes/membership/auth_request_probe.hpp"

#include "duckdb/common/exception.hpp"
#include "duckdb/common/string_util.hpp"
#include "duckdb/execution/expression_executor_state.hpp"
#include "extensions/murre/client/murre_client.hpp"
#include "extensions/murre/probes/probe_args.hpp"
#include "extensions/murre/probes/transport/transport_messages.hpp"
#include "extensions/murre/seams/murre_body_registry.hpp"
#include "extensions/murre/transport/raft_envelope.hpp"
#include "extensions/murre/transport/raft_forwarders.hpp"
#include "extensions/murre/wire/murre_replicated_entry.hpp"
#include "extensions/murre/wire/murre_session_messages.hpp"
#include "extensions/murre/wire/murre_typed_mutation_entries.hpp"
#include "extensions/murre/wire/murre_typed_payloads.hpp"
#include "extensions/murre/wire/murre_write_messages.hpp"

namespace duckdb {
namespace {

unique_ptr<MurreMessage> AuthRaftMessage(const MurreMembershipAuthRequest& r) {
    using nuraft::msg_type;
    uint64_t outer_source = r.source_raft_id;
    std::string rpc_type = "request_vote_request";
    auto inner_type = msg_type::request_vote_request;
    auto inner_source = static_cast<int32_t>(r.source_raft_id);
    auto inner_target = static_cast<int32_t>(r.target_raft_id);
    bool bulk = false;
    if (r.mode == "raft_join") {
        rpc_type = "join_cluster_request";
        inner_type = msg_type::join_cluster_request;
    } else if (r.mode == "raft_outer_source_zero") {
        outer_source = 0;
    } else if (r.mode == "raft_inner_source_mismatch") {
        inner_source = r.source_raft_id == 1 ? 2 : 1;
    } else if (r.mode == "raft_inner_target_mismatch") {
        inner_target = r.target_raft_id == 1 ? 2 : 1;
    } else if (r.mode == "raft_outer_join_inner_vote") {
        rpc_type = "join_cluster_request";
    } else if (r.mode == "raft_bulk_mismatch") {
        bulk = true;
    } else if (r.mode != "raft") {
        throw InvalidInputException("unknown Raft membership auth probe mode '%s'", r.mode);
    }
    auto inner = std::make_shared<nuraft::req_msg>(1, inner_type, inner_source, inner_target, 0, 0, 0);
    return MurreProbeMakeAuthRaftRpcRequest(r.raft_group_id, outer_source, r.target_raft_id, rpc_type,
                                            SerializeMurreRaftRequest(inner), bulk,
                                            MurreReplicatedEntryClusterAbiVersion());
}

unique_ptr<MurreMessage> AuthProposalMessage(const MurreMembershipAuthRequest& r) {
    auto encoded = MurreEncodeReplicatedMutation(
        r.raft_group_id, "t119_auth", "t119_auth", "t119-auth-session", MurreReplicatedPayloadType::CREATE_SCHEMA,
        "t119-auth:typed:1:s1:membership", MurreEncodeCreateSchemaPayload("t119_auth_probe"), "");
    auto entry = MurreDecodeReplicatedEntry(encoded);
    // The request identity of a replicated entry, as a proposing node derives it.
    uint32_t command_version = 1;
    std::string epoch;
    uint64_t sequence = 0;
    if (!entry.request_epoch.empty() && entry.request_sequence != 0) {
        command_version = 2;
        epoch = entry.request_epoch;
        sequence = entry.request_sequence;
    }
    return MurreProbeMakeForwardedMultiRaftProposalRequest(
        r.origin_node_id, command_version, entry.tenant_id, entry.catalog_id, "t119_auth.__murre_replicated_entry", 1,
        0, "", entry.group_id, entry.request_id, epoch, sequence,
        ForwardedMultiRaftProposalRequestMessage::REPLICATED_ENTRY_PAYLOAD, encoded);
}

}  // namespace

unique_ptr<MurreMessage> MurreProbeMakeForwardedReadIndexRequest(const std::string& origin_node_id,
                                                                 const std::string& raft_group_id) {
    return make_uniq<ForwardedReadIndexRequestMessage>(origin_node_id, raft_group_id);
}

unique_ptr<MurreMessage> MurreProbeMakeForwardedTypedMutationRequest(
    const std::string& origin_node_id, const std::string& catalog_id, const std::string& tenant_id,
    const std::string& session_id, uint32_t payload_type, const std::string& request_id, const std::string& payload,
    const std::string& raft_group_id, const std::string& catalog_group, uint32_t timeout_ms) {
    return make_uniq<ForwardedTypedMutationRequestMessage>(origin_node_id, catalog_id, tenant_id, session_id,
                                                           payload_type, request_id, payload, raft_group_id,
                                                           catalog_group, timeout_ms);
}

unique_ptr<MurreMessage> MurreProbeMakeForwardedMultiRaftProposalRequest(
    const std::string& origin_node_id, uint32_t command_version, const std::string& tenant_id,
    const std::string& catalog_id, const std::string& table_id, uint64_t shard_epoch, uint64_t bucket_id,
    const std::string& shard_id, const std::string& raft_group_id, const std::string& request_id,
    const std::string& request_epoch, uint64_t request_sequence, const std::string& payload_type,
    const std::string& payload) {
    return make_uniq<ForwardedMultiRaftProposalRequestMessage>(
        origin_node_id, command_version, tenant_id, catalog_id, table_id, shard_epoch, bucket_id, shard_id,
        raft_group_id, request_id, request_epoch, request_sequence, payload_type, payload);
}

unique_ptr<MurreMessage> MurreProbeMakeForwardedGroupMembershipRequest(const std::string& origin_node_id,
                                                                       const std::string& raft_group_id,
                                                                       const std::string& action,
                                                                       const std::string& node_id,
                                                                       const std::string& endpoint, uint64_t raft_id) {
    return make_uniq<ForwardedGroupMembershipRequestMessage>(origin_node_id, raft_group_id, action, node_id, endpoint,
                                                             raft_id, 0, 0, 0);
}

unique_ptr<MurreMessage> MurreBuildMembershipAuthMessage(const MurreMembershipAuthRequest& r) {
    if (r.mode == "raft" || StringUtil::StartsWith(r.mode, "raft_")) return AuthRaftMessage(r);
    if (r.mode == "forward_read_index")
        return MurreProbeMakeForwardedReadIndexRequest(r.origin_node_id, r.raft_group_id);
    if (r.mode == "forward_typed_mutation") {
        return MurreProbeMakeForwardedTypedMutationRequest(r.origin_node_id, "t119_auth", "t119_auth",
                                                           "t119-auth-session", 19, "t119-auth-request",
                                                           "t119_auth_probe_catalog", r.raft_group_id, "", 5000);
    }
    if (r.mode == "forward_multiraft_proposal") return AuthProposalMessage(r);
    if (r.mode == "forward_group_membership") {
        return MurreProbeMakeForwardedGroupMembershipRequest(r.origin_node_id, r.raft_group_id, "probe",
                                                             r.origin_node_id, "", r.source_raft_id);
    }
    throw InvalidInputException("unknown group membership auth probe mode '%s'", r.mode);
}

std::string MurreProbeFormatMembershipAuthResponse(MurreMessage& reply) {
    auto* answer = &reply;
    switch (answer->header.type) {
        case MessageType::SUCCESS_RESPONSE:
            return "success," + answer->Cast<SuccessResponse>().result_metadata;
        case MessageType::FORWARDED_READ_INDEX_RESPONSE:
            return StringUtil::Format("read_index,%llu", answer->Cast<ForwardedReadIndexResponse>().read_index);
        case MessageType::FORWARDED_MULTIRAFT_PROPOSAL_RESPONSE: {
            auto& proposal = answer->Cast<ForwardedMultiRaftProposalResponse>();
            return StringUtil::Format("forward_multiraft,%u,%s", static_cast<unsigned>(proposal.code), proposal.reason);
        }
        case MessageType::ERROR_RESPONSE:
            return "error," + MurreDescribeErrorResponse(*answer, "membership_auth_probe");
        default:
            return "response," + MessageTypeToString(answer->header.type);
    }
}

std::string MurreGroupMembershipAuthRequestProbe(const MurreMembershipAuthRequest& request) {
    auto message = MurreBuildMembershipAuthMessage(request);
    MemoryStream stream(512);
    message->ToMemoryStream(stream);
    MurreClusterForwarder forwarder(request.cert_file, request.key_file, request.client_ca_file);
    return forwarder.ForwardMessageToEndpoint(request.endpoint, request.expected_node_id, stream, 5000,
                                              MurreProbeFormatMembershipAuthResponse);
}

namespace {

void MembershipAuthBody(DataChunk& args, ExpressionState&, Vector& result) {
    auto values = murre::ConstantProbeArgs("murre_group_membership_auth_request_probe", args, result);
    if (!values) return;
    auto text = [&](idx_t i) { return (*values)[i].ToString(); };
    MurreMembershipAuthRequest request;
    request.endpoint = text(0);
    request.expected_node_id = text(1);
    request.raft_group_id = text(2);
    request.origin_node_id = text(3);
    request.source_raft_id = (*values)[4].GetValue<uint64_t>();
    request.target_raft_id = (*values)[5].GetValue<uint64_t>();
    request.mode = text(6);
    request.cert_file = text(7);
    request.key_file = text(8);
    request.client_ca_file = text(9);
    murre::SetProbeText(result, MurreGroupMembershipAuthRequestProbe(request));
}

}  // namespace

void InstallMembershipProbeFronts() {
    murre::RegisterScalarBody("murre_group_membership_auth_request_probe", MembershipAuthBody);
    InstallMembershipKnobFronts();
}

}  // namespace duckdb
