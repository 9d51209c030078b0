#pragma once
// Row changes of typed mutations on a group's apply connection, inside the caller's transaction:
// appends (with the DuckLake bootstrap duplicate check), exact-multiset deletes and
// compare-and-swap replaces of full rows. Refusals every replica reaches alike are
// MurreDeterministicApplyException; rollback is the caller's.
#include <string>

#include "extensions/murre/wire/murre_replicated_entry.hpp"

namespace duckdb {

class AppendRequestMessage;
class ColumnDataCollection;
class Connection;

void MurreApplyAppendChunk(Connection& connection, AppendRequestMessage& request, const std::string& physical_schema,
                           bool ducklake_metadata_catalog);
// Rows gathered from several payloads into S.T of the current catalog, as one insert; no DuckLake
// bootstrap check. Refusals and failures as MurreApplyAppendChunk raises them.
void MurreInsertAppendRows(Connection& connection, const std::string& physical_schema, const std::string& table,
                           ColumnDataCollection& rows);
void MurreApplyDeleteRows(Connection& connection, AppendRequestMessage& request, const MurreReplicatedEntry& entry,
                          const std::string& physical_schema);
void MurreApplyReplaceRows(Connection& connection, AppendRequestMessage& old_request, AppendRequestMessage& new_request,
                           const MurreReplicatedEntry& entry, const std::string& physical_schema);

}  // namespace duckdb
