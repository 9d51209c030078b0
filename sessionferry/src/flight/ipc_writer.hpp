#pragma once
// Arrow IPC encapsulated messages for Flight: the flatbuffer Message header and the body
// whose buffers the header points into (64-byte aligned, metadata version V5, no
// compression).
#include <string>

#include "common/error.hpp"
#include "sessionferry/src/columnar.hpp"

namespace sessionferry::flight {

struct IpcMessage {
    std::string header;  // FlightData.data_header
    std::string body;    // FlightData.data_body
};

std::string encode_schema(const columnar::Schema& schema);
qm::Result<IpcMessage> encode_record_batch(const columnar::RecordBatch& batch);

}  // namespace sessionferry::flight
