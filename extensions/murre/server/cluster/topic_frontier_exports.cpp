// The two exported topic-frontier functions, and the registry's routing of them to the one local
// cluster server. No exception crosses the C boundary: every failure is a status and a message
// in the caller's buffer.
#include <cstring>

#include "duckdb/main/client_context.hpp"
#include "duckdb/main/database.hpp"
#include "extensions/murre/server/murre_server_registry.hpp"

namespace duckdb {

// Carries a C call to the local cluster node. An exported function checks its raw arguments and
// finds the registry through the caller's client context, and WithSoleClusterServer then picks the
// server and runs the call on its node. The registry lock covers the choice of server and the
// entry into its loopback handler. The call itself runs with the lock released and the entry still
// held. The outcome comes back as a MurreTopicFrontierResult, which the exports flatten into an
// integer status, text in the caller's buffer and, for a load, one callback per row.
MurreTopicFrontierResult MurreServerRegistry::WithSoleClusterServer(
    const std::function<MurreTopicFrontierResult(MurreClusterNode&)>& call) {
    HttpMurreServer* entered = nullptr;
    {
        std::lock_guard guard(lock);
        HttpMurreServer* sole = nullptr;
        for (auto& [key, server] : servers) {
            auto& transport = *server->transport;
            // Servers without a cluster node, or with its options disabled, are passed over: one
            // clustered server beside two plain ones still counts as the sole one.
            if (!transport.Cluster() || !transport.Cluster()->Options().enabled) continue;
            // The call names no server, so with two candidates the iteration order would decide
            // where a write lands. The second match therefore ends the search with a refusal.
            if (sole) {
                MurreTopicFrontierResult result;
                result.status = MURRE_TOPIC_FRONTIER_REFUSED;
                result.message = "topic frontier host routing found multiple local cluster servers";
                return result;
            }
            sole = &transport;
        }
        if (!sole) {
            MurreTopicFrontierResult result;
            result.status = MURRE_TOPIC_FRONTIER_UNAVAILABLE;
            result.message = "topic frontier host routing requires one local cluster server";
            return result;
        }
        int status = 0;
        std::string text;
        // Entered while the lock is still held, so the chosen server is still the one found in the
        // map. An answer of 2 means entered; on any other answer the function returns before the
        // guard below exists, and no exit is made.
        if (sole->TryEnterLoopbackHandler(status, text) != 2) {
            MurreTopicFrontierResult result;
            result.status = MURRE_TOPIC_FRONTIER_UNAVAILABLE;
            result.message = text.empty() ? "topic frontier cluster server is not accepting requests" : text;
            return result;
        }
        entered = sole;
    }
    // Pairs the successful entry with one exit, also when the call throws. It stands outside the
    // locked block, so the exit runs without the registry lock.
    struct Leave {
        MurreServer* server;
        ~Leave() { server->ExitLoopbackHandler(); }
    } leave{entered};
    // The returned result is built before the guard's destructor runs, so the node is used inside
    // the entry. A lease carried in the result outlives that entry and goes when the caller drops
    // the result.
    return call(*entered->Cluster());
}

MurreTopicFrontierResult MurreServerRegistry::UpsertTopicFrontier(const std::string& catalog_id, uint32_t tenant,
                                                                  const std::string& catalog_group,
                                                                  const MurreTopicFrontier& frontier) {
    return WithSoleClusterServer(
        [&](MurreClusterNode& node) { return node.UpsertTopicFrontier(catalog_id, tenant, catalog_group, frontier); });
}

MurreTopicFrontierResult MurreServerRegistry::LoadTopicFrontiers(const std::string& catalog_id, uint32_t tenant,
                                                                 const std::string& catalog_group) {
    return WithSoleClusterServer(
        [&](MurreClusterNode& node) { return node.LoadTopicFrontiers(catalog_id, tenant, catalog_group); });
}

}  // namespace duckdb

namespace {

using duckdb::MurreTopicFrontierResult;

void ExportClearBuffer(char* buffer, size_t size) {
    // A null or zero-sized buffer is tolerated because the exports clear it before they validate
    // their arguments.
    if (buffer && size > 0) buffer[0] = '\0';
}

// At most size - 1 bytes and a NUL; longer messages are cut.
void ExportCopyMessage(const std::string& message, char* buffer, size_t size) {
    // Without the zero test, size - 1 would wrap to the largest size_t and the copy would run past
    // the buffer.
    if (!buffer || size == 0) return;
    // With a size of 8 and a 20-byte message, 7 bytes are copied and the NUL goes to index 7.
    const auto length = std::min(message.size(), size - 1);
    std::memcpy(buffer, message.data(), length);
    buffer[length] = '\0';
}

// The pointer must be a live duckdb::ClientContext, and its database decides which registry is
// used. Both exports rule out null before they come here.
duckdb::MurreServerRegistry& ExportRegistryOf(void* client_context) {
    auto& context = *static_cast<duckdb::ClientContext*>(client_context);
    return duckdb::MurreServerRegistry::GetState(duckdb::DatabaseInstance::GetDatabase(context));
}

}  // namespace

extern "C" {

// Returning 0 asks for the next row; any other value stops the walk.
typedef int (*murre_topic_frontier_row_fn)(void* user_data, uint64_t topic_id, uint8_t pipeline, uint64_t cold_boundary,
                                           uint64_t sequence_high_watermark);

__attribute__((visibility("default"))) uint32_t murre_topic_frontier_upsert_v1(
    void* client_context, const char* catalog_id, uint32_t storage_owner_tenant_id, const char* catalog_group,
    uint64_t topic_id, uint8_t pipeline, uint64_t cold_boundary, uint64_t sequence_high_watermark, char* error_buffer,
    size_t error_buffer_size) {
    ExportClearBuffer(error_buffer, error_buffer_size);
    // Pipelines 0 to 2 are accepted, and the watermark may equal the boundary: a boundary of 10
    // passes with a watermark of 10 but not with 9. If the buffer itself is missing, the caller
    // gets the status alone.
    if (!client_context || !catalog_id || !catalog_group || !error_buffer || error_buffer_size == 0 ||
        catalog_id[0] == '\0' || catalog_group[0] == '\0' || storage_owner_tenant_id == 0 || pipeline > 2 ||
        sequence_high_watermark < cold_boundary) {
        ExportCopyMessage("invalid typed topic frontier input", error_buffer, error_buffer_size);
        return duckdb::MURRE_TOPIC_FRONTIER_INVALID_INPUT;
    }
    try {
        duckdb::MurreTopicFrontier frontier;
        frontier.topic_id = topic_id;
        frontier.pipeline = pipeline;
        frontier.cold_boundary = cold_boundary;
        frontier.sequence_high_watermark = sequence_high_watermark;
        // The C strings are copied inside the try, so a failed allocation also ends as a status.
        auto result = ExportRegistryOf(client_context)
                          .UpsertTopicFrontier(std::string(catalog_id), storage_owner_tenant_id,
                                               std::string(catalog_group), frontier);
        // A successful upsert has an empty message, which leaves the buffer an empty string.
        ExportCopyMessage(result.message, error_buffer, error_buffer_size);
        return static_cast<uint32_t>(result.status);
    } catch (std::exception& e) {
        ExportCopyMessage(e.what(), error_buffer, error_buffer_size);
    } catch (...) {
        ExportCopyMessage("topic frontier upsert failed with an unknown error", error_buffer, error_buffer_size);
    }
    // Reached after either handler above, whose text is already in the buffer.
    return duckdb::MURRE_TOPIC_FRONTIER_FAILED;
}

__attribute__((visibility("default"))) uint32_t murre_topic_frontier_load_v1(
    void* client_context, const char* catalog_id, uint32_t storage_owner_tenant_id, const char* catalog_group,
    murre_topic_frontier_row_fn row_callback, void* user_data, char* error_buffer, size_t error_buffer_size) {
    ExportClearBuffer(error_buffer, error_buffer_size);
    if (!client_context || !catalog_id || !catalog_group || !row_callback || !error_buffer || error_buffer_size == 0 ||
        catalog_id[0] == '\0' || catalog_group[0] == '\0' || storage_owner_tenant_id == 0) {
        ExportCopyMessage("invalid typed topic frontier load input", error_buffer, error_buffer_size);
        return duckdb::MURRE_TOPIC_FRONTIER_INVALID_INPUT;
    }
    try {
        // The result, and with it the read lease, lives until the walk is done.
        auto result =
            ExportRegistryOf(client_context)
                .LoadTopicFrontiers(std::string(catalog_id), storage_owner_tenant_id, std::string(catalog_group));
        if (result.status != duckdb::MURRE_TOPIC_FRONTIER_OK) {
            ExportCopyMessage(result.message, error_buffer, error_buffer_size);
            return static_cast<uint32_t>(result.status);
        }
        // No stored frontiers means no callback and an OK status, so an empty scope is not an
        // error.
        for (auto& frontier : result.frontiers) {
            // Rows already handed over are not taken back: if the third of five callbacks returns
            // 1, the caller has seen three rows and gets the aborted status.
            if (row_callback(user_data, frontier.topic_id, frontier.pipeline, frontier.cold_boundary,
                             frontier.sequence_high_watermark) != 0) {
                ExportCopyMessage("topic frontier row callback aborted", error_buffer, error_buffer_size);
                return duckdb::MURRE_TOPIC_FRONTIER_CALLBACK_ABORTED;
            }
        }
        return duckdb::MURRE_TOPIC_FRONTIER_OK;
    } catch (std::exception& e) {
        ExportCopyMessage(e.what(), error_buffer, error_buffer_size);
    } catch (...) {
        ExportCopyMessage("topic frontier load failed with an unknown error", error_buffer, error_buffer_size);
    }
    // A C++ exception thrown by the row callback also ends here, after the rows delivered before
    // it.
    return duckdb::MURRE_TOPIC_FRONTIER_FAILED;
}

}  // extern "C"
