#pragma once
// Messages the transport probes build by hand, and the completion records their sends report to.
#include <cstdint>
#include <future>
#include <memory>
#include <string>

#include "extensions/murre/raft/types/nuraft.hpp"
#include "extensions/murre/wire/murre_raft_rpc_messages.hpp"

namespace duckdb {

// Every follower-read-lease field stays 0.
unique_ptr<RaftRpcRequestMessage> MurreProbeMakeRaftRpcRequest(const std::string& group_id, int32_t source_raft_id,
                                                               int32_t target_raft_id, const std::string& rpc_type,
                                                               const std::string& payload, bool bulk_rpc,
                                                               uint32_t source_cluster_abi);
unique_ptr<RaftRpcRequestMessage> MurreProbeMakeAuthRaftRpcRequest(const std::string& group_id, uint64_t source_raft_id,
                                                                   uint64_t target_raft_id, const std::string& rpc_type,
                                                                   std::string payload, bool bulk_rpc,
                                                                   uint32_t source_cluster_abi);
// Every revocation acknowledgement field stays 0.
unique_ptr<RaftRpcResponseMessage> MurreProbeMakeRaftRpcResponse(const std::string& group_id, int32_t source_raft_id,
                                                                 int32_t target_raft_id, const std::string& rpc_type,
                                                                 bool ok, const std::string& payload,
                                                                 const std::string& error, uint32_t source_cluster_abi);

// Shared with the send's callback, which may run after the probe stopped waiting.
struct MurreProbeTransportCompletion {
    std::promise<void> done;
    bool response_was_null = false;
    bool error_was_set = false;
    bool saw_expected_error = false;
};
struct MurreProbeRegisteredCompletion {
    std::promise<void> done;
    bool success = false;
    std::string error;
};

void MurreProbeRecordTransportCompletion(MurreProbeTransportCompletion& record,
                                         const nuraft::ptr<nuraft::resp_msg>& response,
                                         const nuraft::ptr<nuraft::rpc_exception>& error);
void MurreProbeRecordRegisteredCompletion(MurreProbeRegisteredCompletion& record,
                                          const nuraft::ptr<nuraft::resp_msg>& response,
                                          const nuraft::ptr<nuraft::rpc_exception>& error);

}  // namespace duckdb
