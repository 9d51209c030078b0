#pragma once
// One client statement's writes on a server without Raft: a session of its own whose server
// transaction begins before the first write and commits after the last. Dropping the session
// before the commit (a failed statement) rolls that transaction back.
#include <memory>
#include <string>

#include "duckdb/catalog/catalog_entry/table_catalog_entry.hpp"
#include "duckdb/common/types/column/column_data_collection.hpp"
#include "duckdb/main/client_context.hpp"

namespace duckdb {

class MurreCatalog;
class MurreClientConnection;

// What one APPEND's chunk may take.
idx_t MurreAppendChunkBudget();

class MurreStatementSession {
   public:
    // Opens the session and begins its transaction.
    MurreStatementSession(ClientContext& context, MurreCatalog& catalog);

    // Runs `sql` inside the transaction; the first value of its result, or "" when it has none.
    // `commit`: the text ends the transaction.
    std::string Query(const std::string& sql, bool commit = false);
    // Appends a flat copy of rows whose serialized size is `bytes`, in pieces when it is larger
    // than one request.
    void Append(const std::string& schema, const std::string& table, unique_ptr<DataChunk> copy, idx_t bytes);
    void Append(const std::string& schema, const std::string& table, DataChunk& rows);
    // Runs `last`, when given, and commits in the same request.
    void Commit(const std::string& last = "");

   private:
    // Runs one request of the statement; a lost connection says whether the statement applied.
    template <class F>
    auto Send(F&& request, bool commit) -> decltype(request());
    std::string QueryOnce(const std::string& sql);

    ClientContext& context;
    MurreCatalog& catalog;
    std::shared_ptr<MurreClientConnection> session;
};

// Refuses a write on a server without Raft inside an explicit transaction: it would apply at
// once, and ROLLBACK could not undo it.
void MurreRefusePlainWriteInTransaction(ClientContext& context);

// DELETE and UPDATE on a server without Raft. The rows the client matched travel to a staging
// table inside one server transaction, and the server changes the rows equal to them. Each
// returns the server's count of changed rows.
idx_t MurrePlainDeleteRows(ClientContext& context, TableCatalogEntry& table, ColumnDataCollection& rows);
idx_t MurrePlainUpdateRows(ClientContext& context, TableCatalogEntry& table, ColumnDataCollection& old_rows,
                           ColumnDataCollection& new_rows, const vector<PhysicalIndex>& updated);
idx_t MurrePlainDeleteAll(ClientContext& context, TableCatalogEntry& table);

}  // namespace duckdb
