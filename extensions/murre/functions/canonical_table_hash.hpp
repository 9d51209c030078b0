#pragma once
// murre_canonical_table_hash(schema, table): a SHA-256 of one table's columns and rows that does
// not depend on row order, from the caller's default database or the one physical catalog of
// the multi-group runtime that holds the table.
#include <string>

#include "duckdb/main/database.hpp"

namespace duckdb::murre {

// 64 lowercase hex characters; throws the hash's invalid-input errors.
std::string MurreCanonicalTableHash(DatabaseInstance& db, const std::string& default_catalog, const std::string& schema,
                                    const std::string& table);

void InstallCanonicalHashBodies();

}  // namespace duckdb::murre
