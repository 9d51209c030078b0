/*
 * Decides on the proposing node whether a typed mutation may go forward, so that a failing one is
 * reported before it becomes a log entry. The main path builds a candidate entry, checks its
 * request id, scope binding and lock mode, then runs catalog and expression checks chosen by
 * payload type, and mostly ends in a dry run of the real dispatcher under a transaction that is
 * rolled back. A check passes by returning and fails by throwing, so callers must let exceptions
 * through. Two entry points at the end serve REPLACE_ROWS entries and the recording of refused
 * ones.
 */
#include "extensions/murre/apply/replicated/typed_mutation_preproposal.hpp"

#include "duckdb.hpp"
#include "duckdb/common/error_data.hpp"
#include "extensions/murre/apply/replicated/apply_sql_helpers.hpp"
#include "extensions/murre/apply/replicated/catalog_scope.hpp"
#include "extensions/murre/apply/replicated/membership_intent.hpp"
#include "extensions/murre/apply/replicated/replicated_apply_outcome.hpp"
#include "extensions/murre/apply/replicated/replicated_apply_schema.hpp"
#include "extensions/murre/apply/replicated/replicated_request_dedup.hpp"
#include "extensions/murre/apply/replicated/transaction_batch_children.hpp"
#include "extensions/murre/apply/replicated/typed_mutation_dispatcher.hpp"
#include "extensions/murre/apply/replicated/typed_mutation_statement.hpp"
#include "extensions/murre/wire/group_residency_payload.hpp"
#include "extensions/murre/wire/murre_typed_payloads.hpp"
#include "extensions/murre/wire/murre_write_messages.hpp"
#include "extensions/murre/wire/topic_frontier_payload.hpp"

namespace duckdb {
namespace {

using Type = MurreReplicatedPayloadType;

// Throws the exception type that carries a structured outcome besides the message, unlike the
// plain InvalidInputException used here for malformed calls. Callers can count on it not
// returning.
[[noreturn]] void PreProposalRefusal(const std::string& message) {
    throw MurreDeterministicApplyException({1, 1, 1, 0, 0}, message);
}

// Payloads name schemas logically, while the engine's catalog holds one physical schema per
// catalog and tenant scope. Probes must go through this mapping, because a lookup by the logical
// name would search outside the scope.
std::string PreProposalPhysicalSchema(const std::string& catalog_id, const std::string& tenant_id,
                                      const std::string& logical) {
    return MurreReplicatedPhysicalSchemaNameForScope(catalog_id, tenant_id, logical);
}

// Follows the engine's identifier rule, where case does not distinguish names: Id and ID are one
// column.
bool PreProposalSameName(const std::string& a, const std::string& b) {
    return StringUtil::CIEquals(a, b);
}

// Needs a probe taken with names = true, as the callers below do; the answer rests on column_names
// alone.
bool PreProposalHasColumn(const MurreReplicatedApplyTableProbe& probe, const std::string& name) {
    for (auto& column : probe.column_names) {
        if (PreProposalSameName(column, name)) return true;
    }
    return false;
}

// A probe of an existing table, else the missing-table refusal.
MurreReplicatedApplyTableProbe PreProposalExistingTable(Connection& connection, const std::string& catalog_id,
                                                        const std::string& tenant_id, const std::string& schema,
                                                        const std::string& table, bool names) {
    auto probe =
        ReplicatedApplyTable(connection, PreProposalPhysicalSchema(catalog_id, tenant_id, schema), table, names);
    // The message shows the logical schema the client used, not the physical name that was probed.
    if (!probe.exists) throw CatalogException("Table %s.%s does not exist!", schema, table);
    return probe;
}

// Both halves of a ReplaceRows payload must address one table. Names are compared byte for byte
// and the type lists by length, order and type, so (INTEGER, VARCHAR) against (INTEGER, BIGINT) is
// refused. Row counts are not compared.
void PreProposalSameTargets(AppendRequestMessage& old_rows, AppendRequestMessage& new_rows) {
    if (old_rows.schema_name != new_rows.schema_name || old_rows.table_name != new_rows.table_name) {
        throw InvalidInputException("ReplaceRows old/new payload targets do not match");
    }
    if (old_rows.append_chunk->chunk.GetTypes() != new_rows.append_chunk->chunk.GetTypes()) {
        throw InvalidInputException("ReplaceRows old/new payload schemas do not match");
    }
}

// 64-bit FNV-1a. The product wraps modulo 2^64 by the rules of unsigned arithmetic, and an empty
// input returns the starting value.
uint64_t PreProposalFnv1a64(const std::string& bytes) {
    uint64_t hash = 0xcbf29ce484222325ULL;
    // The unsigned type matters: as a signed char, byte 0x80 would be widened to
    // 0xffffffffffffff80 and disturb the upper bits of the hash as well.
    for (unsigned char c : bytes) {
        hash ^= c;
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

// Compares the old rows with the live table by loading them into a temp table shaped like the
// target, then handing both names to MurreCheckOldRowsPresent. The new rows are only decoded and
// matched against the old ones in target and types; whether they can be written is left to the dry
// run that follows.
void PreProposalCheckReplaceRows(Connection& connection, const std::string& catalog_id, const std::string& tenant_id,
                                 const std::string& payload) {
    auto pair = MurreDecodeReplaceRowsPayload(payload);
    auto old_rows = MurreDecodeAppendChunkPayload(pair.old_rows_payload);
    auto new_rows = MurreDecodeAppendChunkPayload(pair.new_rows_payload);
    PreProposalSameTargets(*old_rows, *new_rows);
    PreProposalExistingTable(connection, catalog_id, tenant_id, old_rows->schema_name, old_rows->table_name, false);
    // The name is a pure function of the payload and ends in decimal digits, so it can go unquoted
    // into the SQL below.
    auto temp_name = "__murre_validate_replace_rows_" + std::to_string(PreProposalFnv1a64(payload));
    const std::string label = "typed mutation REPLACE_ROWS";
    auto schema = PreProposalPhysicalSchema(catalog_id, tenant_id, old_rows->schema_name);
    // These run ahead of the empty-chunk return, so a payload with no old rows still has its
    // identifiers checked.
    MurreValidateTypedMutationIdentifier(schema);
    MurreValidateTypedMutationIdentifier(old_rows->table_name);
    auto& chunk = old_rows->append_chunk->chunk;
    // With no old rows there is nothing to look for. The table has been probed and the types
    // compared by now, so an empty chunk still cannot name a missing table.
    if (chunk.size() == 0) return;
    auto target = MurreQualifiedTableNameInCurrentCatalog(connection, schema, old_rows->table_name);
    auto temp = "temp.main." + temp_name;
    // An equal payload gives an equal name, so a table from an earlier check on this connection
    // may still be there and would make the CREATE fail.
    MurreExecuteReplicatedApplySql(connection, "DROP TABLE IF EXISTS " + temp);
    // LIMIT 0 takes over column names and types without any row. CREATE TABLE AS carries no
    // constraints along, so repeated or NULL old rows can be loaded whatever the target enforces.
    MurreExecuteReplicatedApplySql(connection,
                                   "CREATE TEMP TABLE " + temp_name + " AS SELECT * FROM " + target + " LIMIT 0");
    // Looked up first so that a missing table is reported with the label of this check rather than
    // as an appender error.
    if (!connection.TableInfo("temp", "main", temp_name)) {
        throw InvalidInputException("%s temp table was not visible to appender", label);
    }
    {
        // The block ends the appender's life before the comparison. Close flushes the buffered
        // rows, which makes them visible to the next query and lets a failed flush throw here;
        // leaving it to the destructor would lose that error.
        Appender appender(connection, "temp", "main", temp_name);
        appender.AppendDataChunk(chunk);
        appender.Close();
    }
    MurreCheckOldRowsPresent(connection, target, temp, label);
    MurreExecuteReplicatedApplySql(connection, "DROP TABLE IF EXISTS " + temp);
}

// Shapes the caller's arguments into the same kind of entry the dispatcher takes, so the scope
// checks and the dry run work on one object. The version fields are constants here and not open to
// the caller.
MurreReplicatedEntry PreProposalCandidate(const std::string& group_id, const std::string& catalog_id,
                                          const std::string& tenant_id, const std::string& session_id,
                                          uint32_t payload_type, const std::string& request_id,
                                          const std::string& payload, const std::string& catalog_group) {
    MurreReplicatedEntry entry;
    entry.envelope_version = 1;
    entry.required_cluster_abi_version = 12;
    entry.group_id = group_id;
    entry.catalog_group = catalog_group;
    entry.catalog_id = catalog_id;
    entry.tenant_id = tenant_id;
    entry.session_id = session_id;
    entry.payload_type = payload_type;
    entry.payload_version = 1;
    entry.request_id = request_id;
    entry.payload = payload;
    return entry;
}

// The matcher fills `reason` when it returns false, and that text becomes the refusal's message.
void PreProposalScopeBinding(Connection& connection, const MurreReplicatedEntry& entry) {
    std::string reason;
    if (!MurreCatalogScopeBindingMatches(connection, entry.group_id, entry.catalog_id, entry.tenant_id,
                                         entry.catalog_group, reason)) {
        PreProposalRefusal(reason);
    }
}

// Runs `sql`, a best-effort ROLLBACK after a failure.
void PreProposalRollbackQuietly(Connection& connection) noexcept {
    // The callers are already handling a failure and rethrow it afterwards. An exception leaving
    // this noexcept function would end the process, and Query reports an ordinary failure in its
    // result, which is ignored here on purpose.
    try {
        connection.Query("ROLLBACK");
    } catch (...) {
    }
}

}  // namespace

// The steps go from cheap to costly: request id, scope, lock mode, then the checks per type. In
// the switch, `return` means accepted without a dry run and `break` means the dry run still
// decides.
void MurreValidateTypedMutationPreProposal(Connection& connection, const std::string& group_id,
                                           const std::string& catalog_id, const std::string& tenant_id,
                                           const std::string& session_id, uint32_t payload_type,
                                           const std::string& request_id, const std::string& payload,
                                           MurreTypedMutationProposalLockMode lock_mode,
                                           const std::string& catalog_group) {
    // Refused before anything is decoded or queried, since a client using such an id could be
    // confused with a batch the coalescer made itself.
    if (MurreIsAutomaticTransactionBatchRequestId(request_id)) {
        throw InvalidInputException(
            "automatic transaction batch request ids are reserved for the Raft proposal "
            "coalescer");
    }
    auto entry = PreProposalCandidate(group_id, catalog_id, tenant_id, session_id, payload_type, request_id, payload,
                                      catalog_group);
    auto type = static_cast<Type>(payload_type);
    // Frontier entries must match the scope binding in every case, and a binding entry has a
    // validator of its own. Other types are compared with the binding only when the caller gave a
    // catalog group and the catalog id is a canonical UUID; otherwise the scope step is skipped.
    if (type == Type::TOPIC_FRONTIER) {
        MurreRequireTopicFrontierIdentity(entry);
        PreProposalScopeBinding(connection, entry);
    } else if (type == Type::CATALOG_SCOPE_BINDING) {
        MurreValidateCatalogScopeBindingPreProposal(connection, entry);
    } else if (!catalog_group.empty() && MurreIsCanonicalCatalogUuid(catalog_id)) {
        PreProposalScopeBinding(connection, entry);
    }
    // The caller may pass any lock mode, so the pairing is enforced here. Without this, a
    // DROP_TABLE checked under a shared lock could run beside appends to the same table.
    if (type != Type::APPEND_CHUNK && lock_mode == MurreTypedMutationProposalLockMode::shared) {
        throw InvalidInputException("shared typed-mutation proposal mode is only valid for APPEND_CHUNK");
    }
    switch (type) {
        // Children are checked for form and for their expressions, but not against the catalog: a
        // child may use a table that an earlier child of the batch creates, and a probe at this
        // point would call it missing. For the same reason no single child is dry-run.
        case Type::TRANSACTION_BATCH:
            for (auto& child : MurreDecodeTransactionBatchChildren(entry)) {
                MurreValidateTypedMutationPayload(child.payload_type, child.payload);
                MurreCheckTypedMutationExpressions(connection, child.payload_type, child.payload);
            }
            return;
        // The decoder's exception is the check; the decoded rows are dropped. There is no catalog
        // probe and no dry run for this type.
        case Type::REPLACE_TABLE:
            MurreDecodeAppendChunkPayload(payload);
            return;
        case Type::APPEND_CHUNK:
            // The shared mode stands for an existing table of equal width without constraints, so
            // the costly trial append is skipped. An exclusive append goes on to the dry run,
            // which reports a missing table, a wrong width or a violated constraint.
            if (lock_mode == MurreTypedMutationProposalLockMode::shared) return;
            break;
        default:
            MurreCheckTypedMutationAgainstCatalog(connection, catalog_id, tenant_id, payload_type, payload);
            // Before the dry run, which would pay for a default's value in every row.
            MurreCheckTypedMutationExpressions(connection, payload_type, payload);
            break;
    }
    MurreDryRunTypedMutation(connection, entry);
}

void MurreValidateTypedMutationPreProposal(Connection& connection, const std::string& group_id,
                                           const std::string& catalog_id, const std::string& tenant_id,
                                           const std::string& session_id, uint32_t payload_type,
                                           const std::string& request_id, const std::string& payload,
                                           const std::string& catalog_group) {
    // Classification comes before the other checks, so an append payload that cannot be decoded
    // fails here, ahead of the test for reserved request ids.
    auto lock = MurreClassifyTypedMutationProposalLock(connection, catalog_id, tenant_id, payload_type, payload);
    MurreValidateTypedMutationPreProposal(connection, group_id, catalog_id, tenant_id, session_id, payload_type,
                                          request_id, payload, lock, catalog_group);
}

MurreTypedMutationProposalLockMode MurreClassifyTypedMutationProposalLock(Connection& connection,
                                                                          const std::string& catalog_id,
                                                                          const std::string& tenant_id,
                                                                          uint32_t payload_type,
                                                                          const std::string& payload) {
    // Other types are exclusive by their number alone, without decoding the payload or querying
    // the catalog.
    if (payload_type != static_cast<uint32_t>(Type::APPEND_CHUNK)) return MurreTypedMutationProposalLockMode::exclusive;
    auto rows = MurreDecodeAppendChunkPayload(payload);
    auto probe = ReplicatedApplyTable(connection, PreProposalPhysicalSchema(catalog_id, tenant_id, rows->schema_name),
                                      rows->table_name, false);
    // Example: a chunk of 3 columns into an unconstrained table of 3 columns is shared. With 2
    // columns, a primary key on the table, or no such table, it is exclusive, which also sends the
    // append through the dry run.
    if (probe.exists && probe.column_count == rows->append_chunk->chunk.ColumnCount() && !probe.has_constraints) {
        return MurreTypedMutationProposalLockMode::shared;
    }
    return MurreTypedMutationProposalLockMode::exclusive;
}

// Compares the payload with the catalog as it stands, without changing the target's data. It can
// therefore give a precise message for a missing or clashing name before the dry run would fail in
// a less direct way.
void MurreCheckTypedMutationAgainstCatalog(Connection& connection, const std::string& catalog_id,
                                           const std::string& tenant_id, uint32_t payload_type,
                                           const std::string& payload) {
    auto& c = catalog_id;
    auto& t = tenant_id;
    // Tested by number ahead of the switch, because its default returns quietly: type 24 throws
    // here, where the default would let it pass as checked.
    if (payload_type == 0 || payload_type == 17 || payload_type > 23) {
        throw InvalidInputException("unsupported typed mutation payload type");
    }
    switch (static_cast<Type>(payload_type)) {
        case Type::CREATE_SCHEMA: {
            auto p = MurreDecodeCreateSchemaPayload(payload);
            if (ReplicatedApplySchemaExists(connection, PreProposalPhysicalSchema(c, t, p.schema))) {
                throw CatalogException("Schema with name \"%s\" already exists!", p.schema);
            }
            return;
        }
        case Type::CREATE_TABLE: {
            auto p = MurreDecodeCreateTablePayload(payload);
            // The clash has to be caught by this probe. The statement built for a CREATE_TABLE
            // says IF NOT EXISTS, which on its own would pass over an existing table without an
            // error.
            if (ReplicatedApplyTable(connection, PreProposalPhysicalSchema(c, t, p.schema), p.table, false).exists) {
                throw CatalogException("Table with name \"%s\" already exists!", p.table);
            }
            return;
        }
        // An existing table is no conflict for this type, so a payload that decodes is enough.
        case Type::CREATE_OR_REPLACE_TABLE:
            MurreDecodeCreateTablePayload(payload);
            return;
        case Type::DROP_TABLE: {
            auto p = MurreDecodeDropTablePayload(payload);
            PreProposalExistingTable(connection, c, t, p.schema, p.table, false);
            return;
        }
        case Type::DROP_SCHEMA: {
            auto p = MurreDecodeDropSchemaPayload(payload);
            if (!ReplicatedApplySchemaExists(connection, PreProposalPhysicalSchema(c, t, p.schema))) {
                throw CatalogException("Schema with name \"%s\" does not exist!", p.schema);
            }
            return;
        }
        case Type::ADD_COLUMN: {
            auto p = MurreDecodeAddColumnPayload(payload);
            auto probe = PreProposalExistingTable(connection, c, t, p.schema, p.table, true);
            // With if_column_not_exists set, a taken name passes, but the table itself must still
            // exist.
            if (!p.if_column_not_exists && PreProposalHasColumn(probe, p.column_name)) {
                throw CatalogException("Column with name %s already exists!", p.column_name);
            }
            return;
        }
        case Type::REMOVE_COLUMN: {
            auto p = MurreDecodeRemoveColumnPayload(payload);
            auto probe = PreProposalExistingTable(connection, c, t, p.schema, p.table, true);
            // The flag if_column_exists forgives an absent column only. Dropping the last one is
            // refused either way: with one name in the probe, 1 <= 1 holds and the error is
            // thrown.
            if (PreProposalHasColumn(probe, p.column_name)) {
                if (probe.column_names.size() <= 1) {
                    throw CatalogException("Cannot drop column: table only has one column remaining!");
                }
            } else if (!p.if_column_exists) {
                throw CatalogException("Column with name %s does not exist!", p.column_name);
            }
            return;
        }
        case Type::RENAME_COLUMN: {
            auto p = MurreDecodeRenameColumnPayload(payload);
            auto probe = PreProposalExistingTable(connection, c, t, p.schema, p.table, true);
            // The old name is tested first, so when the source is missing and the new name is
            // taken, the missing source is what the client hears about.
            if (!PreProposalHasColumn(probe, p.old_column_name)) {
                throw CatalogException("Column with name %s does not exist!", p.old_column_name);
            }
            if (PreProposalHasColumn(probe, p.new_column_name)) {
                throw CatalogException("Column with name %s already exists!", p.new_column_name);
            }
            return;
        }
        case Type::RENAME_TABLE: {
            auto p = MurreDecodeRenameTablePayload(payload);
            // Both names are looked up in the same schema; a rename does not move a table between
            // schemas.
            PreProposalExistingTable(connection, c, t, p.schema, p.old_table_name, false);
            if (ReplicatedApplyTable(connection, PreProposalPhysicalSchema(c, t, p.schema), p.new_table_name, false)
                    .exists) {
                throw CatalogException("Table with name \"%s\" already exists!", p.new_table_name);
            }
            return;
        }
        case Type::DELETE_ROWS: {
            auto rows = MurreDecodeAppendChunkPayload(payload);
            auto probe = PreProposalExistingTable(connection, c, t, rows->schema_name, rows->table_name, false);
            auto width = rows->append_chunk->chunk.ColumnCount();
            // Only the widths are compared here, for example 3 table columns against 2 in the
            // payload. Whether the types fit is left to the dry run.
            if (probe.column_count != width) {
                throw InvalidInputException(
                    "typed mutation payload column count mismatch for %s.%s: table has %llu, payload has %llu",
                    rows->schema_name, rows->table_name, static_cast<unsigned long long>(probe.column_count),
                    static_cast<unsigned long long>(width));
            }
            return;
        }
        // Loads and compares the old rows, so the cost grows with the payload, unlike the name
        // lookups of the other cases.
        case Type::REPLACE_ROWS:
            PreProposalCheckReplaceRows(connection, c, t, payload);
            return;
        case Type::READ_BARRIER:
            if (!payload.empty()) throw InvalidInputException("READ_BARRIER payload must be empty");
            return;
        // Only the column is checked here. The default's text is judged by
        // MurreCheckTypedMutationExpressions, which the pre-proposal path calls next.
        case Type::SET_DEFAULT: {
            auto p = MurreDecodeSetDefaultPayload(payload);
            auto probe = PreProposalExistingTable(connection, c, t, p.schema, p.table, true);
            if (!PreProposalHasColumn(probe, p.column_name)) {
                throw CatalogException("Column with name %s does not exist!", p.column_name);
            }
            return;
        }
        // For this and the next three types the decoder is the whole check: it throws on bad bytes
        // and its result is dropped.
        case Type::DYNAMIC_GROUP_REGISTER:
            MurreDecodeDynamicGroupRegisterPayload(payload);
            return;
        case Type::CLUSTER_MEMBERSHIP_INTENT:
            MurreDecodeMembershipIntentPayload(payload);
            return;
        case Type::DYNAMIC_GROUP_RESIDENCY:
            MurreDecodeDynamicGroupResidencyPayload(payload);
            return;
        case Type::TOPIC_FRONTIER:
            MurreDecodeTopicFrontierPayload(payload);
            return;
        case Type::CATALOG_SCOPE_BINDING:
            // The payload is the group id itself, with no decoder around it. Lengths from 1 to
            // kMurreMaxCatalogGroupBytes bytes pass, the upper bound included.
            if (payload.empty() || payload.size() > kMurreMaxCatalogGroupBytes) {
                throw InvalidInputException("CATALOG_SCOPE_BINDING payload must carry target group id");
            }
            return;
        default:
            // SQL group map records: their decoder is not part of this build; the dry run refuses them.
            return;
    }
}

// Takes no connection, so it can judge only the bytes. The decoded values are discarded; reaching
// a return means the payload is well formed.
void MurreValidateTypedMutationPayload(uint32_t payload_type, const std::string& payload) {
    switch (static_cast<Type>(payload_type)) {
        case Type::CREATE_SCHEMA:
            MurreDecodeCreateSchemaPayload(payload);
            return;
        case Type::CREATE_TABLE:
        case Type::CREATE_OR_REPLACE_TABLE:
            MurreDecodeCreateTablePayload(payload);
            return;
        case Type::APPEND_CHUNK:
        case Type::REPLACE_TABLE:
        case Type::DELETE_ROWS:
            MurreDecodeAppendChunkPayload(payload);
            return;
        case Type::DROP_TABLE:
            MurreDecodeDropTablePayload(payload);
            return;
        case Type::DROP_SCHEMA:
            MurreDecodeDropSchemaPayload(payload);
            return;
        case Type::ADD_COLUMN:
            MurreDecodeAddColumnPayload(payload);
            return;
        case Type::REMOVE_COLUMN:
            MurreDecodeRemoveColumnPayload(payload);
            return;
        case Type::RENAME_COLUMN:
            MurreDecodeRenameColumnPayload(payload);
            return;
        case Type::RENAME_TABLE:
            MurreDecodeRenameTablePayload(payload);
            return;
        case Type::SET_DEFAULT:
            MurreDecodeSetDefaultPayload(payload);
            return;
        case Type::REPLACE_ROWS: {
            auto pair = MurreDecodeReplaceRowsPayload(payload);
            auto old_rows = MurreDecodeAppendChunkPayload(pair.old_rows_payload);
            auto new_rows = MurreDecodeAppendChunkPayload(pair.new_rows_payload);
            // The two halves can each decode well and still disagree, so the pairing rule is
            // applied here too.
            PreProposalSameTargets(*old_rows, *new_rows);
            return;
        }
        case Type::READ_BARRIER:
            if (!payload.empty()) throw InvalidInputException("READ_BARRIER payload must be empty");
            return;
        // Throws where the catalog check's default returns. A batch therefore cannot hold another
        // TRANSACTION_BATCH, nor frontier, binding, membership or dynamic group entries as
        // children.
        default:
            throw InvalidInputException("unsupported typed mutation payload type");
    }
}

// Applies the entry for real and undoes it, so errors that only execution shows, such as a
// violated constraint, come out before the proposal. Returning normally means the apply succeeded
// and was rolled back.
void MurreDryRunTypedMutation(Connection& connection, const MurreReplicatedEntry& entry) {
    auto type = static_cast<Type>(entry.payload_type);
    // These run ahead of BEGIN, so what they create outlives the ROLLBACK and is there for the
    // dispatcher to use.
    if (type == Type::SQL_GROUP_MAP_RECORD || type == Type::DYNAMIC_GROUP_REGISTER ||
        type == Type::DYNAMIC_GROUP_RESIDENCY || type == Type::CATALOG_SCOPE_BINDING) {
        MurreEnsureReplicatedApplySchema(connection);
    } else if (type == Type::TOPIC_FRONTIER) {
        MurreEnsureReplicatedInternalTables(connection);
    }
    // Outside the try on purpose: if BEGIN fails, for instance because the caller already has a
    // transaction open, the handler must not roll back work that is not its own.
    MurreExecuteReplicatedApplySql(connection, "BEGIN TRANSACTION");
    try {
        // The zero takes the place of a log index, as the entry has none before it is proposed.
        MurreApplyTypedMutation(connection, entry, 0);
        MurreExecuteReplicatedApplySql(connection, "ROLLBACK");
    } catch (...) {
        PreProposalRollbackQuietly(connection);
        // A bare throw keeps the exception's dynamic type, so a MurreDeterministicApplyException
        // reaches the caller with its outcome fields intact.
        throw;
    }
}

// A lone REPLACE_ROWS entry gets the full dry run. Types other than that and TRANSACTION_BATCH
// return at once, so the function can be called for any entry.
void MurreValidateReplaceRowsCASPreProposal(Connection& connection, const MurreReplicatedEntry& entry) {
    if (entry.payload_type == static_cast<uint32_t>(Type::REPLACE_ROWS)) {
        MurreDryRunTypedMutation(connection, entry);
    } else if (entry.payload_type == static_cast<uint32_t>(Type::TRANSACTION_BATCH)) {
        MurreReplicatedEntryContainsReplaceRowsCAS(entry);
    }
}

void MurreRecordRejectedReplicatedEntry(Connection& connection, const MurreReplicatedEntry& entry,
                                        const std::string& reason) {
    MurreEnsureReplicatedInternalTables(connection);
    // The new row and the pruning share one transaction: a failure in either leaves the cache as
    // it was.
    MurreExecuteReplicatedApplySql(connection, "BEGIN TRANSACTION");
    try {
        MurreStoreReplicatedRequestOutcome(connection, entry, 0, 0, "precondition_failed", reason);
        // Node-local rows: the oldest beyond the retention count go first.
        auto retention = MurreReplicatedApplyRetentionEntries(connection);
        // The subquery lists this group's refusals newest first and skips as many as may stay.
        // With a retention of 3 and rowids 1 to 5 the order is 5, 4, 3, 2, 1, the offset passes
        // over 5, 4 and 3, and rows 2 and 1 are deleted. The filter on index and outcome code
        // keeps the results of applied entries out of it.
        auto pruned = connection.Query(
            "DELETE FROM murre_internal.result_cache WHERE rowid IN (SELECT rowid FROM murre_internal.result_cache "
            "WHERE group_id = " +
            MurreSqlQuoteLiteral(entry.group_id) +
            " AND applied_index = 0 AND outcome_code = 'precondition_failed' ORDER BY rowid DESC OFFSET " +
            std::to_string(retention) + ")");
        // Query reports errors in its result instead of throwing. They are raised here so that
        // control goes to the rollback and does not run on to COMMIT.
        if (!pruned || pruned->HasError()) {
            throw InvalidInputException("typed mutation apply failed: %s",
                                        pruned ? pruned->GetError() : std::string("no result"));
        }
        MurreExecuteReplicatedApplySql(connection, "COMMIT");
    } catch (...) {
        PreProposalRollbackQuietly(connection);
        throw;
    }
}

}  // namespace duckdb
