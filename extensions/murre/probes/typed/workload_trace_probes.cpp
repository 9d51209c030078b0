/*
 * Two probes that apply typed mutations one after another on a single connection, keep their own
 * tally of what each table should hold, and then compare it with what SQL reads back. The workload
 * probe derives every entry from its numbers, while the trace probe takes its rows from the
 * caller's text and allows repeated requests. Entries name the logical schema, but the checks
 * query the physical schema derived from catalog, tenant and schema. Both answer with counts, sums
 * and a hash over encoded entries, so equal runs can be compared by one text.
 */
#include <map>
#include <set>

#include "common/fnv1a.hpp"
#include "duckdb/common/exception.hpp"
#include "duckdb/main/connection.hpp"
#include "extensions/murre/apply/replicated/catalog_scope.hpp"
#include "extensions/murre/probes/typed/typed_probe_support.hpp"
#include "extensions/murre/probes/typed/typed_probes.hpp"
#include "extensions/murre/wire/murre_typed_mutation_entries.hpp"

namespace duckdb {

namespace typed_workload_probes {

// What the probe expects of one table, added up as appends are generated; ReadTable brings the
// matching figures from the database.
struct Cell {
    uint64_t count = 0, sum = 0;
};

struct Read {
    uint64_t count = 0, sum = 0, distinct = 0;
};

// count, sum, distinct of one table; the two fixed texts of a failed or rowless query.
Read ReadTable(Connection& con, const std::string& sql, const char* failed, const char* one_row) {
    auto chunk = MurreProbeFirstChunk(con, sql, failed);
    Read read;
    read.count = MurreProbeOneRowU64(chunk, 0, one_row);
    read.sum = MurreProbeOneRowU64(chunk, 1, one_row);
    read.distinct = MurreProbeOneRowU64(chunk, 2, one_row);
    return read;
}

// Answer({1, 20}) gives "ok,1,20"; the order of the numbers is the only key to their meaning, so
// callers must keep it stable.
std::string Answer(std::initializer_list<uint64_t> numbers) {
    std::string out = "ok";
    for (auto number : numbers) out += "," + MurreProbeU64(number);
    return out;
}

}  // namespace typed_workload_probes

// Runs in three steps: create all schemas and tables, append the chunks, then check every table.
// `writers` starts no threads; it only shifts where chunks land.
std::string MurreProbeTypedMutationWorkload(DatabaseInstance& database, uint64_t s, uint64_t tenants_in,
                                            uint64_t tables_in, uint64_t writers_in, uint64_t chunks_in,
                                            const MurreTypedProbeServices& services) {
    using namespace typed_workload_probes;
    const auto tenants = MurreGetBoundedU64Argument(tenants_in, 4, 64, "tenants");
    const auto tables = MurreGetBoundedU64Argument(tables_in, 16, 256, "tables");
    const auto writers = MurreGetBoundedU64Argument(writers_in, 8, 128, "writers");
    const auto chunks = MurreGetBoundedU64Argument(chunks_in, 8, 256, "chunks");

    const auto seed = MurreProbeU64(s);
    // The seed picks one of 7 groups and 5 catalogs, so seed 12 gives g5 and catalog_2. Session
    // and schema names carry the whole seed, which keeps the request ids of different seeds apart.
    const auto group = "g" + MurreProbeU64(s % 7), catalog = "catalog_" + MurreProbeU64(s % 5);
    const auto session = "session_" + seed;
    auto schema_of = [&](uint64_t j) { return "mdet_t" + seed + "_" + MurreProbeU64(j); };
    // One cell per table, row by row for the tenants: table k of tenant j is at j * tables + k,
    // and the check below must use the same formula.
    std::vector<Cell> grid(tenants * tables);
    auto connection = MurreProbeConnection(database);
    auto& con = *connection;
    qm::Fnv1a64 hash;
    auto fold_and_apply = [&](const std::string& entry) {
        // Every entry passes through here, DDL included, so the hash depends on the bytes and on
        // the order of application.
        hash.add(entry);
        services.apply(con, entry);
    };

    for (uint64_t j = 0; j < tenants; ++j) {
        const auto tenant = "tenant_" + MurreProbeU64(j), schema = schema_of(j);
        // The schema has to be applied before the tables that are created in it, and all tables
        // before the first append.
        fold_and_apply(MurreEncodeReplicatedMutation(
            group, catalog, tenant, session, MurreReplicatedPayloadType::CREATE_SCHEMA,
            session + ":schema:" + MurreProbeU64(j), MurreEncodeCreateSchemaPayload(schema), ""));
        for (uint64_t k = 0; k < tables; ++k) {
            fold_and_apply(MurreProbeCreateIdValueTable(group, catalog, tenant, session,
                                                        session + ":table:" + MurreProbeU64(j) + ":" + MurreProbeU64(k),
                                                        schema, "tbl_" + MurreProbeU64(k)));
        }
    }
    for (uint64_t c = 0; c < chunks; ++c) {
        // The placement is fixed by seed and chunk number. With seed 1 and the defaults, chunk 0
        // has w = 1, t = 2 % 4 = 2 and x = 8 % 16 = 8, so it lands in cell 40; chunk 1 has w = 2,
        // t = 20 % 4 = 0 and x = 46 % 16 = 14, so it lands in cell 14.
        const uint64_t w = (s + c) % writers;
        const uint64_t t = (s + 17 * c + w) % tenants;
        const uint64_t x = (s + 31 * c + 7 * w) % tables;
        std::vector<std::pair<uint64_t, std::string>> rows;
        auto& cell = grid[t * tables + x];
        for (uint64_t r = 0; r < 4; ++r) {
            // Chunks start 1000 apart and hold four rows, so no id repeats within a run. Seed 1,
            // chunk 1 writes 100001000 to 100001003, adding 4 to the count and 400004006 to the
            // sum.
            const uint64_t id = s * 100000000 + 1000 * c + r;
            rows.emplace_back(id, "value_" + MurreProbeU64(id));
            cell.count += 1;
            cell.sum += id;
        }
        auto chunk = MurreProbeIdValueChunk(rows);
        fold_and_apply(MurreEncodeReplicatedAppendChunkMutation(group, catalog, "tenant_" + MurreProbeU64(t), session,
                                                                session + ":append_chunk:" + MurreProbeU64(c),
                                                                schema_of(t), "tbl_" + MurreProbeU64(x), *chunk, ""));
    }

    uint64_t total_rows = 0, total_sum = 0;
    for (uint64_t j = 0; j < tenants; ++j) {
        const auto physical =
            MurreReplicatedPhysicalSchemaNameForScope(catalog, "tenant_" + MurreProbeU64(j), schema_of(j));
        // Tables that got no chunk are checked too: their cell is zero, and coalesce turns the
        // NULL sum of an empty table into 0. A row that landed in the wrong table therefore shows
        // up.
        for (uint64_t k = 0; k < tables; ++k) {
            const auto table = "tbl_" + MurreProbeU64(k);
            const auto read = ReadTable(con,
                                        "SELECT count(*)::UBIGINT, coalesce(sum(id), 0)::UBIGINT, "
                                        "count(DISTINCT id)::UBIGINT FROM " +
                                            physical + "." + table,
                                        "typed mutation workload boundary query failed: %s",
                                        "typed mutation workload boundary query expected one result row");
            const auto& want = grid[j * tables + k];
            // Since the generated ids are unique, fewer distinct ids than rows means a row was
            // stored twice.
            if (read.count != want.count || read.sum != want.sum || read.distinct != read.count) {
                throw InternalException(
                    "typed mutation workload boundary mismatch for %s.%s: count %llu/%llu sum %llu/%llu distinct %llu",
                    schema_of(j), table, static_cast<unsigned long long>(read.count),
                    static_cast<unsigned long long>(want.count), static_cast<unsigned long long>(read.sum),
                    static_cast<unsigned long long>(want.sum), static_cast<unsigned long long>(read.distinct));
            }
            total_rows += read.count;
            total_sum += read.sum;
        }
    }
    // The seventh number is how many entries were applied: one schema and its tables per tenant,
    // plus the chunks. The defaults give 4 * 17 + 8 = 76 entries and 8 * 4 = 32 rows.
    return Answer({s, tenants, tables, chunks, total_rows, total_sum, tenants * (tables + 1) + chunks, hash.value()});
}

// Each entry is parsed, applied and tallied before the next is read, so a malformed one throws
// after those before it were applied. The tables are checked once the whole trace is through.
std::string MurreProbeTypedMutationTrace(DatabaseInstance& database, uint64_t s, const std::string& trace,
                                         const MurreTypedProbeServices& services) {
    using namespace typed_workload_probes;
    if (trace.empty()) throw InvalidInputException("typed mutation trace boundary requires at least one trace entry");
    auto connection = MurreProbeConnection(database);
    auto& con = *connection;
    const auto seed = MurreProbeU64(s);
    const auto catalog = "trace_catalog_" + seed, session = "trace_session_" + seed;
    std::set<std::string> schemas, tables;
    std::map<std::string, std::string> requests;
    std::map<std::string, Cell> expected;
    uint64_t entries = 0, unique = 0;
    qm::Fnv1a64 hash;

    for (const auto& piece : MurreSplitString(trace, ';')) {
        // Skips what a closing or doubled ';' leaves behind; such pieces are not counted as
        // entries.
        if (piece.empty()) continue;
        const auto fields = MurreSplitString(piece, '|');
        if (fields.size() != 6) {
            throw InvalidInputException("typed mutation trace boundary entry must have 6 fields: %s", piece);
        }
        const auto g = MurreProbeParseTraceBoundary(fields[0], "group");
        const auto t = MurreProbeParseTraceBoundary(fields[1], "tenant");
        const auto x = MurreProbeParseTraceBoundary(fields[2], "table");
        const auto row_id = MurreProbeParseTraceBoundary(fields[4], "row_id");
        const auto value = MurreProbeParseTraceBoundary(fields[5], "value");
        const auto& request_id = fields[3];
        // An entry such as "1|2|3||5|6" has six fields but an empty id, and is refused here.
        if (request_id.empty() || request_id.find_first_of("|;") != std::string::npos) {
            throw InvalidInputException("typed mutation trace boundary invalid request_id: %s", request_id);
        }
        const auto group = "g" + MurreProbeU64(g), tenant = "tenant_" + MurreProbeU64(t);
        // Group and tenant are both part of the schema name, so the same table number under
        // another group or tenant is a different table.
        const auto schema = "mtrace_" + seed + "_g" + MurreProbeU64(g) + "_t" + MurreProbeU64(t);
        const auto table = "tbl_" + MurreProbeU64(x);
        const auto schema_key = group + "|" + schema, table_key = schema_key + "|" + table;

        // insert reports true only for a new key, so each schema and table is created once, just
        // before the first append that needs it.
        if (schemas.insert(schema_key).second) {
            services.apply(con, MurreEncodeReplicatedMutation(
                                    group, catalog, tenant, session, MurreReplicatedPayloadType::CREATE_SCHEMA,
                                    session + ":schema:" + schema_key, MurreEncodeCreateSchemaPayload(schema), ""));
        }
        if (tables.insert(table_key).second) {
            services.apply(con, MurreProbeCreateIdValueTable(group, catalog, tenant, session,
                                                             session + ":table:" + table_key, schema, table));
        }
        DataChunk chunk;
        chunk.Initialize(Allocator::DefaultAllocator(), {LogicalType::UBIGINT, LogicalType::UBIGINT}, 1);
        chunk.SetValue(0, 0, Value::UBIGINT(row_id));
        chunk.SetValue(1, 0, Value::UBIGINT(value));
        chunk.SetCardinality(1);
        const auto append = MurreEncodeReplicatedAppendChunkMutation(group, catalog, tenant, session, request_id,
                                                                     schema, table, chunk, "");
        // Only appends enter the hash, repeats included; the schema and table entries do not.
        hash.add(append);
        services.apply(con, append);

        // Sums up what a request writes. A repeated id is a harmless replay only if this text is
        // the same as the first time.
        const auto fingerprint = schema + "|" + table + "|" + MurreProbeU64(row_id) + "|" + MurreProbeU64(value);
        // Ids are scoped by group, not by tenant: one id in two groups makes two requests, while
        // one id for two tenants of a group differs in schema and counts as a conflict.
        auto [known, inserted] = requests.emplace(group + "|" + request_id, fingerprint);
        // A replay was applied above but is not added to the expectation, so the final check fails
        // if it stored a second row. With seed 9, "1|2|3|a|5|6" given twice must answer 2 entries,
        // 1 unique, 1 row, sum 6 and 1 table.
        if (inserted) {
            auto& cell = expected[MurreReplicatedPhysicalSchemaNameForScope(catalog, tenant, schema) + "." + table];
            cell.count += 1;
            cell.sum += value;
            unique += 1;
        } else if (known->second != fingerprint) {
            throw InvalidInputException("typed mutation trace boundary has conflicting duplicate request_id: %s",
                                        request_id);
        }
        entries += 1;
    }

    uint64_t total_rows = 0, total_sum = 0;
    for (const auto& [name, want] : expected) {
        // The value column was created as VARCHAR, hence the cast before summing. Here the sum is
        // over values, whereas the workload probe sums ids.
        const auto read = ReadTable(con,
                                    "SELECT count(*)::UBIGINT, coalesce(sum(value::UBIGINT), 0)::UBIGINT, "
                                    "count(DISTINCT id)::UBIGINT FROM " +
                                        name,
                                    "typed mutation trace boundary query failed: %s",
                                    "typed mutation trace boundary query expected one result row");
        // The distinct test also fails a trace in which two requests leave the same row id in one
        // table.
        if (read.count != want.count || read.sum != want.sum || read.distinct != read.count) {
            throw InternalException(
                "typed mutation trace boundary mismatch for %s: count %llu/%llu sum %llu/%llu distinct %llu", name,
                static_cast<unsigned long long>(read.count), static_cast<unsigned long long>(want.count),
                static_cast<unsigned long long>(read.sum), static_cast<unsigned long long>(want.sum),
                static_cast<unsigned long long>(read.distinct));
        }
        total_rows += read.count;
        total_sum += read.sum;
    }
    return Answer({s, entries, unique, total_rows, total_sum, static_cast<uint64_t>(tables.size()), hash.value()});
}

}  // namespace duckdb
