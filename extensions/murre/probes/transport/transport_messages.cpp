/*
 * Builds Raft RPC messages for the probes and records how an asynchronous call ended. The builders
 * copy their arguments into a new message that the caller owns, and leave the other fields as
 * constructed. The recorders fill a record from the response and error of a completion and fulfil
 * its promise last, so a thread that waits on the future sees the finished fields. Each record
 * takes one completion: a second set_value on the same promise throws.
 */
#include "extensions/murre/probes/transport/transport_messages.hpp"

namespace duckdb {

// Converts the 32-bit ids and leaves the rest to the 64-bit builder. The conversion extends the
// sign, so a negative id becomes a huge one: -1 turns into 18446744073709551615.
unique_ptr<RaftRpcRequestMessage> MurreProbeMakeRaftRpcRequest(const std::string& group_id, int32_t source_raft_id,
                                                               int32_t target_raft_id, const std::string& rpc_type,
                                                               const std::string& payload, bool bulk_rpc,
                                                               uint32_t source_cluster_abi) {
    return MurreProbeMakeAuthRaftRpcRequest(group_id, static_cast<uint64_t>(source_raft_id),
                                            static_cast<uint64_t>(target_raft_id), rpc_type, payload, bulk_rpc,
                                            source_cluster_abi);
}

unique_ptr<RaftRpcRequestMessage> MurreProbeMakeAuthRaftRpcRequest(const std::string& group_id, uint64_t source_raft_id,
                                                                   uint64_t target_raft_id, const std::string& rpc_type,
                                                                   std::string payload, bool bulk_rpc,
                                                                   uint32_t source_cluster_abi) {
    auto message = make_uniq<RaftRpcRequestMessage>();
    message->group_id = group_id;
    message->source_raft_id = source_raft_id;
    message->target_raft_id = target_raft_id;
    message->rpc_type = rpc_type;
    message->payload = std::move(payload);
    message->bulk_rpc = bulk_rpc;
    message->source_cluster_abi = source_cluster_abi;
    return message;
}

// Takes 32-bit ids and widens them as the request builder does. `ok`, `payload` and `error` are
// stored independently; a message with `ok` false may carry both a payload and an error.
unique_ptr<RaftRpcResponseMessage> MurreProbeMakeRaftRpcResponse(const std::string& group_id, int32_t source_raft_id,
                                                                 int32_t target_raft_id, const std::string& rpc_type,
                                                                 bool ok, const std::string& payload,
                                                                 const std::string& error,
                                                                 uint32_t source_cluster_abi) {
    auto message = make_uniq<RaftRpcResponseMessage>();
    message->group_id = group_id;
    message->source_raft_id = static_cast<uint64_t>(source_raft_id);
    message->target_raft_id = static_cast<uint64_t>(target_raft_id);
    message->rpc_type = rpc_type;
    message->ok = ok;
    message->payload = payload;
    message->error = error;
    message->source_cluster_abi = source_cluster_abi;
    return message;
}

void MurreProbeRecordTransportCompletion(MurreProbeTransportCompletion& record,
                                         const nuraft::ptr<nuraft::resp_msg>& response,
                                         const nuraft::ptr<nuraft::rpc_exception>& error) {
    record.response_was_null = !response;
    record.error_was_set = error != nullptr;
    // An error object alone is not enough, its text must be non-empty. The test on `error` comes
    // first, so what() is not called on null.
    record.saw_expected_error = error && std::string(error->what()).size() > 0;
    record.done.set_value();
}

// Success means that the call reached the group, not that the group agreed. A response wins over
// an error; with neither, `success` keeps the record's initial value and only the text is set.
void MurreProbeRecordRegisteredCompletion(MurreProbeRegisteredCompletion& record,
                                          const nuraft::ptr<nuraft::resp_msg>& response,
                                          const nuraft::ptr<nuraft::rpc_exception>& error) {
    try {
        if (response) {
            record.success = true;
        } else if (!error) {
            record.error = "missing response and error";
        } else {
            record.error = error->what();
            // Assumes an application error until a phrase proves otherwise. "group g: application
            // says no" matches none and stays a success, while "HTTP request failed" contains
            // "HTTP request" and is turned into a failure. The match is case-sensitive and depends
            // on the wording of the transport's errors.
            record.success = true;
            for (const char* refusal : {"listener is not registered", "mTLS", "HTTP request",
                                        "HTTP/2 was not negotiated", "SSL certificate", "certificate identity"}) {
                if (record.error.find(refusal) != std::string::npos) {
                    record.success = false;
                    break;
                }
            }
        }
    } catch (const std::exception& failure) {
        // Copying the text may throw. Catching it here lets the code reach set_value, without
        // which a waiter would sit until its time-out.
        record.success = false;
        record.error = failure.what();
    }
    record.done.set_value();
}

}  // namespace duckdb
