/*
 * Turns typed mutations and control operations into encoded replicated entries. A typed builder
 * first encodes its payload with the matching function from the typed payload code, then passes it
 * to MurreEncodeReplicatedMutation, which fills the envelope and picks its version from the
 * request id. The dynamic group builders go through ControlEntry, and the catalog scope binding
 * fills its entry directly; neither looks for a sequence in the request id. The functions share no
 * mutable state, and bad input surfaces as an exception before an entry is returned.
 */
#include "extensions/murre/wire/murre_typed_mutation_entries.hpp"

#include "duckdb/common/exception.hpp"
#include "extensions/murre/wire/catalog_scope_identity.hpp"
#include "extensions/murre/wire/murre_replicated_entry.hpp"
#include "extensions/murre/wire/request_sequence_identity.hpp"

namespace duckdb {
namespace {

// Both dynamic group entries use this catalog and tenant, so their callers choose only the group
// id, the request id and the contents.
constexpr const char* kDynamicGroupsCatalog = "__murre_dynamic_groups";
constexpr const char* kSystemTenant = "system";

// A control entry: version 1, no epoch or sequence, the given identity.
std::string ControlEntry(const std::string& group_id, const std::string& catalog_id, const std::string& tenant_id,
                         const std::string& session_id, MurreReplicatedPayloadType type, const std::string& request_id,
                         const std::string& payload) {
    // There is no catalog_group parameter, so that field keeps the entry's default. The dynamic
    // group builders put the catalog group into the payload instead.
    MurreReplicatedEntry entry;
    entry.required_cluster_abi_version = MurreReplicatedEntryClusterAbiVersion();
    entry.group_id = group_id;
    entry.catalog_id = catalog_id;
    entry.tenant_id = tenant_id;
    entry.session_id = session_id;
    // The entry stores the payload type as a plain number, so the enum's numeric values are part
    // of the encoded format and must not be reassigned.
    entry.payload_type = static_cast<uint32_t>(type);
    entry.request_id = request_id;
    entry.payload = payload;
    return MurreEncodeReplicatedEntry(entry);
}

}  // namespace

std::string MurreEncodeReplicatedMutation(const std::string& group_id, const std::string& catalog_id,
                                          const std::string& tenant_id, const std::string& session_id,
                                          MurreReplicatedPayloadType payload_type, const std::string& request_id,
                                          const std::string& payload, const std::string& catalog_group) {
    // Fields not assigned below, such as the envelope version for an ordinary request id, keep the
    // defaults of MurreReplicatedEntry.
    MurreReplicatedEntry entry;
    entry.required_cluster_abi_version = MurreReplicatedEntryClusterAbiVersion();
    // Parsing runs first because it also receives the entry's epoch and sequence fields to fill.
    // The automatic batch test runs only when parsing returns false. Either match selects version
    // 2; with neither, the default version stays.
    if (MurreParseRequestSequenceIdentity(request_id, entry.request_epoch, entry.request_sequence) ||
        MurreIsAutomaticTransactionBatchRequestId(request_id)) {
        entry.envelope_version = 2;
    }
    entry.group_id = group_id;
    entry.catalog_group = catalog_group;
    entry.catalog_id = catalog_id;
    entry.tenant_id = tenant_id;
    entry.session_id = session_id;
    entry.payload_type = static_cast<uint32_t>(payload_type);
    entry.request_id = request_id;
    entry.payload = payload;
    return MurreEncodeReplicatedEntry(entry);
}

// Serves callers that hold the payload type as a number and the payload already encoded. The
// payload bytes are passed on as they are, without being decoded here.
std::string MurreEncodeTypedMutationRequest(const std::string& group_id, const std::string& catalog_id,
                                            const std::string& tenant_id, const std::string& session_id,
                                            uint32_t payload_type, const std::string& request_id,
                                            const std::string& payload, const std::string& catalog_group) {
    return MurreEncodeReplicatedMutation(group_id, catalog_id, tenant_id, session_id,
                                         static_cast<MurreReplicatedPayloadType>(payload_type), request_id, payload,
                                         catalog_group);
}

std::string MurreEncodeReplicatedCreateTableMutation(
    const std::string& group_id, const std::string& catalog_id, const std::string& tenant_id,
    const std::string& session_id, const std::string& request_id, const std::string& schema, const std::string& table,
    const std::vector<std::string>& column_names, const std::vector<LogicalType>& column_types,
    const std::vector<std::string>& column_default_sql, const std::vector<uint8_t>& column_not_null,
    const std::vector<std::string>& table_constraint_sql) {
    // Column counts and identifiers are checked inside this call, so a bad table definition throws
    // before an envelope exists.
    auto payload = MurreEncodeCreateTablePayload(schema, table, column_names, column_types, column_default_sql,
                                                 column_not_null, table_constraint_sql);
    // The catalog group is sent empty, because this builder has no parameter for it.
    return MurreEncodeReplicatedMutation(group_id, catalog_id, tenant_id, session_id,
                                         MurreReplicatedPayloadType::CREATE_TABLE, request_id, payload, "");
}

// Appending, replacing a table and deleting rows all use the same payload layout, a schema, a
// table and one chunk. Only the payload type in the envelope tells them apart, so a wrong type
// here would still encode but mean another operation.
std::string MurreEncodeReplicatedAppendChunkMutation(const std::string& group_id, const std::string& catalog_id,
                                                     const std::string& tenant_id, const std::string& session_id,
                                                     const std::string& request_id, const std::string& schema,
                                                     const std::string& table, DataChunk& chunk,
                                                     const std::string& catalog_group) {
    auto payload = MurreEncodeAppendChunkPayload(schema, table, chunk);
    return MurreEncodeReplicatedMutation(group_id, catalog_id, tenant_id, session_id,
                                         MurreReplicatedPayloadType::APPEND_CHUNK, request_id, payload, catalog_group);
}

// The chunk is encoded exactly as for an append; REPLACE_TABLE is what makes it the new contents
// and not additional rows.
std::string MurreEncodeReplicatedReplaceTableMutation(const std::string& group_id, const std::string& catalog_id,
                                                      const std::string& tenant_id, const std::string& session_id,
                                                      const std::string& request_id, const std::string& schema,
                                                      const std::string& table, DataChunk& chunk) {
    auto payload = MurreEncodeAppendChunkPayload(schema, table, chunk);
    return MurreEncodeReplicatedMutation(group_id, catalog_id, tenant_id, session_id,
                                         MurreReplicatedPayloadType::REPLACE_TABLE, request_id, payload, "");
}

// Sends the rows themselves in the append layout, with DELETE_ROWS marking them for removal.
std::string MurreEncodeReplicatedDeleteRowsMutation(const std::string& group_id, const std::string& catalog_id,
                                                    const std::string& tenant_id, const std::string& session_id,
                                                    const std::string& request_id, const std::string& schema,
                                                    const std::string& table, DataChunk& chunk) {
    auto payload = MurreEncodeAppendChunkPayload(schema, table, chunk);
    return MurreEncodeReplicatedMutation(group_id, catalog_id, tenant_id, session_id,
                                         MurreReplicatedPayloadType::DELETE_ROWS, request_id, payload, "");
}

std::string MurreEncodeReplicatedReplaceRowsMutation(const std::string& group_id, const std::string& catalog_id,
                                                     const std::string& tenant_id, const std::string& session_id,
                                                     const std::string& request_id, const std::string& schema,
                                                     const std::string& table, DataChunk& old_rows,
                                                     DataChunk& new_rows) {
    // Holds two append payloads, old rows first. The call throws if the two chunks have different
    // column types.
    auto payload = MurreEncodeReplaceRowsPayload(schema, table, old_rows, new_rows);
    return MurreEncodeReplicatedMutation(group_id, catalog_id, tenant_id, session_id,
                                         MurreReplicatedPayloadType::REPLACE_ROWS, request_id, payload, "");
}

// Goes through the common builder with an empty payload, so a barrier whose request id carries a
// sequence gets envelope version 2 like any other typed entry.
std::string MurreEncodeReplicatedReadBarrier(const std::string& group_id, const std::string& catalog_id,
                                             const std::string& tenant_id, const std::string& session_id,
                                             const std::string& request_id, const std::string& catalog_group) {
    return MurreEncodeReplicatedMutation(group_id, catalog_id, tenant_id, session_id,
                                         MurreReplicatedPayloadType::READ_BARRIER, request_id, "", catalog_group);
}

std::string MurreEncodeReplicatedTransactionBatchMutation(const std::string& group_id, const std::string& catalog_id,
                                                          const std::string& tenant_id, const std::string& session_id,
                                                          const std::string& request_id,
                                                          const std::vector<std::string>& encoded_children,
                                                          const std::string& catalog_group) {
    // Children are entries that are already encoded, each with an envelope of its own. They are
    // nested as opaque strings in the order given, and an empty or oversized list throws here.
    auto payload = MurreEncodeTransactionBatchPayload(encoded_children);
    return MurreEncodeReplicatedMutation(group_id, catalog_id, tenant_id, session_id,
                                         MurreReplicatedPayloadType::TRANSACTION_BATCH, request_id, payload,
                                         catalog_group);
}

std::string MurreEncodeReplicatedDynamicGroupRegister(const std::string& group_id, const std::string& request_id,
                                                      const std::string& catalog_group) {
    // Called only for its checks, and the returned string is dropped. Using the decoder's own rule
    // means that a name it would refuse, empty or too long, is never put into an entry.
    MurreDecodeDynamicGroupRegisterPayload(catalog_group);
    // The payload is the bare catalog group name, with no magic or field ids around it.
    return ControlEntry(group_id, kDynamicGroupsCatalog, kSystemTenant, "dynamic_group_register",
                        MurreReplicatedPayloadType::DYNAMIC_GROUP_REGISTER, request_id, catalog_group);
}

std::string MurreEncodeReplicatedDynamicGroupResidency(const std::string& group_id, const std::string& request_id,
                                                       const std::string& catalog_group, uint64_t residency_generation,
                                                       bool desired_resident, uint64_t active_group_ceiling) {
    // The four values go into one struct so that the encoder and the comparison below cover the
    // same fields. A field added to the intent has to be added in both places.
    MurreGroupResidencyIntent intent;
    intent.catalog_group = catalog_group;
    intent.generation = residency_generation;
    intent.desired_resident = desired_resident;
    intent.ceiling = active_group_ceiling;
    auto payload = MurreEncodeGroupResidencyIntent(intent);
    // Decodes the payload just built and compares every field set above, so an entry is produced
    // only if a reader would get the same values back.
    auto again = MurreDecodeDynamicGroupResidencyPayload(payload);
    if (again.catalog_group != catalog_group || again.generation != residency_generation ||
        again.desired_resident != desired_resident || again.ceiling != active_group_ceiling) {
        // Never expected: the encoder and decoder share one layout.
        throw InvalidInputException("dynamic group residency payload did not preserve its typed fields");
    }
    return ControlEntry(group_id, kDynamicGroupsCatalog, kSystemTenant, "dynamic_group_residency",
                        MurreReplicatedPayloadType::DYNAMIC_GROUP_RESIDENCY, request_id, payload);
}

// Two group ids are involved: the entry is addressed to route_group_id, while target_group_id
// travels as the payload. Swapping them still compiles, since both are strings.
std::string MurreEncodeReplicatedCatalogScopeBinding(const std::string& route_group_id,
                                                     const std::string& target_group_id, const std::string& catalog_id,
                                                     const std::string& tenant_id, const std::string& request_id,
                                                     const std::string& catalog_group) {
    // Filled here and not through ControlEntry, because the binding needs catalog_group set and
    // the finished entry has to be validated before encoding.
    MurreReplicatedEntry entry;
    entry.required_cluster_abi_version = MurreReplicatedEntryClusterAbiVersion();
    entry.group_id = route_group_id;
    entry.catalog_group = catalog_group;
    entry.catalog_id = catalog_id;
    entry.tenant_id = tenant_id;
    entry.session_id = "catalog_scope_binding";
    entry.payload_type = static_cast<uint32_t>(MurreReplicatedPayloadType::CATALOG_SCOPE_BINDING);
    entry.request_id = request_id;
    // The target group id is the whole payload, unframed.
    entry.payload = target_group_id;
    // Must come after the last assignment, since it judges the complete entry, and before
    // encoding, so that a refused binding never becomes bytes.
    MurreValidateCatalogScopeBindingEntry(entry);
    return MurreEncodeReplicatedEntry(entry);
}

}  // namespace duckdb
