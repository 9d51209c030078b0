/*
 * Sends hand-built Raft messages through an encode and decode round trip and throws at the first
 * field that comes back different. The conversions are functions held by the codec, so the same
 * checks run against whichever set the caller supplies. Four passes cover the Raft messages
 * themselves, and two of them return their encoded bytes. The framing passes then wrap those bytes
 * in transport messages and check the envelope, so they must run after the passes that produce
 * them.
 */
#include "extensions/murre/probes/transport/envelope_probe.hpp"

#include "duckdb/common/exception.hpp"
#include "extensions/murre/probes/transport/transport_messages.hpp"
#include "extensions/murre/transport/raft_envelope.hpp"

namespace duckdb {
namespace {

using nuraft::log_val_type;
using nuraft::msg_type;

// Throws on the first failed check, which ends the whole probe. Later lines rely on this: a null
// or size check guards the accesses that follow it. The check text is written by hand and appears
// in the message as given, so it has to be kept in step with the condition.
void EnvelopeRequire(bool holds, const char* check) {
    if (!holds) throw InternalException("murre_raft_transport_probe failed: %s", check);
}

// Copies by length from the start of the buffer, so zero bytes inside the content are kept and the
// buffer's read position plays no part.
std::string EnvelopeBytes(const nuraft::buffer& buffer) {
    return std::string(reinterpret_cast<const char*>(buffer.data_begin()), buffer.size());
}

// Step a.
void VotePass(const MurreRaftEnvelopeCodec& codec) {
    // The arguments are term, type, source, target, last log term, last log index and commit
    // index. The numbers all differ, so a codec that swaps two fields, such as 42 and 41, is
    // caught.
    auto vote = std::make_shared<nuraft::req_msg>(7, msg_type::request_vote_request, 1, 2, 6, 42, 41);
    auto decoded_vote = codec.deserialize_request(codec.serialize_request(vote));
    EnvelopeRequire(decoded_vote != nullptr, "decoded_vote");
    EnvelopeRequire(decoded_vote->get_type() == msg_type::request_vote_request,
                    "decoded_vote->get_type() == nuraft::msg_type::request_vote_request");
    EnvelopeRequire(decoded_vote->get_src() == 1, "decoded_vote->get_src() == 1");
    EnvelopeRequire(decoded_vote->get_dst() == 2, "decoded_vote->get_dst() == 2");
    EnvelopeRequire(decoded_vote->get_term() == 7, "decoded_vote->get_term() == 7");
    EnvelopeRequire(decoded_vote->get_last_log_term() == 6, "decoded_vote->get_last_log_term() == 6");
    EnvelopeRequire(decoded_vote->get_last_log_idx() == 42, "decoded_vote->get_last_log_idx() == 42");
    EnvelopeRequire(decoded_vote->get_commit_idx() == 41, "decoded_vote->get_commit_idx() == 41");
    // A vote carries no log entries, so the decoder must cope with an empty list and not invent an
    // entry.
    EnvelopeRequire(decoded_vote->log_entries().empty(), "decoded_vote->log_entries().empty()");
}

// Step b; answers the encoded request for step e.
std::string AppendPass(const MurreRaftEnvelopeCodec& codec) {
    auto append = std::make_shared<nuraft::req_msg>(8, msg_type::append_entries_request, 1, 3, 7, 43, 42);
    // The entry's term, timestamp, CRC flag and CRC value are all set by hand. Since 67890 is
    // supplied and not computed here, the check below holds only if the codec carries the value
    // through unchanged.
    append->log_entries().push_back(std::make_shared<nuraft::log_entry>(
        8, nuraft::buffer::from_string("append-entry-bytes"), log_val_type::app_log, 12345, true, 67890));
    auto append_payload = codec.serialize_request(append);
    auto decoded_append = codec.deserialize_request(append_payload);
    EnvelopeRequire(decoded_append != nullptr, "decoded_append");
    EnvelopeRequire(decoded_append->get_type() == msg_type::append_entries_request,
                    "decoded_append->get_type() == nuraft::msg_type::append_entries_request");
    // The count is settled before the first entry is read, since indexing an empty list would be
    // undefined.
    EnvelopeRequire(decoded_append->log_entries().size() == 1, "decoded_append->log_entries().size() == 1");
    auto& decoded_append_entry = decoded_append->log_entries()[0];
    EnvelopeRequire(decoded_append_entry->get_term() == 8, "decoded_append_entry->get_term() == 8");
    EnvelopeRequire(decoded_append_entry->get_val_type() == log_val_type::app_log,
                    "decoded_append_entry->get_val_type() == nuraft::log_val_type::app_log");
    EnvelopeRequire(decoded_append_entry->get_timestamp() == 12345, "decoded_append_entry->get_timestamp() == 12345");
    EnvelopeRequire(decoded_append_entry->has_crc32(), "decoded_append_entry->has_crc32()");
    EnvelopeRequire(decoded_append_entry->get_crc32() == 67890, "decoded_append_entry->get_crc32() == 67890");
    EnvelopeRequire(EnvelopeBytes(decoded_append_entry->get_buf()) == "append-entry-bytes",
                    "string(reinterpret_cast<const char *>(decoded_append_entry->get_buf().data_begin()), "
                    "decoded_append_entry->get_buf().size()) == \"append-entry-bytes\"");
    // Returned only after every check above has held, so the framing pass starts from bytes known
    // to decode.
    return append_payload;
}

// Step c.
void SnapshotPass(const MurreRaftEnvelopeCodec& codec) {
    auto snapshot = std::make_shared<nuraft::req_msg>(9, msg_type::install_snapshot_request, 1, 3, 8, 50, 49);
    // The last argument stops NuRaft from computing a CRC on its own, which it would otherwise do
    // for an entry given without one. This covers the entry form with no checksum, beside the
    // append entry that has one.
    snapshot->log_entries().push_back(std::make_shared<nuraft::log_entry>(
        9, nuraft::buffer::from_string("snapshot-chunk-bytes"), log_val_type::snp_sync_req, 0, false, 0, false));
    auto decoded_snapshot = codec.deserialize_request(codec.serialize_request(snapshot));
    EnvelopeRequire(decoded_snapshot != nullptr, "decoded_snapshot");
    EnvelopeRequire(decoded_snapshot->get_type() == msg_type::install_snapshot_request,
                    "decoded_snapshot->get_type() == nuraft::msg_type::install_snapshot_request");
    EnvelopeRequire(decoded_snapshot->log_entries().size() == 1, "decoded_snapshot->log_entries().size() == 1");
    auto& decoded_snapshot_entry = decoded_snapshot->log_entries()[0];
    // The append pass uses app_log, so the two passes together show that the entry type is really
    // encoded and not filled in with a constant.
    EnvelopeRequire(decoded_snapshot_entry->get_val_type() == log_val_type::snp_sync_req,
                    "decoded_snapshot_entry->get_val_type() == nuraft::log_val_type::snp_sync_req");
    EnvelopeRequire(EnvelopeBytes(decoded_snapshot_entry->get_buf()) == "snapshot-chunk-bytes",
                    "string(reinterpret_cast<const char *>(decoded_snapshot_entry->get_buf().data_begin()), "
                    "decoded_snapshot_entry->get_buf().size()) == \"snapshot-chunk-bytes\"");
}

// Step d; answers the encoded response for step f.
std::string ResponsePass(const MurreRaftEnvelopeCodec& codec) {
    // The arguments are term, type, source, target, next index and accepted. Source 3 and target 1
    // reverse the direction of the append request, as an answer to it would.
    auto response = std::make_shared<nuraft::resp_msg>(10, msg_type::append_entries_response, 3, 1, 44, true);
    // The batch size hint and the context are not constructor arguments. They are set separately
    // so that the round trip covers them too.
    response->set_next_batch_size_hint_in_bytes(4096);
    response->set_ctx(nuraft::buffer::from_string("response-context"));
    auto response_payload = codec.serialize_response(response);
    auto decoded_response = codec.deserialize_response(response_payload);
    EnvelopeRequire(decoded_response != nullptr, "decoded_response");
    EnvelopeRequire(decoded_response->get_type() == msg_type::append_entries_response,
                    "decoded_response->get_type() == nuraft::msg_type::append_entries_response");
    EnvelopeRequire(decoded_response->get_src() == 3, "decoded_response->get_src() == 3");
    EnvelopeRequire(decoded_response->get_dst() == 1, "decoded_response->get_dst() == 1");
    EnvelopeRequire(decoded_response->get_term() == 10, "decoded_response->get_term() == 10");
    EnvelopeRequire(decoded_response->get_next_idx() == 44, "decoded_response->get_next_idx() == 44");
    EnvelopeRequire(decoded_response->get_accepted(), "decoded_response->get_accepted()");
    EnvelopeRequire(decoded_response->get_next_batch_size_hint_in_bytes() == 4096,
                    "decoded_response->get_next_batch_size_hint_in_bytes() == 4096");
    // The context is a pointer that may be null in a response, so it is tested before the next
    // check dereferences it.
    EnvelopeRequire(decoded_response->get_ctx() != nullptr, "decoded_response->get_ctx()");
    EnvelopeRequire(EnvelopeBytes(*decoded_response->get_ctx()) == "response-context",
                    "string(reinterpret_cast<const char *>(decoded_response->get_ctx()->data_begin()), "
                    "decoded_response->get_ctx()->size()) == \"response-context\"");
    return response_payload;
}

// Step e.
void RequestFramingPass(const MurreRaftEnvelopeCodec& codec, const std::string& append_payload) {
    // Source 7 and target 9 differ from each other and from the ids inside the payload, so
    // envelope fields cannot be confused with those of the wrapped request. The group id contains
    // a colon and an equals sign, which must survive framing.
    auto message =
        MurreProbeMakeRaftRpcRequest("murre-cluster:n0=1", 7, 9, "append_entries_request", append_payload, true, 2);
    auto decoded_envelope_message = codec.unframe(codec.frame(*message));
    // Both null and the header type are settled here, before the cast to the request type below.
    EnvelopeRequire(decoded_envelope_message && decoded_envelope_message->header.type == MessageType::RAFT_RPC_REQUEST,
                    "decoded_envelope_message->Type() == MessageType::RAFT_RPC_REQUEST");
    // This is a reference into the decoded message, which must stay alive until the last check.
    auto& decoded_envelope = decoded_envelope_message->Cast<RaftRpcRequestMessage>();
    EnvelopeRequire(decoded_envelope.group_id == "murre-cluster:n0=1",
                    "decoded_envelope->GroupId() == \"murre-cluster:n0=1\"");
    EnvelopeRequire(decoded_envelope.source_raft_id == 7, "decoded_envelope->SourceRaftId() == 7");
    EnvelopeRequire(decoded_envelope.target_raft_id == 9, "decoded_envelope->TargetRaftId() == 9");
    EnvelopeRequire(decoded_envelope.rpc_type == "append_entries_request",
                    "decoded_envelope->RpcType() == \"append_entries_request\"");
    EnvelopeRequire(decoded_envelope.bulk_rpc, "decoded_envelope->BulkRpc()");
    EnvelopeRequire(decoded_envelope.source_cluster_abi == 2, "decoded_envelope->SourceClusterAbi() == 2");
    // The payload is compared byte for byte and not decoded again, because framing has to treat it
    // as opaque bytes.
    EnvelopeRequire(decoded_envelope.payload == append_payload, "decoded_envelope->Payload() == append_payload");
}

// Step f.
void ResponseFramingPass(const MurreRaftEnvelopeCodec& codec, const std::string& response_payload) {
    // The ids are those of the request framing pass in reverse, 9 to 7, so an envelope that always
    // used one order would fail one of the two passes.
    auto message = MurreProbeMakeRaftRpcResponse("murre-cluster:n0=1", 9, 7, "append_entries_response", true,
                                                 response_payload, "", 2);
    auto decoded_response_envelope_message = codec.unframe(codec.frame(*message));
    EnvelopeRequire(decoded_response_envelope_message &&
                        decoded_response_envelope_message->header.type == MessageType::RAFT_RPC_RESPONSE,
                    "decoded_response_envelope_message->Type() == MessageType::RAFT_RPC_RESPONSE");
    auto& decoded_response_envelope = decoded_response_envelope_message->Cast<RaftRpcResponseMessage>();
    EnvelopeRequire(decoded_response_envelope.group_id == "murre-cluster:n0=1",
                    "decoded_response_envelope->GroupId() == \"murre-cluster:n0=1\"");
    EnvelopeRequire(decoded_response_envelope.source_raft_id == 9, "decoded_response_envelope->SourceRaftId() == 9");
    EnvelopeRequire(decoded_response_envelope.target_raft_id == 7, "decoded_response_envelope->TargetRaftId() == 7");
    EnvelopeRequire(decoded_response_envelope.rpc_type == "append_entries_response",
                    "decoded_response_envelope->RpcType() == \"append_entries_response\"");
    EnvelopeRequire(decoded_response_envelope.ok, "decoded_response_envelope->Ok()");
    EnvelopeRequire(decoded_response_envelope.source_cluster_abi == 2,
                    "decoded_response_envelope->SourceClusterAbi() == 2");
    // The inner response was already checked field by field, so equal bytes are enough here.
    EnvelopeRequire(decoded_response_envelope.payload == response_payload,
                    "decoded_response_envelope->Payload() == response_payload");
}

}  // namespace

// Binds the codec to the real serializers and to the message stream format. The probe calls all
// six functions, so another codec must also fill in each of them, for example by starting from
// this one and replacing a single function.
MurreRaftEnvelopeCodec MurreRaftEnvelopeCodec::Production() {
    MurreRaftEnvelopeCodec codec;
    codec.serialize_request = [](const nuraft::ptr<nuraft::req_msg>& r) { return SerializeMurreRaftRequest(r); };
    codec.deserialize_request = [](std::string_view b) { return DeserializeMurreRaftRequest(b); };
    codec.serialize_response = [](const nuraft::ptr<nuraft::resp_msg>& r) { return SerializeMurreRaftResponse(r); };
    codec.deserialize_response = [](std::string_view b) { return DeserializeMurreRaftResponse(b); };
    codec.frame = [](const MurreMessage& message) {
        // The 512 bytes are a starting capacity, not a limit, as the stream grows when a message
        // needs more.
        MemoryStream stream(512);
        message.ToMemoryStream(stream);
        // The position is the number of bytes written, while the capacity may be larger. A message
        // of 100 bytes must give a string of 100 bytes, not 512.
        return std::string(reinterpret_cast<const char*>(stream.GetData()), stream.GetPosition());
    };
    codec.unframe = [](const std::string& bytes) {
        // The stream reads the caller's bytes in place without copying or owning them, so they
        // must stay alive during the read. The const_cast is there because the constructor takes a
        // mutable pointer, and this stream is only read from.
        MemoryStream stream(reinterpret_cast<data_ptr_t>(const_cast<char*>(bytes.data())), bytes.size());
        return MurreMessage::FromMemoryStream(stream);
    };
    return codec;
}

// Returns normally only when every check held, and the first failure leaves as an exception, so
// later passes do not run. The two payloads are passed on as encoded by this same codec, which
// ties the framing checks to its own output.
void MurreRunRaftEnvelopeProbe(const MurreRaftEnvelopeCodec& codec) {
    VotePass(codec);
    auto append_payload = AppendPass(codec);
    SnapshotPass(codec);
    auto response_payload = ResponsePass(codec);
    RequestFramingPass(codec, append_payload);
    ResponseFramingPass(codec, response_payload);
}

}  // namespace duckdb
