// Test probes that drive the exported topic-frontier entry points from SQL as an outside caller
// would: the upsert of one frontier and the read of a scope's frontiers.
#include <cstring>

#include "duckdb/common/exception.hpp"
#include "extensions/murre/functions/function_bodies.hpp"
#include "extensions/murre/functions/scalar_front.hpp"
#include "extensions/murre/seams/murre_body_registry.hpp"

extern "C" {
// The arguments after the user data pointer are topic, pipeline, cold boundary and high watermark,
// in the order in which AppendTopicFrontierRow writes them.
typedef int (*murre_topic_frontier_row_fn)(void*, uint64_t, uint8_t, uint64_t, uint64_t);
// Names with C linkage carry no parameter types, so the linker does not notice when a declaration
// here differs from the definition. A change to either signature has to be made in both places.
uint32_t murre_topic_frontier_upsert_v1(void* client_context, const char* catalog_id, uint32_t storage_owner_tenant_id,
                                        const char* catalog_group, uint64_t topic_id, uint8_t pipeline,
                                        uint64_t cold_boundary, uint64_t sequence_high_watermark, char* error_buffer,
                                        size_t error_buffer_size);
uint32_t murre_topic_frontier_load_v1(void* client_context, const char* catalog_id, uint32_t storage_owner_tenant_id,
                                      const char* catalog_group, murre_topic_frontier_row_fn row_callback,
                                      void* user_data, char* error_buffer, size_t error_buffer_size);
}

namespace duckdb::murre {
namespace {

constexpr size_t kErrorBufferSize = 2048;

// The range is checked on the wide number before the cast, which would turn 4294967296 into 0 and
// 4294967297 into the valid owner 1. Both bodies call this first, so a bad owner never reaches an
// entry point.
uint32_t Owner(const Value& value) {
    auto owner = Number(value);
    if (owner == 0 || owner > UINT32_MAX)
        throw InvalidInputException("topic frontier probe owner must be a non-zero u32");
    return static_cast<uint32_t>(owner);
}

// Status 0 is success. Any other status becomes an exception that keeps the number, and
// "unspecified" takes the place of an empty message.
void ThrowTopicFrontierStatus(uint32_t status, const char* error) {
    if (status == 0) return;
    throw InvalidInputException("topic_frontier_status=%u,%s", status, error[0] ? error : "unspecified");
}

int AppendTopicFrontierRow(void* data, uint64_t topic, uint8_t pipeline, uint64_t cold, uint64_t mark) {
    auto& text = *static_cast<std::string*>(data);
    if (!text.empty()) text += "|";
    // The fields are joined by ":" and the rows by "|", as in 7:0:3:9|8:1:0:4. std::to_string
    // turns the uint8_t into an int, so the pipeline appears as digits and not as a character.
    text += std::to_string(topic) + ":" + std::to_string(pipeline) + ":" + std::to_string(cold) + ":" +
            std::to_string(mark);
    return 0;
}

void UpsertBody(DataChunk& args, ExpressionState& state, Vector& result) {
    MurreRunTextFront(args, state, result, [](ClientContext& context, const std::vector<Value>& in) {
        auto owner = Owner(in[1]);
        // The buffer starts zeroed, so an entry point that writes no message leaves an empty
        // string for ThrowTopicFrontierStatus to test.
        char error[kErrorBufferSize] = {};
        auto pipeline = in[4].GetValue<uint8_t>();
        // A temporary string made in the argument list lives until the end of this statement, so
        // its pointer is valid for the call and no longer.
        auto status =
            murre_topic_frontier_upsert_v1(&context, Text(in[0]).c_str(), owner, Text(in[2]).c_str(), Number(in[3]),
                                           pipeline, Number(in[5]), Number(in[6]), error, sizeof error);
        ThrowTopicFrontierStatus(status, error);
        return std::string("ok");
    });
}

void ReadBody(DataChunk& args, ExpressionState& state, Vector& result) {
    MurreRunTextFront(args, state, result, [](ClientContext& context, const std::vector<Value>& in) {
        auto owner = Owner(in[1]);
        std::string text;
        char error[kErrorBufferSize] = {};
        auto status = murre_topic_frontier_load_v1(&context, Text(in[0]).c_str(), owner, Text(in[2]).c_str(),
                                                   AppendTopicFrontierRow, &text, error, sizeof error);
        // The status is checked before the text is returned, so rows gathered before a failure are
        // dropped. A successful load without rows returns an empty string.
        ThrowTopicFrontierStatus(status, error);
        return text;
    });
}

}  // namespace

void InstallTopicFrontierProbeBodies() {
    RegisterScalarBody("murre_topic_frontier_upsert_probe", UpsertBody);
    RegisterScalarBody("murre_topic_frontier_read_probe", ReadBody);
}

}  // namespace duckdb::murre
