/*
 * Helpers the typed-mutation probes use to ask questions of a database and to prepare what they
 * write. Both query functions end in one shared path that turns a missing or failed result into an
 * InternalException and hands back the first chunk, from which the one-row reader then takes its
 * numbers. The chunk and table builders agree on the same two columns and are given no connection,
 * so applying their output is the caller's step. The text and argument readers reject bad input
 * with InvalidInputException. Nothing is kept between calls.
 */
#include "extensions/murre/probes/typed/typed_probe_support.hpp"

#include <cerrno>
#include <cstdlib>

#include "duckdb/common/exception.hpp"
#include "duckdb/main/client_config.hpp"
#include "duckdb/main/connection.hpp"
#include "extensions/murre/wire/murre_typed_mutation_entries.hpp"

namespace duckdb {

// Only single quotes need care: it's becomes 'it''s', and an empty text becomes a pair of quotes.
std::string MurreProbeSqlLiteral(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        out += c;
        if (c == '\'') out += '\'';
    }
    return out + "'";
}

std::unique_ptr<Connection> MurreProbeConnection(DatabaseInstance& database) {
    auto connection = std::make_unique<Connection>(database);
    ClientConfig::GetConfig(*connection->context).enable_progress_bar = false;
    return connection;
}

namespace typed_probe_support {

std::unique_ptr<DataChunk> FirstChunkOf(unique_ptr<QueryResult> result, const char* failed_format) {
    if (!result) throw InternalException(failed_format, std::string("no result"));
    if (result->HasError()) throw InternalException(failed_format, result->GetError());
    auto chunk = result->Fetch();
    // Fetch can itself record an error on the result, so the check is repeated; without it a
    // failure would look like an answer with no rows.
    if (result->HasError()) throw InternalException(failed_format, result->GetError());
    // Ownership moves from DuckDB's own unique_ptr to the std one; a null chunk stays null.
    return std::unique_ptr<DataChunk>(chunk.release());
}

}  // namespace typed_probe_support

std::unique_ptr<DataChunk> MurreProbeFirstChunk(Connection& connection, const std::string& sql,
                                                const char* failed_format) {
    return typed_probe_support::FirstChunkOf(connection.Query(sql), failed_format);
}

std::unique_ptr<DataChunk> MurreProbeFirstChunk(Connection& connection, const std::string& sql,
                                                const std::vector<Value>& params, const char* failed_format) {
    auto statement = connection.Prepare(sql);
    if (!statement || statement->HasError()) {
        throw InternalException(failed_format, statement ? statement->GetError() : std::string("no result"));
    }
    // Execute takes DuckDB's own vector type, so the values are copied across; the false below
    // asks for a result that is not streamed.
    vector<Value> values(params.begin(), params.end());
    return typed_probe_support::FirstChunkOf(statement->Execute(values, false), failed_format);
}

uint64_t MurreProbeOneRowU64(const std::unique_ptr<DataChunk>& chunk, idx_t column, const char* not_one_row) {
    // A query without rows gives a null chunk and fails here too. A NULL cell reads as 0 below, so
    // the caller cannot tell it from a stored zero.
    if (!chunk || chunk->size() != 1) throw InternalException(not_one_row);
    auto value = chunk->GetValue(column, 0);
    return value.IsNull() ? 0 : value.GetValue<uint64_t>();
}

std::unique_ptr<DataChunk> MurreProbeIdValueChunk(const std::vector<std::pair<uint64_t, std::string>>& rows) {
    auto chunk = std::make_unique<DataChunk>();
    // The capacity is at least 1 even for an empty list, whose row count still ends as 0.
    chunk->Initialize(Allocator::DefaultAllocator(), {LogicalType::UBIGINT, LogicalType::VARCHAR},
                      std::max<idx_t>(rows.size(), 1));
    for (idx_t i = 0; i < rows.size(); ++i) {
        chunk->SetValue(0, i, Value::UBIGINT(rows[i].first));
        chunk->SetValue(1, i, Value(rows[i].second));
    }
    // SetValue does not change the row count, so the chunk counts as empty until this call.
    chunk->SetCardinality(rows.size());
    return chunk;
}

std::string MurreProbeCreateIdValueTable(const std::string& group, const std::string& catalog,
                                         const std::string& tenant, const std::string& session,
                                         const std::string& request_id, const std::string& schema,
                                         const std::string& table) {
    return MurreEncodeReplicatedCreateTableMutation(group, catalog, tenant, session, request_id, schema, table,
                                                    {"id", "value"}, {LogicalType::UBIGINT, LogicalType::VARCHAR}, {},
                                                    {}, {});
}

// For example "a;;b" gives "a", "" and "b", "a;" gives "a" and "", and an empty text gives one
// empty piece.
std::vector<std::string> MurreSplitString(const std::string& text, char separator) {
    std::vector<std::string> pieces;
    std::size_t from = 0;
    while (true) {
        auto at = text.find(separator, from);
        if (at == std::string::npos) {
            pieces.push_back(text.substr(from));
            return pieces;
        }
        pieces.push_back(text.substr(from, at - from));
        from = at + 1;
    }
}

uint64_t MurreProbeParseTraceBoundary(const std::string& text, const std::string& field) {
    // strtoull stops at an embedded NUL; the whole text must be used up.
    if (!text.empty() && text.find('\0') == std::string::npos) {
        // strtoull sets errno on overflow but does not clear it on success, so an old value would
        // make a good number look bad.
        errno = 0;
        char* end = nullptr;
        auto value = std::strtoull(text.c_str(), &end, 10);
        if (errno == 0 && end != text.c_str() && *end == '\0') return value;
    }
    throw InvalidInputException("typed mutation trace boundary invalid %s: %s", field, text);
}

uint64_t MurreGetBoundedU64Argument(uint64_t value, uint64_t default_value, uint64_t maximum, const char* name) {
    // The default is put in before the check, so it is bounded as well: with default 4 and maximum
    // 64, 0 gives 4, 64 passes and 65 throws.
    if (value == 0) value = default_value;
    if (value > maximum)
        throw InvalidInputException("%s must be <= %llu", name, static_cast<unsigned long long>(maximum));
    return value;
}

}  // namespace duckdb
