#pragma once
// The encode/decode pass of murre_raft_transport_probe: four Raft messages through the Raft
// envelope and two Murre messages through the message framing, every field compared after the
// decode. A failed comparison throws InternalException "murre_raft_transport_probe failed: <check>".
#include <functional>
#include <string>
#include <string_view>

#include "extensions/murre/raft/types/nuraft.hpp"
#include "extensions/murre/wire/murre_message.hpp"

namespace duckdb {

// The codecs the pass runs through; the defaults are the production ones.
struct MurreRaftEnvelopeCodec {
    std::function<std::string(const nuraft::ptr<nuraft::req_msg>&)> serialize_request;
    std::function<nuraft::ptr<nuraft::req_msg>(std::string_view)> deserialize_request;
    std::function<std::string(const nuraft::ptr<nuraft::resp_msg>&)> serialize_response;
    std::function<nuraft::ptr<nuraft::resp_msg>(std::string_view)> deserialize_response;
    // Message framing: into a 512-byte initial memory stream and back.
    std::function<std::string(const MurreMessage&)> frame;
    std::function<unique_ptr<MurreMessage>(const std::string&)> unframe;

    static MurreRaftEnvelopeCodec Production();
};

void MurreRunRaftEnvelopeProbe(const MurreRaftEnvelopeCodec& codec);

}  // namespace duckdb
