#include "extensions/murre/catalog/murre_statement_session.hpp"

#include "duckdb/common/exception.hpp"
#include "duckdb/common/types/uuid.hpp"
#include "extensions/murre/catalog/murre_catalog.hpp"
#include "extensions/murre/catalog/murre_delete.hpp"
#include "extensions/murre/catalog/murre_insert.hpp"
#include "extensions/murre/catalog/murre_schema_entry.hpp"
#include "extensions/murre/client/murre_client.hpp"
#include "extensions/murre/client/murre_connection.hpp"
#include "extensions/murre/wire/murre_chunk_pieces.hpp"
#include "extensions/murre/wire/murre_session_messages.hpp"
#include "extensions/murre/wire/murre_write_messages.hpp"

namespace duckdb {

idx_t MurreAppendChunkBudget() {
    return kMurreMaxMessageBytes - kMurreMessageFieldsReserve;
}

MurreStatementSession::MurreStatementSession(ClientContext& context, MurreCatalog& catalog)
    : context(context), catalog(catalog), session(catalog.OpenPrivateSession(context)) {
    Query("BEGIN TRANSACTION");
}

template <class F>
auto MurreStatementSession::Send(F&& request, bool commit) -> decltype(request()) {
    try {
        return request();
    } catch (std::exception& e) {
        ErrorData error(e);
        if (!MurreRequestGotNoAnswer(error.RawMessage())) throw;
        // Before its COMMIT the server transaction is rolled back, when this session goes or the
        // server does; a COMMIT whose answer was lost may have gone through.
        throw IOException(
            MurreWriteOutcomeText(error.RawMessage(), commit && MurreRequestMayHaveRun(error.RawMessage())));
    }
}

std::string MurreStatementSession::Query(const std::string& sql) {
    return Send([&] { return QueryOnce(sql); }, sql == "COMMIT");
}

std::string MurreStatementSession::QueryOnce(const std::string& sql) {
    auto wrapper = session->GetClient(context);
    auto reply = wrapper->GetClient().RequestExpecting<PrepareResponseMessage>(
        &context,
        make_uniq<PrepareRequestMessage>(session->ConnectionId(), sql, false, false, "", catalog.ReplicatedCatalogId(),
                                         catalog.ReplicatedTenantId(), catalog.CatalogDefaultGroup()));
    for (auto& chunk : reply->results) {
        if (chunk && chunk->chunk.size() > 0 && chunk->chunk.ColumnCount() > 0) {
            auto value = chunk->chunk.GetValue(0, 0);
            return value.IsNull() ? std::string() : value.ToString();
        }
    }
    return {};
}

void MurreStatementSession::Append(const std::string& schema, const std::string& table, unique_ptr<DataChunk> copy,
                                   idx_t bytes) {
    auto send = [&](unique_ptr<DataChunk> piece) {
        auto wrapper = session->GetClient(context);
        auto rows = make_uniq<DataChunkWrapper>();
        rows->chunk.Move(*piece);
        Send(
            [&] {
                wrapper->GetClient().RequestExpecting<SuccessResponse>(
                    &context, make_uniq<AppendRequestMessage>(
                                  session->ConnectionId(), schema, table, std::move(rows),
                                  catalog.NextAppendRequestId(schema, table), catalog.ReplicatedCatalogId(),
                                  catalog.ReplicatedTenantId(), "", catalog.CatalogDefaultGroup()));
            },
            false);
    };
    const auto budget = MurreAppendChunkBudget();
    if (bytes <= budget) return send(std::move(copy));
    vector<idx_t> sizes;
    for (auto& piece : MurreSplitChunkToFit(*copy, bytes, budget, sizes)) send(std::move(piece));
}

void MurreStatementSession::Append(const std::string& schema, const std::string& table, DataChunk& rows) {
    auto copy = MurreCopyDataChunk(rows);
    const auto bytes = MurreSerializedChunkBytes(*copy);
    Append(schema, table, std::move(copy), bytes);
}

void MurreStatementSession::Commit() {
    try {
        Query("COMMIT");
    } catch (std::exception& e) {
        // A server that keeps no transaction for a session applied each write as it came.
        if (!StringUtil::Contains(ErrorData(e).RawMessage(), "no transaction is active")) throw;
    }
}

void MurreRefusePlainWriteInTransaction(ClientContext& context) {
    if (context.transaction.IsAutoCommit()) return;
    throw InvalidInputException(
        "Murre writes on a server without Raft cannot be part of an explicit transaction; run them outside "
        "BEGIN ... COMMIT");
}

namespace {

std::string Quoted(const std::string& name) {
    return MurreIdentifier(name);
}

std::string PhysicalName(TableCatalogEntry& table, const std::string& name) {
    auto& murre = table.catalog.Cast<MurreCatalog>();
    return Quoted(murre.RemotePhysicalCatalogId()) + "." +
           Quoted(murre.PhysicalSchemaNameForLogical(table.schema.name)) + "." + Quoted(name);
}

// A table of the staged rows: `prefixes` name its column groups, each with the table's physical
// columns. Made and dropped inside the statement's transaction, so no one else ever sees it.
std::string CreateStage(TableCatalogEntry& table, const std::string& stage,
                        std::initializer_list<const char*> prefixes) {
    std::string sql = "CREATE TABLE " + PhysicalName(table, stage) + " (";
    bool first = true;
    for (auto* prefix : prefixes) {
        idx_t i = 0;
        for (auto& column : table.GetColumns().Physical()) {
            sql += (first ? "" : ", ") + Quoted(prefix + std::to_string(i++)) + " " + column.Type().ToString();
            first = false;
        }
    }
    return sql + ")";
}

// Each physical column of the target equal to the staged one, NULLs matching NULLs.
std::string RowsMatch(TableCatalogEntry& table) {
    std::string sql;
    idx_t i = 0;
    for (auto& column : table.GetColumns().Physical()) {
        sql += (i ? " AND " : "") + std::string("t.") + Quoted(column.Name()) + " IS NOT DISTINCT FROM s." +
               Quoted("o" + std::to_string(i));
        ++i;
    }
    return sql;
}

std::string StageName() {
    auto id = UUID::ToString(UUID::GenerateRandomUUID());
    id.erase(std::remove(id.begin(), id.end(), '-'), id.end());
    return "murre_stage_" + id;
}

idx_t Count(const std::string& text) {
    return text.empty() ? 0 : std::stoull(text);
}

}  // namespace

idx_t MurrePlainDeleteRows(ClientContext& context, TableCatalogEntry& table, ColumnDataCollection& rows) {
    MurreRefusePlainWriteInTransaction(context);
    MurreStatementSession session(context, table.catalog.Cast<MurreCatalog>());
    auto stage = StageName();
    session.Query(CreateStage(table, stage, {"o"}));
    for (auto& chunk : rows.Chunks()) session.Append(table.schema.name, stage, chunk);
    auto deleted = Count(session.Query("DELETE FROM " + PhysicalName(table, table.name) + " AS t USING " +
                                       PhysicalName(table, stage) + " AS s WHERE " + RowsMatch(table)));
    session.Query("DROP TABLE " + PhysicalName(table, stage));
    session.Commit();
    return deleted;
}

idx_t MurrePlainUpdateRows(ClientContext& context, TableCatalogEntry& table, ColumnDataCollection& old_rows,
                           ColumnDataCollection& new_rows, const vector<PhysicalIndex>& updated) {
    MurreRefusePlainWriteInTransaction(context);
    MurreStatementSession session(context, table.catalog.Cast<MurreCatalog>());
    auto stage = StageName();
    session.Query(CreateStage(table, stage, {"o", "n"}));
    ColumnDataScanState old_scan, new_scan;
    DataChunk old_chunk, new_chunk, both;
    old_rows.InitializeScan(old_scan);
    new_rows.InitializeScan(new_scan);
    old_rows.InitializeScanChunk(old_chunk);
    new_rows.InitializeScanChunk(new_chunk);
    auto types = old_rows.Types();
    for (auto& type : new_rows.Types()) types.push_back(type);
    both.InitializeEmpty(types);
    while (old_rows.Scan(old_scan, old_chunk)) {
        if (!new_rows.Scan(new_scan, new_chunk) || new_chunk.size() != old_chunk.size()) {
            throw InternalException("Murre UPDATE old/new row streams diverged");
        }
        const idx_t n = old_chunk.ColumnCount();
        for (idx_t i = 0; i < n; ++i) {
            both.data[i].Reference(old_chunk.data[i]);
            both.data[n + i].Reference(new_chunk.data[i]);
        }
        both.SetCardinality(old_chunk.size());
        session.Append(table.schema.name, stage, both);
    }
    auto& columns = table.GetColumns();
    std::string set;
    for (auto& index : updated) {
        set += (set.empty() ? "" : ", ") + Quoted(columns.GetColumn(index).Name()) + " = s." +
               Quoted("n" + std::to_string(index.index));
    }
    // Equal old rows updated alike appear once: each target row then matches one staged row.
    auto changed = Count(session.Query("UPDATE " + PhysicalName(table, table.name) + " AS t SET " + set +
                                       " FROM (SELECT DISTINCT * FROM " + PhysicalName(table, stage) + ") AS s WHERE " +
                                       RowsMatch(table)));
    session.Query("DROP TABLE " + PhysicalName(table, stage));
    session.Commit();
    return changed;
}

idx_t MurrePlainDeleteAll(ClientContext& context, TableCatalogEntry& table) {
    MurreRefusePlainWriteInTransaction(context);
    MurreStatementSession session(context, table.catalog.Cast<MurreCatalog>());
    auto deleted = Count(session.Query("DELETE FROM " + PhysicalName(table, table.name)));
    session.Commit();
    return deleted;
}

}  // namespace duckdb
