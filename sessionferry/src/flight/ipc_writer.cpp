#include "sessionferry/src/flight/ipc_writer.hpp"

#include <flatbuffers/flatbuffers.h>

#include <vector>

#include "flight_gen/arrow_ipc_generated.h"

namespace sessionferry::flight {

namespace ipc = sessionferry::arrow_ipc;
using columnar::TypeId;

namespace {

constexpr std::size_t kAlignment = 64;

ipc::TimeUnit time_unit(columnar::TimeUnit u) {
    switch (u) {
        case columnar::TimeUnit::Second:
            return ipc::TimeUnit::SECOND;
        case columnar::TimeUnit::Millisecond:
            return ipc::TimeUnit::MILLISECOND;
        case columnar::TimeUnit::Microsecond:
            return ipc::TimeUnit::MICROSECOND;
        case columnar::TimeUnit::Nanosecond:
            return ipc::TimeUnit::NANOSECOND;
    }
    return ipc::TimeUnit::MICROSECOND;
}

std::pair<ipc::Type, flatbuffers::Offset<void>> type_of(flatbuffers::FlatBufferBuilder& fb,
                                                        const columnar::DataType& t) {
    switch (t.id) {
        case TypeId::Utf8:
            return {ipc::Type::Utf8, ipc::CreateUtf8(fb).Union()};
        case TypeId::Int32:
            return {ipc::Type::Int, ipc::CreateInt(fb, 32, true).Union()};
        case TypeId::Int64:
            return {ipc::Type::Int, ipc::CreateInt(fb, 64, true).Union()};
        case TypeId::Float64:
            return {ipc::Type::FloatingPoint, ipc::CreateFloatingPoint(fb, ipc::Precision::DOUBLE).Union()};
        case TypeId::Boolean:
            return {ipc::Type::Bool, ipc::CreateBool(fb).Union()};
        case TypeId::Timestamp: {
            auto tz = t.timezone ? fb.CreateString(*t.timezone) : flatbuffers::Offset<flatbuffers::String>();
            return {ipc::Type::Timestamp, ipc::CreateTimestamp(fb, time_unit(t.unit), tz).Union()};
        }
    }
    return {ipc::Type::Utf8, ipc::CreateUtf8(fb).Union()};
}

std::string finish(flatbuffers::FlatBufferBuilder& fb, ipc::MessageHeader kind, flatbuffers::Offset<void> header,
                   int64_t body_length) {
    auto msg = ipc::CreateMessage(fb, ipc::MetadataVersion::V5, kind, header, body_length);
    fb.Finish(msg);
    return std::string(reinterpret_cast<const char*>(fb.GetBufferPointer()), fb.GetSize());
}

// Appends one buffer to the body at the next aligned offset.
void put_buffer(std::string& body, std::vector<ipc::Buffer>& buffers, const void* data, std::size_t len) {
    buffers.emplace_back(static_cast<int64_t>(body.size()), static_cast<int64_t>(len));
    if (len > 0) body.append(static_cast<const char*>(data), len);
    std::size_t padded = (body.size() + kAlignment - 1) / kAlignment * kAlignment;
    body.resize(padded, '\0');
}

}  // namespace

std::string encode_schema(const columnar::Schema& schema) {
    flatbuffers::FlatBufferBuilder fb(1024);
    std::vector<flatbuffers::Offset<ipc::Field>> fields;
    fields.reserve(schema.fields.size());
    for (const auto& f : schema.fields) {
        auto name = fb.CreateString(f.name);
        auto [type_type, type] = type_of(fb, f.type);
        // Readers expect a children vector even for flat fields.
        auto children = fb.CreateVector(std::vector<flatbuffers::Offset<ipc::Field>>{});
        fields.push_back(ipc::CreateField(fb, name, f.nullable, type_type, type, children));
    }
    auto schema_off = ipc::CreateSchema(fb, ipc::Endianness::Little, fb.CreateVector(fields));
    return finish(fb, ipc::MessageHeader::Schema, schema_off.Union(), 0);
}

qm::Result<IpcMessage> encode_record_batch(const columnar::RecordBatch& batch) {
    IpcMessage out;
    std::vector<ipc::FieldNode> nodes;
    std::vector<ipc::Buffer> buffers;
    const auto rows = batch.num_rows();
    const auto bitmap_bytes = static_cast<std::size_t>((rows + 7) / 8);
    std::size_t reserve = 0;
    for (const auto& col : batch.columns())
        reserve += col.values.size() + col.offsets.size() * 4 + col.validity.size() + 3 * kAlignment;
    out.body.reserve(reserve);

    for (std::size_t i = 0; i < batch.num_columns(); ++i) {
        const auto& col = batch.column(i);
        if (col.length != rows)
            return qm::fail("IPC encode failed: column " + std::to_string(i) + " has " + std::to_string(col.length) +
                            " rows, the batch " + std::to_string(rows));
        nodes.emplace_back(col.length, col.null_count);
        if (col.null_count > 0) {
            if (col.validity.size() < bitmap_bytes) return qm::fail("IPC encode failed: validity bitmap too short");
            put_buffer(out.body, buffers, col.validity.data(), bitmap_bytes);
        } else {
            put_buffer(out.body, buffers, nullptr, 0);  // all valid: no bitmap needed
        }
        switch (col.type.id) {
            case TypeId::Utf8: {
                if (col.offsets.size() != static_cast<std::size_t>(rows) + 1)
                    return qm::fail("IPC encode failed: offsets do not match the row count");
                put_buffer(out.body, buffers, col.offsets.data(), col.offsets.size() * sizeof(int32_t));
                auto len = static_cast<std::size_t>(col.offsets.back());
                if (len > col.values.size()) return qm::fail("IPC encode failed: string data too short");
                put_buffer(out.body, buffers, col.values.data(), len);
                break;
            }
            case TypeId::Boolean:
                if (col.values.size() < bitmap_bytes) return qm::fail("IPC encode failed: boolean data too short");
                put_buffer(out.body, buffers, col.values.data(), bitmap_bytes);
                break;
            default: {
                std::size_t width = col.type.id == TypeId::Int32 ? 4 : 8;
                std::size_t len = width * static_cast<std::size_t>(rows);
                if (col.values.size() < len) return qm::fail("IPC encode failed: value data too short");
                put_buffer(out.body, buffers, col.values.data(), len);
                break;
            }
        }
    }

    flatbuffers::FlatBufferBuilder fb(256 + nodes.size() * 16 + buffers.size() * 16);
    auto rb = ipc::CreateRecordBatch(fb, rows, fb.CreateVectorOfStructs(nodes), fb.CreateVectorOfStructs(buffers));
    out.header = finish(fb, ipc::MessageHeader::RecordBatch, rb.Union(), static_cast<int64_t>(out.body.size()));
    return out;
}

}  // namespace sessionferry::flight
