#pragma once
// Statements of the typed-mutation apply: the executor that aims each statement at the
// connection's current catalog and sorts its failures, the CREATE TABLE text of a decoded
// payload with its checked SQL fragments, and the undo list of a multi-entry apply.
#include <string>
#include <vector>

#include "duckdb/parser/column_list.hpp"
#include "extensions/murre/wire/murre_replicated_entry.hpp"
#include "extensions/murre/wire/murre_typed_payloads.hpp"

namespace duckdb {

class Connection;

// Runs one statement against the current catalog. A missing or already existing catalog entry,
// and every other refusal the engine types, are raised as MurreDeterministicApplyException
// (kind 2); whether that refusal is stored is decided by its record.
void MurreExecuteTypedMutationStatement(Connection& connection, const std::string& statement);

// A default must be one expression, a table constraint one constraint: no subquery, only the
// engine's replica-stable functions and no value of a time-zone type, checked as written and as
// the engine binds it (for a column of `type`, INVALID when not known; a CHECK against `columns`)
// under a remote session's confinement. Returns the engine's rendering.
std::string MurreCheckReplicatedDefaultSql(Connection& connection, const std::string& text, const LogicalType& type);
std::string MurreCheckReplicatedConstraintSql(Connection& connection, const std::string& text,
                                              const ColumnList& columns);
// The payload's columns, for binding its constraints.
ColumnList MurrePayloadColumns(const MurreCreateTablePayload& payload);

// The record's schema is already the physical one. Fragments are checked and re-rendered.
std::string MurreBuildCreateTableStatement(Connection& connection, const MurreCreateTablePayload& payload);

// The leader's bound on the value a replicated DEFAULT produces: each node writes it into every
// row of the table, whatever the size of the statement that asked for it.
constexpr const char* kMurreReplicatedDefaultLimitSetting = "murre_replicated_default_limit";

// The DEFAULT and CHECK expressions of a CREATE_TABLE, ADD_COLUMN or SET_DEFAULT payload, checked
// as its apply checks them (a SET_DEFAULT's column type is not known before its table is), and
// each DEFAULT's value held to murre_replicated_default_limit before it is proposed.
void MurreCheckTypedMutationExpressions(Connection& connection, uint32_t payload_type, const std::string& payload);

// What a failed multi-entry apply must not leave behind: a schema (no table) or a table it created.
struct MurreReplicatedUndoStatement {
    std::string sql;
    std::string catalog;
    std::string schema;
    std::string table;
};
using MurreReplicatedUndoList = std::vector<MurreReplicatedUndoStatement>;

// Appends the undo of a CREATE_TABLE or CREATE_SCHEMA entry whose object does not exist yet.
void MurreCollectCreateUndoStatements(Connection& connection, const MurreReplicatedEntry& entry,
                                      MurreReplicatedUndoList& undo);
// After the rollback: the engine's DDL is transactional, so every collected object must be gone
// from the catalog that collected it. Nothing is dropped; a leftover is refused.
void MurreRunReplicatedUndoStatements(Connection& connection, MurreReplicatedUndoList& undo);

}  // namespace duckdb
