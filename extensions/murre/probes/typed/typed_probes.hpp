#pragma once
// Scripted checks of replicated apply for typed mutations. Each builds entries for an identity
// derived from its numbers, applies them to the database on a connection of its own (no Raft, no
// server), reads the tables and `murre_internal` back, and answers one text; a broken check
// throws InternalException with its fixed text, and a bad argument InvalidInputException.
#include <cstdint>
#include <memory>
#include <string>

#include "extensions/murre/probes/typed/typed_probe_services.hpp"

namespace duckdb {

class AppendRequestMessage;
class DataChunk;
class DatabaseInstance;

// Codec and identity edges, in memory: "ok,<n>".
std::string MurreProbeTypedMutationProtocol(uint64_t n,
                                            const MurreTypedProbeServices& services = MurreDefaultTypedProbeServices());
// Replays, identity conflicts, two tenants, a stale replay, the watermark and duplicate DDL.
std::string MurreProbeTypedMutationIdempotence(
    DatabaseInstance& database, uint64_t n, const MurreTypedProbeServices& services = MurreDefaultTypedProbeServices());
// Two tenants under the same names land in their own physical schemas.
std::string MurreProbeTypedMutationTenantIsolation(
    DatabaseInstance& database, uint64_t n, const MurreTypedProbeServices& services = MurreDefaultTypedProbeServices());
// Tenants x tables, then chunks of four rows placed by a formula; 0 means a parameter's default.
std::string MurreProbeTypedMutationWorkload(DatabaseInstance& database, uint64_t seed, uint64_t tenants,
                                            uint64_t tables, uint64_t writers, uint64_t chunks,
                                            const MurreTypedProbeServices& services = MurreDefaultTypedProbeServices());
// A caller's trace "group|tenant|table|request id|row id|value;..." of single-row appends.
std::string MurreProbeTypedMutationTrace(DatabaseInstance& database, uint64_t seed, const std::string& trace,
                                         const MurreTypedProbeServices& services = MurreDefaultTypedProbeServices());
// The TRANSACTION_BATCH contract in ten stages.
std::string MurreProbeTypedMutationTransactionBatch(
    DatabaseInstance& database, uint64_t seed,
    const MurreTypedProbeServices& services = MurreDefaultTypedProbeServices());

// Direct apply through a replicated-entry apply target, then the authorization revision and the
// dedup watermark on it; refuses in a process whose multi-group runtime is active.
std::string MurreProbeReplicatedEntryApplyTarget(
    DatabaseInstance& database, uint64_t n, const MurreTypedProbeServices& services = MurreDefaultTypedProbeServices());

std::unique_ptr<AppendRequestMessage> MurreProbeMakeAppendRequest(std::string connection_id, std::string schema_name,
                                                                  std::string table_name,
                                                                  std::unique_ptr<DataChunk> chunk,
                                                                  std::string request_id);

}  // namespace duckdb
