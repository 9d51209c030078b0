#include "src/ingest/schema.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/logging.hpp"
#include "src/ingest/statement_runner.hpp"

namespace ingest::schema {
namespace {

constexpr std::string_view kFileRegistry =
    "CREATE TABLE IF NOT EXISTS _file_registry (file_path VARCHAR PRIMARY KEY, file_size BIGINT, "
    "last_modified TIMESTAMPTZ, byte_offset BIGINT DEFAULT 0, processed_at TIMESTAMPTZ DEFAULT current_timestamp, "
    "head_fp VARCHAR)";
constexpr std::string_view kIngestMeta =
    "CREATE TABLE IF NOT EXISTS _ingest_meta (key VARCHAR PRIMARY KEY, value VARCHAR NOT NULL, "
    "updated_at TIMESTAMPTZ DEFAULT current_timestamp)";
constexpr std::string_view kFileRegistryHead = "ALTER TABLE _file_registry ADD COLUMN IF NOT EXISTS head_fp VARCHAR";
constexpr std::string_view kRowArchive =
    "CREATE TABLE IF NOT EXISTS _row_archive (archived_at TIMESTAMPTZ NOT NULL, source_table VARCHAR NOT NULL, "
    "reason VARCHAR, row_json VARCHAR NOT NULL)";

template <class Row>
std::string column_definition(const Column<Row>& c) {
    std::string out(c.name);
    out.append(" ").append(type_name(c.type));
    if (c.flags & kPrimaryKey) out.append(" PRIMARY KEY");
    if (c.flags & kNotNull) out.append(" NOT NULL");
    if (!c.default_sql.empty()) out.append(" DEFAULT ").append(c.default_sql);
    return out;
}

// Set once the statements ran on a connection: variables live exactly as long as their
// connection, and within one the statements' outcome cannot change. A variable is read without
// an error when unset; a failed look-up of a missing table searches the catalog for like names.
constexpr std::string_view kCurrentMark = "quillmarsh_ingest_schema_current";

struct Statements {
    std::vector<std::string> texts;
    std::vector<std::string_view> views;
    std::vector<std::pair<std::string_view, std::string_view>> timestamps;
    // Names the statements' texts: a database that stored it ran these very statements.
    std::string version;

    Statements() {
        for (auto fixed : {kFileRegistry, kIngestMeta, kFileRegistryHead, kRowArchive}) texts.emplace_back(fixed);
        std::vector<std::string> later;
        for_each_record([&]<class Row>(std::type_identity<Row>) {
            std::string create = "CREATE TABLE IF NOT EXISTS " + std::string(Row::kTable) + " (";
            bool first = true;
            for (const auto& c : record_columns<Row>) {
                if (!first) create.append(", ");
                first = false;
                create.append(column_definition(c));
                if (c.flags & kAddedLater)
                    later.push_back("ALTER TABLE " + std::string(Row::kTable) + " ADD COLUMN IF NOT EXISTS " +
                                    column_definition(c));
                if (c.type == kTimestampTz) timestamps.emplace_back(Row::kTable, c.name);
            }
            texts.push_back(create + ")");
        });
        texts.insert(texts.end(), later.begin(), later.end());
        for (const auto& t : texts) views.push_back(t);
        // FNV-1a: the same texts give the same name in every build.
        std::uint64_t h = 0xcbf29ce484222325ull;
        for (const auto& t : texts)
            for (unsigned char ch : t + ";") h = (h ^ ch) * 0x100000001b3ull;
        version = fmt::format("{:016x}", h);
        timestamps.emplace_back("_file_registry", "last_modified");
        timestamps.emplace_back("_file_registry", "processed_at");
    }
};

const Statements& all() {
    static const Statements statements;
    return statements;
}

constexpr std::string_view kVersionKey = "ingest_schema";

// One read: whether this database already ran the statements as they are now.
bool stored_version_current(duckdb_ffi::Connection& conn) {
    auto rows = conn.query_rows(fmt::format("SELECT value FROM _ingest_meta WHERE key = '{}'", kVersionKey));
    return rows && rows->rows.size() == 1 && !rows->rows[0].empty() && rows->rows[0][0].is_string() &&
           rows->rows[0][0].get_ref<const std::string&>() == all().version;
}

std::string store_version_sql() {
    return fmt::format("INSERT OR REPLACE INTO _ingest_meta (key, value, updated_at) VALUES ('{}', '{}', now())",
                       kVersionKey, all().version);
}

qm::Result<void> run_statements(duckdb_ffi::Connection& conn) {
    for (auto sql : statements()) {
        if (auto r = orchestrator::execute_logged(conn, sql); !r)
            return qm::fail("Failed to ensure ingestion tables", r.error().message);
    }
    return {};
}

}  // namespace

std::string_view type_name(ColumnType type) {
    switch (type) {
        case kVarchar:
            return "VARCHAR";
        case kBigInt:
            return "BIGINT";
        case kInteger:
            return "INTEGER";
        case kDouble:
            return "DOUBLE";
        case kBoolean:
            return "BOOLEAN";
        case kTimestampTz:
            return "TIMESTAMPTZ";
    }
    return "VARCHAR";
}

std::span<const std::string_view> statements() {
    return all().views;
}

std::string_view row_archive_statement() {
    return kRowArchive;
}

std::span<const std::pair<std::string_view, std::string_view>> timestamp_columns() {
    return all().timestamps;
}

bool schema_current(duckdb_ffi::Connection& conn) {
    auto r = conn.query_rows(fmt::format("SELECT getvariable('{}') IS NOT DISTINCT FROM TRUE", kCurrentMark));
    return r && !r->rows.empty() && !r->rows[0].empty() && r->rows[0][0].is_boolean() && r->rows[0][0].get<bool>();
}

qm::Result<void> ensure_schema(duckdb_ffi::Connection& conn) {
    if (schema_current(conn)) return {};
    if (!stored_version_current(conn)) {
        // One commit for all of them; a statement that fails there runs again on its own, so
        // that the error names it and what went before it stays.
        const std::string store = store_version_sql();
        bool done = conn.execute("BEGIN TRANSACTION").has_value();
        if (done) {
            done =
                std::ranges::all_of(statements(), [&](std::string_view sql) { return conn.execute(sql).has_value(); });
            done = done && conn.execute(store) && conn.execute("COMMIT");
            if (!done) (void)conn.execute("ROLLBACK");
        }
        if (!done) {
            if (auto r = run_statements(conn); !r) return r;
            (void)conn.execute(store);
        }
    }
    // Without the mark the next pass runs the statements again, which is only slower.
    if (auto r = orchestrator::execute_logged(conn, fmt::format("SET VARIABLE {} = TRUE", kCurrentMark)); !r)
        qm::log::warn("quillmarsh_desktop::ingest", "Failed to mark the ingestion tables current",
                      {{"error", r.error().message}});
    return {};
}

}  // namespace ingest::schema
