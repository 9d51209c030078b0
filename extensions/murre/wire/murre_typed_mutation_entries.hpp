/*
 * Declares one builder per kind of replicated entry, all returning the encoded bytes as a string.
 * The typed builders take the same leading identity (group, catalog, tenant, session), and most
 * also take a request id followed by what the operation needs. Row builders read their data from a
 * DataChunk passed by reference, and a transaction batch takes the output of other builders as its
 * children. The dynamic group builders ask for no catalog, tenant or session, because those are
 * fixed in the implementation.
 */
#pragma once
// Builders of encoded replicated entries: typed mutations with the caller's identity, and the
// control entries whose identity the system fixes. Each throws before returning anything.
#include <cstdint>
#include <string>
#include <vector>

#include "duckdb/common/types.hpp"
#include "extensions/murre/wire/murre_typed_payloads.hpp"

namespace duckdb {

// A forward declaration is enough, as chunks appear here only as reference parameters. Callers
// must include the real header.
class DataChunk;

// Envelope version 2 when the request id carries an ordered identity or names an automatic batch.
std::string MurreEncodeReplicatedMutation(const std::string& group_id, const std::string& catalog_id,
                                          const std::string& tenant_id, const std::string& session_id,
                                          MurreReplicatedPayloadType payload_type, const std::string& request_id,
                                          const std::string& payload, const std::string& catalog_group);
// Same as the function above, but with the payload type as a number. The payload must already be
// in the layout that belongs to that type.
std::string MurreEncodeTypedMutationRequest(const std::string& group_id, const std::string& catalog_id,
                                            const std::string& tenant_id, const std::string& session_id,
                                            uint32_t payload_type, const std::string& request_id,
                                            const std::string& payload, const std::string& catalog_group);

// Needs at least one column and as many types as names. Defaults and not-null flags may be left
// empty or must have one entry per column: with 3 columns, 0 or 3 entries are accepted and 2 are
// refused. Table constraints may be any number, including none.
std::string MurreEncodeReplicatedCreateTableMutation(
    const std::string& group_id, const std::string& catalog_id, const std::string& tenant_id,
    const std::string& session_id, const std::string& request_id, const std::string& schema, const std::string& table,
    const std::vector<std::string>& column_names, const std::vector<LogicalType>& column_types,
    const std::vector<std::string>& column_default_sql, const std::vector<uint8_t>& column_not_null,
    const std::vector<std::string>& table_constraint_sql);
// The one row builder here that accepts a catalog group; the other row builders send it empty.
std::string MurreEncodeReplicatedAppendChunkMutation(const std::string& group_id, const std::string& catalog_id,
                                                     const std::string& tenant_id, const std::string& session_id,
                                                     const std::string& request_id, const std::string& schema,
                                                     const std::string& table, DataChunk& chunk,
                                                     const std::string& catalog_group);
// Takes the replacement contents as a single chunk.
std::string MurreEncodeReplicatedReplaceTableMutation(const std::string& group_id, const std::string& catalog_id,
                                                      const std::string& tenant_id, const std::string& session_id,
                                                      const std::string& request_id, const std::string& schema,
                                                      const std::string& table, DataChunk& chunk);
// Rows to delete are given by their values in a chunk, not by a predicate.
std::string MurreEncodeReplicatedDeleteRowsMutation(const std::string& group_id, const std::string& catalog_id,
                                                    const std::string& tenant_id, const std::string& session_id,
                                                    const std::string& request_id, const std::string& schema,
                                                    const std::string& table, DataChunk& chunk);
// Both chunks must have the same column types in the same order, otherwise it throws. Old rows
// come first.
std::string MurreEncodeReplicatedReplaceRowsMutation(const std::string& group_id, const std::string& catalog_id,
                                                     const std::string& tenant_id, const std::string& session_id,
                                                     const std::string& request_id, const std::string& schema,
                                                     const std::string& table, DataChunk& old_rows,
                                                     DataChunk& new_rows);
// Carries identity only; its payload is empty.
std::string MurreEncodeReplicatedReadBarrier(const std::string& group_id, const std::string& catalog_id,
                                             const std::string& tenant_id, const std::string& session_id,
                                             const std::string& request_id, const std::string& catalog_group);
// Takes from 1 up to kMurreMaxTransactionBatchChildren children, the limit included. Each child
// should be a complete encoded entry, and their order is kept.
std::string MurreEncodeReplicatedTransactionBatchMutation(const std::string& group_id, const std::string& catalog_id,
                                                          const std::string& tenant_id, const std::string& session_id,
                                                          const std::string& request_id,
                                                          const std::vector<std::string>& encoded_children,
                                                          const std::string& catalog_group);

// The catalog group must not be empty or longer than kMurreMaxCatalogGroupBytes.
std::string MurreEncodeReplicatedDynamicGroupRegister(const std::string& group_id, const std::string& request_id,
                                                      const std::string& catalog_group);
// The generation, the wanted state and the ceiling travel in the payload together with the catalog
// group, and are read back once before the entry is returned.
std::string MurreEncodeReplicatedDynamicGroupResidency(const std::string& group_id, const std::string& request_id,
                                                       const std::string& catalog_group, uint64_t residency_generation,
                                                       bool desired_resident, uint64_t active_group_ceiling);

// Binds a catalog to its owner, catalog group and target group; refused as the shape rule says.
std::string MurreEncodeReplicatedCatalogScopeBinding(const std::string& route_group_id,
                                                     const std::string& target_group_id, const std::string& catalog_id,
                                                     const std::string& tenant_id, const std::string& request_id,
                                                     const std::string& catalog_group);

}  // namespace duckdb
