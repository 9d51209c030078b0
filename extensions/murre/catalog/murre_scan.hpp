#pragma once
// murre_query: a SQL text run on a Murre server, its rows read on as many threads as the
// result needs.
#include "duckdb/function/table_function.hpp"
#include "extensions/murre/client/murre_connection.hpp"
#include "extensions/murre/wire/murre_session_messages.hpp"

namespace duckdb {

class MurreTableCatalogEntry;

// The bind record of every remote scan: murre_query, murre_query_by_name and attached tables.
// A table's record names the table and its columns rather than a query.
struct MurreScanBindData : public TableFunctionData {
    std::string schema_name;
    std::string table_name;
    std::string catalog_id;
    std::string tenant_id;
    std::string catalog_group;
    std::string physical_catalog_id;
    std::string physical_schema_name;
    std::string raft_group_id;
    bool stale_read = false;
    vector<string> column_names;
    vector<LogicalType> column_types;
    MurreChunkList results;
    std::shared_ptr<MurreClientConnection> connection;
    optional_ptr<MurreTableCatalogEntry> table_entry;
    bool needs_more_fetch = false;
    hugeint_t result_uuid = 0;
    std::string query_text;
    // The SQL a bind-time PREPARE ran: a copy runs it again, since the rows stay with the original.
    std::string source_sql;
    // Conditions of a table read that the server applies, each a complete SQL expression.
    vector<string> pushed_filters;

    unique_ptr<FunctionData> Copy() const override;
    bool Equals(const FunctionData& other) const override;
};

// "SELECT #i, ... FROM [catalog.]schema.table [WHERE ...]" for the requested columns of a table's
// record and the conditions pushed into it.
std::string MurreTableReadSql(const MurreScanBindData& bind, const vector<ColumnIndex>& columns);

struct MurreScanFunction {
    static TableFunction GetFunction();
    // murre_query_by_name(catalog, sql): through an attached catalog's session and identity.
    static TableFunction GetByNameFunction();
};

bool MurreIsRetryablePrepareError(const std::string& message);

}  // namespace duckdb
