#pragma once
// murre_group_membership_auth_request_probe: one hand-made Raft RPC or forwarded request sent to
// a node, and the node's answer as text, so tests can see which claimed identities it refuses.
#include <cstdint>
#include <string>

#include "extensions/murre/wire/murre_message.hpp"

namespace duckdb {

struct MurreMembershipAuthRequest {
    std::string endpoint, expected_node_id, raft_group_id, origin_node_id;
    uint64_t source_raft_id = 0, target_raft_id = 0;
    std::string mode, cert_file, key_file, client_ca_file;
};

// The message a mode sends; refuses an unlisted mode.
unique_ptr<MurreMessage> MurreBuildMembershipAuthMessage(const MurreMembershipAuthRequest& request);
// "success,...", "read_index,N", "forward_multiraft,code,reason", "error,...", or "response,TYPE".
std::string MurreProbeFormatMembershipAuthResponse(MurreMessage& reply);
std::string MurreGroupMembershipAuthRequestProbe(const MurreMembershipAuthRequest& request);

unique_ptr<MurreMessage> MurreProbeMakeForwardedReadIndexRequest(const std::string& origin_node_id,
                                                                 const std::string& raft_group_id);
unique_ptr<MurreMessage> MurreProbeMakeForwardedTypedMutationRequest(
    const std::string& origin_node_id, const std::string& catalog_id, const std::string& tenant_id,
    const std::string& session_id, uint32_t payload_type, const std::string& request_id, const std::string& payload,
    const std::string& raft_group_id, const std::string& catalog_group, uint32_t timeout_ms);
unique_ptr<MurreMessage> MurreProbeMakeForwardedMultiRaftProposalRequest(
    const std::string& origin_node_id, uint32_t command_version, const std::string& tenant_id,
    const std::string& catalog_id, const std::string& table_id, uint64_t shard_epoch, uint64_t bucket_id,
    const std::string& shard_id, const std::string& raft_group_id, const std::string& request_id,
    const std::string& request_epoch, uint64_t request_sequence, const std::string& payload_type,
    const std::string& payload);
unique_ptr<MurreMessage> MurreProbeMakeForwardedGroupMembershipRequest(const std::string& origin_node_id,
                                                                       const std::string& raft_group_id,
                                                                       const std::string& action,
                                                                       const std::string& node_id,
                                                                       const std::string& endpoint, uint64_t raft_id);

void InstallMembershipProbeFronts();
// The knob faces, status probe, publication, limit and membership changes.
void InstallMembershipKnobFronts();

}  // namespace duckdb
