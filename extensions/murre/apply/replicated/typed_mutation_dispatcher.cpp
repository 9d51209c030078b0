/*
 * Applies one decoded replicated entry to the database behind the caller's connection. An entry
 * first passes the scope-binding check, then a switch on its payload type decodes the payload,
 * derives the physical schema name and runs a statement or hands the rows or control record to its
 * applier. Payload errors caught on the way become MurreDeterministicApplyException, whose record
 * tells schema payloads from row payloads. A transaction batch sends each child through the same
 * entry point with one shared undo list. The append checks can also be run without the insert, for
 * callers that do the insert themselves.
 */
#include "extensions/murre/apply/replicated/typed_mutation_dispatcher.hpp"

#include "duckdb.hpp"
#include "duckdb/catalog/catalog_entry/table_catalog_entry.hpp"
#include "extensions/murre/apply/dml/sql_group_map.hpp"
#include "extensions/murre/apply/replicated/apply_sql_helpers.hpp"
#include "extensions/murre/apply/replicated/catalog_scope.hpp"
#include "extensions/murre/apply/replicated/dynamic_group_apply.hpp"
#include "extensions/murre/apply/replicated/membership_intent.hpp"
#include "extensions/murre/apply/replicated/replicated_apply_outcome.hpp"
#include "extensions/murre/apply/replicated/replicated_apply_schema.hpp"
#include "extensions/murre/apply/replicated/row_apply.hpp"
#include "extensions/murre/apply/replicated/topic_frontier_apply.hpp"
#include "extensions/murre/apply/replicated/transaction_batch_children.hpp"
#include "extensions/murre/wire/murre_typed_payloads.hpp"
#include "extensions/murre/wire/murre_write_messages.hpp"

namespace duckdb {
namespace {

using Type = MurreReplicatedPayloadType;

// These fill the second field of the record that Decoded throws: an undecodable CREATE_TABLE gives
// a record starting {1, 2, 0, 0}, an undecodable APPEND_CHUNK one starting {1, 3, 0, 0}.
constexpr uint8_t kSchemaKind = 2;
constexpr uint8_t kRowKind = 3;

// A payload that does not decode, or names what the identifier rule refuses, is refused alike by
// every replica (record error type 0).
template <class F>
auto Decoded(uint8_t kind, F&& decode) -> decltype(decode()) {
    // Only InvalidInputException is translated. Any other exception type leaves unchanged and is
    // not turned into a verdict on the entry, so keep statements that can fail locally out of the
    // callable.
    try {
        return decode();
    } catch (const MurreDeterministicApplyException&) {
        // Caught first so that a refusal raised deeper down keeps its own record and message.
        throw;
    } catch (const InvalidInputException& e) {
        throw MurreDeterministicApplyException({1, kind, 0, 0, kMurreRefusalEngine}, ErrorData(e).RawMessage());
    }
}

// A control payload that does not decode is refused alike on every replica; the log goes on.
template <class F>
void ControlStep(F&& step) {
    try {
        step();
    } catch (const MurreDeterministicApplyException&) {
        throw;
    } catch (const InvalidInputException& e) {
        // The wording of the message decides the outcome: text containing "failed: " is rethrown
        // as it came, all other text becomes a refusal. Changing such a message inside a control
        // step therefore changes how its entry ends.
        auto message = ErrorData(e).RawMessage();
        // Failed SQL is this replica's own trouble, never a verdict on the entry.
        if (message.find("failed: ") != std::string::npos) throw;
        throw MurreDeterministicApplyException({1, 1, 1, 0, 0}, message);
    }
}

// The catalog and tenant ids go into the name together with the logical schema. A name the rule
// refuses is reported under the kind of payload that carried it.
std::string Physical(const MurreReplicatedEntry& entry, const std::string& logical, uint8_t kind) {
    return Decoded(
        kind, [&] { return MurreReplicatedPhysicalSchemaNameForScope(entry.catalog_id, entry.tenant_id, logical); });
}

void Execute(Connection& connection, const std::string& sql) {
    MurreExecuteTypedMutationStatement(connection, sql);
}

std::string Id(const std::string& name) {
    return MurreSqlOptionalQuote(name);
}

// Returns the text to splice into the DEFAULT clause. The check runs before the ALTER statement is
// executed, so a refused default leaves the table as it was.
std::string CheckedDefault(Connection& connection, const std::string& text, const LogicalType& type) {
    return MurreCheckReplicatedDefaultSql(connection, text, type);
}

// The column's type as this replica holds it; INVALID without such a column, whose statement
// then fails as the engine reports it.
LogicalType ColumnType(Connection& connection, const std::string& schema, const std::string& table,
                       const std::string& column) {
    LogicalType type;
    auto& context = *connection.context;
    // Joins the transaction already open on the connection, so a column added by an earlier child
    // of the same batch is visible here.
    context.RunFunctionInTransaction([&] {
        auto entry = Catalog::GetEntry<TableCatalogEntry>(context, MurreCurrentApplyCatalog(connection), schema, table,
                                                          OnEntryNotFound::RETURN_NULL);
        // The existence test comes first because GetColumn throws for an unknown name; a missing
        // table or column leaves the type INVALID.
        if (entry && entry->ColumnExists(column)) type = entry->GetColumn(column).Type();
    });
    return type;
}

// Decoding, name checks and building the statement all come before the first execution, so a
// payload refused there has neither created a schema nor dropped the old table.
void CreateTable(Connection& connection, const MurreReplicatedEntry& entry, bool replace) {
    auto payload = Decoded(kSchemaKind, [&] { return MurreDecodeCreateTablePayload(entry.payload); });
    auto schema = Physical(entry, payload.schema, kSchemaKind);
    Decoded(kSchemaKind, [&] {
        MurreValidateTypedMutationIdentifier(payload.table);
        for (auto& column : payload.column_names) MurreValidateTypedMutationIdentifier(column);
        return 0;
    });
    // The statement builder reads the schema from the payload, so the logical name must be
    // replaced by the physical one before the build.
    payload.schema = schema;
    auto create = MurreBuildCreateTableStatement(connection, payload);
    Execute(connection, "CREATE SCHEMA IF NOT EXISTS " + Id(schema));
    // The drop has to come between the schema and the create: the schema must exist for the
    // qualified name, and the old table must be gone before its successor is made.
    if (replace) Execute(connection, "DROP TABLE IF EXISTS " + Id(schema) + "." + Id(payload.table));
    Execute(connection, create);
}

std::unique_ptr<AppendRequestMessage> Rows(const std::string& payload) {
    return Decoded(kRowKind, [&] { return MurreDecodeAppendChunkPayload(payload); });
}

// The payload is the id of the group being bound, which may differ from the group applying the
// entry. With group_id "g1" and payload "g2", the row records g2 and no schema is created here.
void ApplyBindingEntry(Connection& connection, const MurreReplicatedEntry& entry, uint64_t log_index) {
    // A true result skips the insert, so first_applied_index keeps the index of the entry that
    // wrote the row.
    if (!MurreValidateCatalogScopeBindingPreProposal(connection, entry)) {
        auto inserted = connection.Query(
            "INSERT INTO murre_internal.catalog_scope_bindings(catalog_id, tenant_id, catalog_group, group_id, "
            "first_applied_index) VALUES ($1, $2, $3, $4, $5)",
            entry.catalog_id, entry.tenant_id, entry.catalog_group, entry.payload, Value::UBIGINT(log_index));
        // Query reports an error in its result instead of throwing, so without this test a failed
        // insert would pass as applied.
        if (!inserted || inserted->HasError()) {
            throw InvalidInputException("catalog scope binding insert failed: %s",
                                        inserted ? inserted->GetError() : std::string("no result"));
        }
    }
    // Runs even when the insert was skipped; IF NOT EXISTS makes the repetition harmless.
    if (entry.group_id == entry.payload) {
        Execute(connection, "CREATE SCHEMA IF NOT EXISTS " + Id(MurreReplicatedPhysicalSchemaNameForScope(
                                                                 entry.catalog_id, entry.tenant_id, "main")));
    }
}

// Entries without a catalog group, or whose catalog id is not a canonical UUID, pass with no
// lookup; an id beginning with "__ducklake_metadata_" is one such case. For the rest, a mismatch
// is refused with the reason the lookup filled in.
void RequireBoundScope(Connection& connection, const MurreReplicatedEntry& entry) {
    if (!entry.catalog_group.empty() && MurreIsCanonicalCatalogUuid(entry.catalog_id)) {
        std::string reason;
        if (!MurreCatalogScopeBindingMatches(connection, entry.group_id, entry.catalog_id, entry.tenant_id,
                                             entry.catalog_group, reason)) {
            throw MurreDeterministicApplyException({1, 1, 1, 0, 0}, reason);
        }
    }
}

// Shared by the APPEND_CHUNK case and MurreCheckTypedMutationAppend, so both raise the same
// refusal for the same payload. A new append check belongs here, or the two paths will diverge.
MurreCheckedAppend CheckedAppend(const MurreReplicatedEntry& entry) {
    MurreCheckedAppend append;
    append.request = Rows(entry.payload);
    append.schema = Physical(entry, append.request->schema_name, kRowKind);
    Decoded(kRowKind, [&] {
        MurreValidateTypedMutationIdentifier(append.request->table_name);
        return 0;
    });
    append.ducklake_metadata_catalog = MurreIsDuckLakeMetadataCatalog(entry.catalog_id);
    return append;
}

}  // namespace

bool MurreIsDuckLakeMetadataCatalog(const std::string& catalog_id) {
    // rfind with position 0 can match only at the start, so this is a prefix test. The bare prefix
    // counts as a match, and a shorter id does not.
    return catalog_id.rfind("__ducklake_metadata_", 0) == 0;
}

// Inserts nothing; the decoded rows pass to the caller, who owns them through the returned
// request. Children of a decoded batch share the outer entry's group, catalog and tenant, so one
// binding check can serve them all.
MurreCheckedAppend MurreCheckTypedMutationAppend(Connection& connection, const MurreReplicatedEntry& entry,
                                                 bool scope_checked) {
    if (!scope_checked) RequireBoundScope(connection, entry);
    return CheckedAppend(entry);
}

void MurreApplyTypedMutation(Connection& connection, const MurreReplicatedEntry& entry, uint64_t log_index,
                             MurreReplicatedUndoList* undo) {
    auto type = static_cast<Type>(entry.payload_type);
    // The identity check comes before the binding check, so a frontier entry that fails both
    // reports the identity.
    if (entry.payload_type == static_cast<uint32_t>(Type::TOPIC_FRONTIER)) MurreRequireTopicFrontierIdentity(entry);
    // A binding entry is exempt because it is what records the binding; requiring one beforehand
    // would keep the first from ever being applied.
    if (type != Type::CATALOG_SCOPE_BINDING) RequireBoundScope(connection, entry);
    // Tests the raw number before the switch. These values raise a plain InvalidInputException,
    // not a deterministic refusal, and only after the scope check has passed.
    if (entry.payload_type == 0 || entry.payload_type == 17 || entry.payload_type > 23) {
        throw InvalidInputException("unsupported typed mutation payload type");
    }
    switch (type) {
        case Type::CREATE_SCHEMA: {
            auto payload = Decoded(kSchemaKind, [&] { return MurreDecodeCreateSchemaPayload(entry.payload); });
            Execute(connection, "CREATE SCHEMA IF NOT EXISTS " + Id(Physical(entry, payload.schema, kSchemaKind)));
            return;
        }
        case Type::CREATE_TABLE:
            return CreateTable(connection, entry, false);
        case Type::CREATE_OR_REPLACE_TABLE:
            return CreateTable(connection, entry, true);
        case Type::APPEND_CHUNK: {
            auto append = CheckedAppend(entry);
            MurreApplyAppendChunk(connection, *append.request, append.schema, append.ducklake_metadata_catalog);
            return;
        }
        case Type::DROP_TABLE: {
            auto payload = Decoded(kSchemaKind, [&] { return MurreDecodeDropTablePayload(entry.payload); });
            // There is no IF EXISTS, so a missing table makes the statement fail instead of
            // passing silently.
            Execute(connection,
                    "DROP TABLE " + Id(Physical(entry, payload.schema, kSchemaKind)) + "." + Id(payload.table));
            return;
        }
        case Type::DROP_SCHEMA: {
            auto payload = Decoded(kSchemaKind, [&] { return MurreDecodeDropSchemaPayload(entry.payload); });
            // Without the cascade flag, a schema that still holds tables makes the statement fail.
            Execute(connection, "DROP SCHEMA " + Id(Physical(entry, payload.schema, kSchemaKind)) +
                                    (payload.cascade ? " CASCADE" : ""));
            return;
        }
        // Swaps the rows and keeps the table: its definition stays, all rows are deleted and the
        // new chunk is appended. Both steps share the caller's transaction, so a failed append can
        // be rolled back together with the delete.
        case Type::REPLACE_TABLE: {
            auto request = Rows(entry.payload);
            auto schema = Physical(entry, request->schema_name, kRowKind);
            auto target = Decoded(kRowKind, [&] {
                MurreValidateTypedMutationIdentifier(request->table_name);
                return MurreQualifiedTableNameInCurrentCatalog(connection, schema, request->table_name);
            });
            // Through the statement executor, so a table a committed DROP removed is refused alike.
            Execute(connection, "DELETE FROM " + target);
            // A missing or empty chunk is valid and leaves the table empty.
            if (request->append_chunk && request->append_chunk->chunk.size() > 0) {
                MurreApplyAppendChunk(connection, *request, schema, false);
            }
            return;
        }
        case Type::ADD_COLUMN: {
            auto payload = Decoded(kSchemaKind, [&] { return MurreDecodeAddColumnPayload(entry.payload); });
            auto schema = Physical(entry, payload.schema, kSchemaKind);
            // With the flag set and a default of 0, the text becomes ALTER TABLE s.t ADD COLUMN IF
            // NOT EXISTS c INTEGER DEFAULT(0).
            auto sql = "ALTER TABLE " + Id(schema) + "." + Id(payload.table) + " ADD COLUMN " +
                       (payload.if_column_not_exists ? "IF NOT EXISTS " : "") + Id(payload.column_name) + " " +
                       payload.column_type.ToString();
            // Empty text means no DEFAULT clause at all. The parentheses keep a default that is an
            // expression in one piece.
            if (!payload.default_sql.empty())
                sql += " DEFAULT(" + CheckedDefault(connection, payload.default_sql, payload.column_type) + ")";
            Execute(connection, sql);
            return;
        }
        case Type::REMOVE_COLUMN: {
            auto payload = Decoded(kSchemaKind, [&] { return MurreDecodeRemoveColumnPayload(entry.payload); });
            auto schema = Physical(entry, payload.schema, kSchemaKind);
            // IF EXISTS covers the column only; a missing table still fails.
            Execute(connection, "ALTER TABLE " + Id(schema) + "." + Id(payload.table) + " DROP COLUMN " +
                                    (payload.if_column_exists ? "IF EXISTS " : "") + Id(payload.column_name));
            return;
        }
        case Type::RENAME_COLUMN: {
            auto payload = Decoded(kSchemaKind, [&] { return MurreDecodeRenameColumnPayload(entry.payload); });
            auto schema = Physical(entry, payload.schema, kSchemaKind);
            Execute(connection, "ALTER TABLE " + Id(schema) + "." + Id(payload.table) + " RENAME COLUMN " +
                                    Id(payload.old_column_name) + " TO " + Id(payload.new_column_name));
            return;
        }
        case Type::RENAME_TABLE: {
            auto payload = Decoded(kSchemaKind, [&] { return MurreDecodeRenameTablePayload(entry.payload); });
            auto schema = Physical(entry, payload.schema, kSchemaKind);
            // The new name is given without a schema, so the table stays in the schema it is in.
            Execute(connection, "ALTER TABLE " + Id(schema) + "." + Id(payload.old_table_name) + " RENAME TO " +
                                    Id(payload.new_table_name));
            return;
        }
        case Type::DELETE_ROWS: {
            auto request = Rows(entry.payload);
            auto schema = Physical(entry, request->schema_name, kRowKind);
            Decoded(kRowKind, [&] {
                MurreValidateTypedMutationIdentifier(request->table_name);
                return 0;
            });
            MurreApplyDeleteRows(connection, *request, entry, schema);
            return;
        }
        case Type::REPLACE_ROWS: {
            // Each half is itself an encoded append payload, so both go through the same row
            // decoder.
            auto halves = Decoded(kRowKind, [&] { return MurreDecodeReplaceRowsPayload(entry.payload); });
            auto old_rows = Rows(halves.old_rows_payload);
            auto new_rows = Rows(halves.new_rows_payload);
            // Once the targets are known to be equal, the schema and table name of the old half
            // stand for both, which is why only they are resolved and validated below.
            if (old_rows->schema_name != new_rows->schema_name || old_rows->table_name != new_rows->table_name) {
                throw InvalidInputException("ReplaceRows old/new payload targets do not match");
            }
            // Compares the column types in order, so both halves must have the same number of
            // columns too.
            if (old_rows->append_chunk->chunk.GetTypes() != new_rows->append_chunk->chunk.GetTypes()) {
                throw InvalidInputException("ReplaceRows old/new payload schemas do not match");
            }
            auto schema = Physical(entry, old_rows->schema_name, kRowKind);
            Decoded(kRowKind, [&] {
                MurreValidateTypedMutationIdentifier(old_rows->table_name);
                return 0;
            });
            MurreApplyReplaceRows(connection, *old_rows, *new_rows, entry, schema);
            return;
        }
        // Changes nothing in the database.
        case Type::READ_BARRIER:
            if (!entry.payload.empty()) throw InvalidInputException("READ_BARRIER payload must be empty");
            return;
        case Type::TRANSACTION_BATCH: {
            // All children are decoded and checked before the first is applied, so a malformed
            // child stops the batch before it changes anything.
            auto children = MurreDecodeTransactionBatchChildren(entry);
            MurreReplicatedUndoList local;
            // Without a list from the caller, the undo statements go into a local one that is
            // dropped on return.
            auto& list = undo ? *undo : local;
            for (auto& child : children) {
                // Must run before the child is applied, while the catalog still shows the state
                // that child will find, earlier children included.
                MurreCollectCreateUndoStatements(connection, child, list);
                // Every child gets the outer entry's log index. If a later child throws, the
                // changes of earlier ones remain in the open transaction until the caller rolls
                // back.
                MurreApplyTypedMutation(connection, child, log_index, &list);
            }
            return;
        }
        case Type::SET_DEFAULT: {
            auto payload = Decoded(kSchemaKind, [&] { return MurreDecodeSetDefaultPayload(entry.payload); });
            auto schema = Physical(entry, payload.schema, kSchemaKind);
            auto sql = "ALTER TABLE " + Id(schema) + "." + Id(payload.table) + " ALTER COLUMN " +
                       Id(payload.column_name) + " ";
            // The flag decides, not the text: has_default false removes the default. The column
            // type is looked up only when there is a default to check against it.
            sql += payload.has_default
                       ? "SET DEFAULT(" +
                             CheckedDefault(connection, payload.default_sql,
                                            ColumnType(connection, schema, payload.table, payload.column_name)) +
                             ")"
                       : std::string("DROP DEFAULT");
            Execute(connection, sql);
            return;
        }
        case Type::CATALOG_SCOPE_BINDING:
            // Runs outside ControlStep, so a failed insert reaches the caller as the
            // InvalidInputException thrown there.
            return ApplyBindingEntry(connection, entry, log_index);
        case Type::SQL_GROUP_MAP_RECORD:
            return ControlStep([&] { MurreApplySqlGroupMapRecord(connection, entry, log_index); });
        case Type::DYNAMIC_GROUP_REGISTER:
            return ControlStep([&] { MurreApplyDynamicGroupRegister(connection, entry, log_index); });
        case Type::CLUSTER_MEMBERSHIP_INTENT:
            return ControlStep([&] { MurreApplyDurableMembershipIntent(connection, entry.group_id, entry.payload); });
        case Type::DYNAMIC_GROUP_RESIDENCY:
            return ControlStep([&] { MurreApplyDynamicGroupResidency(connection, entry); });
        case Type::TOPIC_FRONTIER: {
            // Its refusals are raised as deterministic already; a failed statement is this
            // replica's own trouble and propagates as it is.
            auto frontier = Decoded(1, [&] { return MurreDecodeTopicFrontierPayload(entry.payload); });
            MurreApplyTopicFrontier(connection, entry.group_id, entry.catalog_id, entry.tenant_id, entry.catalog_group,
                                    frontier);
            return;
        }
        // Catches numbers that pass the range test above but have no case here.
        default:
            throw InvalidInputException("unsupported typed mutation payload type");
    }
}

}  // namespace duckdb
