#include "extensions/murre/functions/canonical_table_hash.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include "duckdb/common/error_data.hpp"
#include "duckdb/common/exception.hpp"
#include "duckdb/common/vector_operations/binary_executor.hpp"
#include "duckdb/main/client_data.hpp"
#include "duckdb/main/connection.hpp"
#include "duckdb/main/database_manager.hpp"
#include "duckdb/parser/keyword_helper.hpp"
#include "extensions/murre/functions/canonical_hash_writer.hpp"
#include "extensions/murre/loader/murre_body_registry.hpp"

namespace duckdb::murre {
namespace {

using Digest = std::array<uint8_t, 32>;

std::string Literal(const std::string& text) {
    return KeywordHelper::WriteQuoted(text, '\'');
}

std::string Identifier(const std::string& name) {
    return KeywordHelper::WriteOptionallyQuoted(name);
}

// The query's rows, or its error text ("no result" when there is neither).
unique_ptr<MaterializedQueryResult> Run(Connection& con, const std::string& sql, std::string& error) {
    auto result = con.Query(sql);
    if (!result) {
        error = "no result";
        return nullptr;
    }
    if (result->HasError()) {
        error = result->GetError();
        return nullptr;
    }
    return result;
}

std::vector<std::string> Texts(MaterializedQueryResult& result) {
    std::vector<std::string> out;
    for (idx_t row = 0; row < result.RowCount(); ++row) {
        auto value = result.GetValue(0, row);
        if (!value.IsNull()) out.push_back(value.ToString());
    }
    return out;
}

std::string ChooseCatalog(Connection& con, const std::string& default_catalog, const std::string& schema,
                          const std::string& table) {
    std::string error;
    auto found = Run(con,
                     "SELECT DISTINCT database_name FROM duckdb_tables() WHERE schema_name = " + Literal(schema) +
                         " AND table_name = " + Literal(table) + " ORDER BY database_name",
                     error);
    if (!found) throw InvalidInputException("canonical table hash could not resolve catalog: %s", error);
    auto candidates = Texts(*found);
    auto has = [&](const std::string& name) {
        return std::find(candidates.begin(), candidates.end(), name) != candidates.end();
    };
    if (has(default_catalog)) return default_catalog;
    auto aliases = Run(con,
                       "SELECT DISTINCT physical_catalog_alias FROM murre_multiraft_runtime_status() WHERE "
                       "physical_catalog_open AND physical_catalog_alias <> '' ORDER BY physical_catalog_alias",
                       error);
    if (aliases) {
        for (auto& alias : Texts(*aliases)) {
            if (has(alias)) continue;
            if (Run(con, "USE " + Identifier(alias), error) &&
                Run(con, "SELECT * FROM " + Identifier(schema) + "." + Identifier(table) + " LIMIT 0", error)) {
                candidates.push_back(alias);
            }
        }
    }
    if (candidates.size() == 1) return candidates[0];
    if (candidates.size() > 1) {
        throw InvalidInputException("canonical table hash is ambiguous for %s.%s across %llu catalogs", schema, table,
                                    static_cast<unsigned long long>(candidates.size()));
    }
    return default_catalog;
}

std::string Hex(const Digest& digest) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out(64, '0');
    for (size_t i = 0; i < 32; ++i) {
        out[2 * i] = kDigits[digest[i] >> 4];
        out[2 * i + 1] = kDigits[digest[i] & 15];
    }
    return out;
}

void CanonicalHashScalar(DataChunk& args, ExpressionState& state, Vector& result) {
    auto& context = state.GetContext();
    auto& db = *context.db;
    auto default_catalog = DatabaseManager::GetDefaultDatabase(context);
    BinaryExecutor::Execute<string_t, string_t, string_t>(
        args.data[0], args.data[1], result, args.size(), [&](string_t schema, string_t table) {
            return StringVector::AddString(
                result, MurreCanonicalTableHash(db, default_catalog, schema.GetString(), table.GetString()));
        });
}

}  // namespace

std::string MurreCanonicalTableHash(DatabaseInstance& db, const std::string& default_catalog, const std::string& schema,
                                    const std::string& table) {
    Connection con(db);
    ClientConfig::GetConfig(*con.context).enable_progress_bar = false;
    // The private connection starts in the instance's default database; the caller's may differ.
    auto catalog = ChooseCatalog(con, default_catalog, schema, table);
    std::string error;
    if (!Run(con, "USE " + Identifier(catalog), error)) {
        throw InvalidInputException("canonical table hash could not bind catalog %s: %s", catalog, error);
    }
    // Streamed, so only the row digests stay in memory.
    auto rows = con.SendQuery("SELECT * FROM " + Identifier(schema) + "." + Identifier(table));
    if (!rows || rows->HasError()) {
        throw InvalidInputException("canonical table hash query failed in catalog %s: %s", catalog,
                                    rows ? rows->GetError() : std::string("no result"));
    }

    MurreCanonicalHashState table_state;
    MurreCanonicalHashWriteString(table_state, "murre-canonical-table-hash-v3-sha256");
    MurreCanonicalHashWriteU64(table_state, rows->ColumnCount());
    std::vector<MurreCanonicalHashColumnWriter> columns;
    for (idx_t i = 0; i < rows->ColumnCount(); ++i) {
        MurreCanonicalHashWriteString(table_state, rows->names[i]);
        MurreCanonicalHashWriteType(table_state, rows->types[i]);
        columns.emplace_back(rows->types[i]);
    }
    std::vector<Digest> digests;
    MurreCanonicalHashState row_state;
    while (true) {
        ErrorData error_data;
        unique_ptr<DataChunk> chunk;
        if (!rows->TryFetch(chunk, error_data)) {
            throw InvalidInputException("canonical table hash query failed in catalog %s: %s", catalog,
                                        error_data.Message());
        }
        if (!chunk || chunk->size() == 0) break;
        for (idx_t column = 0; column < columns.size(); ++column)
            columns[column].Load(chunk->data[column], chunk->size());
        for (idx_t row = 0; row < chunk->size(); ++row) {
            row_state.Reset();
            MurreCanonicalHashWriteString(row_state, "murre-canonical-row-hash-v2-sha256");
            for (auto& column : columns) column.Write(row_state, row);
            digests.push_back(row_state.Finish());
        }
    }
    rows.reset();
    // Ascending unsigned byte order: the first eight bytes as a big-endian number decide almost
    // every comparison.
    std::sort(digests.begin(), digests.end(), [](const Digest& a, const Digest& b) {
        uint64_t x, y;
        std::memcpy(&x, a.data(), 8);
        std::memcpy(&y, b.data(), 8);
        x = __builtin_bswap64(x);
        y = __builtin_bswap64(y);
        if (x != y) return x < y;
        return std::memcmp(a.data() + 8, b.data() + 8, 24) < 0;
    });
    MurreCanonicalHashWriteU64(table_state, digests.size());
    for (auto& digest : digests) {
        MurreCanonicalHashWriteString(table_state, std::string_view(reinterpret_cast<const char*>(digest.data()), 32));
    }
    return Hex(table_state.Finish());
}

void InstallCanonicalHashBodies() {
    RegisterScalarBody("murre_canonical_table_hash", CanonicalHashScalar);
}

}  // namespace duckdb::murre
