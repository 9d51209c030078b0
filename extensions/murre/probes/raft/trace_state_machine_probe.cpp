/*
 * Replays a trace of row mutations through a state machine and checks the resulting tables against
 * totals kept on the side. Each non-empty entry is parsed, its schema and table are committed on
 * first use, and then its row is committed as a one-row append. Run hashes the bytes and advances
 * the log index for each commit, while expected totals grow only for a request not seen before.
 * Once all entries are in, the tables are queried and compared, and the machine's own counters are
 * read last.
 */
#include "extensions/murre/probes/raft/trace_state_machine_probe.hpp"

#include <map>
#include <set>
#include <vector>

#include "common/fnv1a.hpp"
#include "duckdb.hpp"
#include "duckdb/main/client_config.hpp"
#include "extensions/murre/apply/replicated/catalog_scope.hpp"
#include "extensions/murre/probes/raft/trace_helpers.hpp"
#include "extensions/murre/raft/single/durable_log_record.hpp"
#include "extensions/murre/wire/murre_typed_mutation_entries.hpp"
#include "extensions/murre/wire/murre_typed_payloads.hpp"

namespace duckdb {
namespace trace_state_machine_probe {

// Ties the digest and the log index to one machine, so both cover the same entries in the same
// order. The machine is held by reference and must outlive this object; the first commit goes to
// index 1.
struct Run {
    MurreMemoryStateMachine& machine;
    qm::Fnv1a64 digest;
    std::uint64_t last_index = 0;

    void Commit(const std::string& entry) {
        digest.add(entry);
        MurreCommitTypedMutationTracePayload(machine, last_index, entry);
    }
};

// What one table should hold, counting each request once however often the trace repeats it.
struct Expected {
    std::uint64_t count = 0, sum = 0;
};

}  // namespace trace_state_machine_probe

std::string ProbeTypedMutationTraceStateMachine(DatabaseInstance& database, std::uint64_t run,
                                                const std::string& trace) {
    return ProbeTypedMutationTraceStateMachineInternal(database, run, trace, [](DatabaseInstance& db) {
        return std::make_unique<MurreMemoryStateMachine>(db, "", nullptr);
    });
}

std::string ProbeTypedMutationTraceStateMachineInternal(DatabaseInstance& database, std::uint64_t r,
                                                        const std::string& trace,
                                                        const MurreProbeTraceMachineFactory& make) {
    using namespace trace_state_machine_probe;
    // Refuses only a text with no characters. A trace such as ";;" passes, because its empty
    // pieces are skipped below, and gives zero counts.
    if (trace.empty())
        throw InvalidInputException("typed mutation state-machine trace requires at least one trace entry");
    const auto run_text = std::to_string(r);
    // The run number goes into the catalog, session and schema names, which keeps runs with
    // different numbers apart in one database.
    const auto catalog = "trace_sm_catalog_" + run_text, session = "trace_sm_session_" + run_text;
    auto machine = make(database);
    Run run{*machine, {}, 0};
    std::set<std::string> schemas, tables;
    std::map<std::string, std::string> requests;
    std::map<std::string, Expected> expected;
    std::uint64_t entries = 0, distinct = 0;

    for (const auto& piece : MurreSplitTypedMutationTrace(trace, ';')) {
        if (piece.empty()) continue;
        auto fields = MurreSplitTypedMutationTrace(piece, '|');
        if (fields.size() != 6) {
            throw InvalidInputException("typed mutation state-machine trace entry must have 6 fields: %s", piece);
        }
        // All numbers are read before this entry commits anything, so a malformed entry adds
        // nothing to the log, though earlier entries have already been applied.
        const auto g = MurreCheckTypedMutationTrace(fields[0], "group");
        const auto t = MurreCheckTypedMutationTrace(fields[1], "tenant");
        const auto n = MurreCheckTypedMutationTrace(fields[2], "table");
        const auto row_id = MurreCheckTypedMutationTrace(fields[4], "row_id");
        const auto value = MurreCheckTypedMutationTrace(fields[5], "value");
        const auto& request_id = fields[3];
        if (request_id.empty()) {
            throw InvalidInputException("typed mutation state-machine trace invalid request_id: %s", request_id);
        }
        // Names are built from the parsed numbers, not from the text, so "003" and "3" lead to the
        // same table.
        const auto group = "gsm" + std::to_string(g), tenant = "tenant_" + std::to_string(t);
        const auto schema = "mtrace_sm_" + run_text + "_g" + std::to_string(g) + "_t" + std::to_string(t);
        const auto table = "tbl_" + std::to_string(n);
        const auto schema_key = group + "|" + schema, table_key = schema_key + "|" + table;
        // Request ids count per group: r1 in group 1 and r1 in group 2 are two requests.
        const auto request_key = group + "|" + request_id;
        // Everything that a true retry must repeat. The schema name already holds group and
        // tenant, so in run 5 the entry 1|2|3|r1|10|20 gives mtrace_sm_5_g1_t2|tbl_3|10|20, and a
        // retry with another tenant or value differs.
        const auto fingerprint = schema + "|" + table + "|" + std::to_string(row_id) + "|" + std::to_string(value);
        // The table's physical name, which the check query below uses directly after FROM.
        const auto stats_key = MurreReplicatedPhysicalSchemaNameForScope(catalog, tenant, schema) + "." + table;

        // insert reports true only for a new key, so a schema is committed once, ahead of the
        // tables that need it.
        if (schemas.insert(schema_key).second) {
            run.Commit(MurreEncodeReplicatedMutation(
                group, catalog, tenant, session, MurreReplicatedPayloadType::CREATE_SCHEMA,
                session + ":schema:" + schema_key, MurreEncodeCreateSchemaPayload(schema), ""));
        }
        if (tables.insert(table_key).second) {
            run.Commit(MurreEncodeReplicatedCreateTableMutation(
                group, catalog, tenant, session, session + ":table:" + table_key, schema, table, {"id", "value"},
                {LogicalType::UBIGINT, LogicalType::VARCHAR}, {}, {}, {}));
        }
        DataChunk chunk;
        chunk.Initialize(Allocator::DefaultAllocator(), {LogicalType::UBIGINT, LogicalType::VARCHAR}, 1);
        chunk.SetValue(0, 0, Value::UBIGINT(row_id));
        // The value column is VARCHAR, which is why the check query casts it back before summing.
        chunk.SetValue(1, 0, Value(std::to_string(value)));
        chunk.SetCardinality(1);
        // Committed before the duplicate check, so a repeated request reaches the machine too and
        // the machine itself has to drop it. Two identical entries make four commits but only one
        // expected row.
        run.Commit(MurreEncodeReplicatedAppendChunkMutation(group, catalog, tenant, session, request_id, schema, table,
                                                            chunk, ""));

        auto known = requests.find(request_key);
        if (known != requests.end()) {
            if (known->second != fingerprint) {
                throw InvalidInputException(
                    "typed mutation state-machine trace has conflicting duplicate request_id: %s", request_id);
            }
        } else {
            requests.emplace(request_key, fingerprint);
            // The first request for a table creates its totals at zero.
            auto& e = expected[stats_key];
            e.count++;
            e.sum += value;
            distinct++;
        }
        // Counts retries as well, unlike distinct: an entry sent twice gives 2 entries and 1
        // distinct request.
        entries++;
    }

    Connection connection(database);
    ClientConfig::GetConfig(*connection.context).enable_progress_bar = false;
    std::uint64_t total_rows = 0, total_value = 0;
    for (const auto& [key, want] : expected) {
        // The sum over an empty table is NULL, and coalesce makes it 0, so lost rows show up as a
        // mismatch in the numbers.
        auto result = connection.Query(
            "SELECT count(*)::UBIGINT, coalesce(sum(CAST(value AS UBIGINT)), 0)::UBIGINT, "
            "count(DISTINCT id)::UBIGINT FROM " +
            key);
        if (!result || result->HasError()) {
            throw InternalException("typed mutation state-machine trace query failed: %s",
                                    result ? result->GetError() : std::string("no result"));
        }
        auto chunk = result->Fetch();
        // An aggregate without GROUP BY gives exactly one row, even for an empty table.
        if (!chunk || chunk->size() != 1) {
            throw InternalException("typed mutation state-machine trace query expected one result row");
        }
        const auto count = chunk->GetValue(0, 0).GetValue<uint64_t>();
        const auto sum = chunk->GetValue(1, 0).GetValue<uint64_t>();
        const auto ids = chunk->GetValue(2, 0).GetValue<uint64_t>();
        // Comparing distinct ids with the row count also refuses a table that holds one id twice,
        // so a trace has to give each request in a table its own row_id.
        if (count != want.count || sum != want.sum || ids != count) {
            throw InternalException(
                "typed mutation state-machine trace mismatch for %s: count %llu/%llu sum %llu/%llu distinct %llu", key,
                static_cast<unsigned long long>(count), static_cast<unsigned long long>(want.count),
                static_cast<unsigned long long>(sum), static_cast<unsigned long long>(want.sum),
                static_cast<unsigned long long>(ids));
        }
        total_rows += count;
        total_value += sum;
    }
    std::uint64_t applied = 0, typed = 0, failures = 0;
    {
        // The counters are read together under the machine's mutex so that they belong to one
        // moment. The block ends before LastApplyError is called, so that call runs without this
        // lock.
        std::lock_guard<std::mutex> lock(machine->mutex);
        applied = machine->applied_index;
        typed = machine->applied_count;
        failures = machine->failed_install_count + machine->degraded_count;
    }
    if (failures != 0) {
        throw InternalException("typed mutation state-machine trace observed typed apply errors: %s",
                                machine->LastApplyError());
    }
    // The order is fixed, since readers find the numbers by position; the digest is the seventh.
    // failures is 0 whenever this line is reached, because other values have thrown above.
    return MurreFormatTraceResult({r, entries, distinct, total_rows, total_value, std::uint64_t(tables.size()),
                                   run.digest.value(), applied, typed, failures});
}

}  // namespace duckdb
