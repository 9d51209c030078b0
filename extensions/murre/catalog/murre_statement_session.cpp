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
    : context(context), catalog(catalog), session(catalog.TakeStatementSession(context)) {
    if (session) {
        try {
            Query("BEGIN TRANSACTION");
            return;
        } catch (std::exception&) {
            // A kept session the server has since forgotten, or whose connection broke: BEGIN
            // changed nothing, so a new session begins again.
            if (context.interrupted) throw;
        }
    }
    session = catalog.OpenPrivateSession(context);
    Query("BEGIN TRANSACTION");
}

template <class F>
auto MurreStatementSession::Send(F&& request, bool commit) -> decltype(request()) {
    try {
        return request();
    } catch (std::exception& e) {
        ErrorData error(e);
        // A server that has ended the session rolled its transaction back and ran nothing more.
        if (StringUtil::Contains(error.RawMessage(), "Invalid connection id")) {
            throw IOException(error.RawMessage() +
                              "; the server had ended the statement's session, which rolls back what it wrote: it "
                              "did not apply");
        }
        if (!MurreRequestGotNoAnswer(error.RawMessage())) throw;
        // Before its COMMIT the server transaction is rolled back, when this session goes or the
        // server does; a COMMIT whose answer was lost may have gone through.
        throw IOException(
            MurreWriteOutcomeText(error.RawMessage(), commit && MurreRequestMayHaveRun(error.RawMessage())));
    }
}

std::string MurreStatementSession::Query(const std::string& sql, bool commit) {
    return Send([&] { return QueryOnce(sql); }, commit);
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

void MurreStatementSession::Commit(const std::string& last) {
    try {
        Query(last.empty() ? "COMMIT" : last + "; COMMIT", true);
    } catch (std::exception& e) {
        // A server that keeps no transaction for a session applied each write as it came.
        if (!StringUtil::Contains(ErrorData(e).RawMessage(), "no transaction is active")) throw;
    }
    // Committed, the session holds nothing of this statement: the next one may begin on it.
    catalog.KeepStatementSession(context, std::move(session));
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

// Each physical column of the target equal to the staged one, NULLs matching NULLs. A column
// whose staged values hold no NULL compares with "=", which means the same there and lets the
// server narrow its scan of the target to the staged values instead of joining every row.
std::string RowsMatch(TableCatalogEntry& table, const vector<bool>& staged_nulls) {
    std::string sql;
    idx_t i = 0;
    for (auto& column : table.GetColumns().Physical()) {
        auto target = "t." + Quoted(column.Name());
        auto staged = "s." + Quoted("o" + std::to_string(i));
        // Text equal under the column's collation ('a' and 'A' under NOCASE) is another row: the
        // bytes decide.
        if (column.Type().id() == LogicalTypeId::VARCHAR && !StringType::GetCollation(column.Type()).empty()) {
            target = "encode(" + target + ")";
            staged = "encode(" + staged + ")";
        }
        sql += (i ? " AND " : "") + target + (staged_nulls[i] ? " IS NOT DISTINCT FROM " : " = ") + staged;
        ++i;
    }
    return sql;
}

// Marks the columns of `rows` that hold a NULL.
void NoteNulls(DataChunk& rows, vector<bool>& nulls) {
    for (idx_t c = 0; c < nulls.size(); ++c) {
        if (nulls[c]) continue;
        UnifiedVectorFormat format;
        rows.data[c].ToUnifiedFormat(rows.size(), format);
        if (format.validity.AllValid()) continue;
        for (idx_t r = 0; r < rows.size() && !nulls[c]; ++r)
            nulls[c] = !format.validity.RowIsValid(format.sel->get_index(r));
    }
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
    vector<bool> nulls(rows.ColumnCount(), false);
    for (auto& chunk : rows.Chunks()) {
        NoteNulls(chunk, nulls);
        session.Append(table.schema.name, stage, chunk);
    }
    auto deleted = Count(session.Query("DELETE FROM " + PhysicalName(table, table.name) + " AS t USING " +
                                       PhysicalName(table, stage) + " AS s WHERE " + RowsMatch(table, nulls)));
    session.Commit("DROP TABLE " + PhysicalName(table, stage));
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
    vector<bool> nulls(old_rows.ColumnCount(), false);
    while (old_rows.Scan(old_scan, old_chunk)) {
        NoteNulls(old_chunk, nulls);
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
    // Equal old rows updated alike appear once: each target row then matches one staged row. A
    // lone row needs no such pass.
    auto staged = PhysicalName(table, stage);
    auto source = old_rows.Count() == 1 ? staged : "(SELECT DISTINCT * FROM " + staged + ")";
    auto changed = Count(session.Query("UPDATE " + PhysicalName(table, table.name) + " AS t SET " + set + " FROM " +
                                       source + " AS s WHERE " + RowsMatch(table, nulls)));
    session.Commit("DROP TABLE " + PhysicalName(table, stage));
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
