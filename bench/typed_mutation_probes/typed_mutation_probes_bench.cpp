// Wall time of the typed-mutation workload probe at its defaults and at its maxima, beside the
// same entries applied in a plain loop and the same verification queries run alone, in the same
// run; the trace probe with 10,000 entries; and the replicated-entry apply-target probe end to end
// (direct apply, then real single-node runtimes). `apply-target` runs only that last case.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "duckdb.hpp"
#include "extensions/murre/apply/replicated/catalog_scope.hpp"
#include "extensions/murre/apply/replicated/replicated_apply_spine.hpp"
#include "extensions/murre/cluster/service/node_services.hpp"
#include "extensions/murre/loader/node/murre_node_loader.hpp"
#include "extensions/murre/probes/typed/typed_probe_support.hpp"
#include "extensions/murre/probes/typed/typed_probes.hpp"
#include "extensions/murre/wire/murre_typed_mutation_entries.hpp"

namespace {

using namespace duckdb;

// Measures elapsed time on a clock that never runs backwards, so work on other threads and waiting
// count too. An exception from `fn` leaves without a figure, which is why ApplyTarget catches
// inside the function it passes in.
double Seconds(const std::function<void()>& fn) {
    auto start = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// getloadavg returns how many samples it filled in, so anything short of all three (1, 5 and 15
// minutes) gives "n/a". Callers ask after the timed work, so the figures include load the
// benchmark itself caused.
std::string LoadAverage() {
    double load[3] = {0, 0, 0};
    if (getloadavg(load, 3) != 3) return "n/a";
    char text[64];
    std::snprintf(text, sizeof text, "%.2f %.2f %.2f", load[0], load[1], load[2]);
    return text;
}

// The workload's entries, built as the probe builds them.
std::vector<std::string> WorkloadEntries(uint64_t s, uint64_t tenants, uint64_t tables, uint64_t writers,
                                         uint64_t chunks) {
    // WorkloadQueries rebuilds the catalog, tenant and schema names from the same formulas, so a
    // change here must be made there too. Seed 3 gives g3, catalog_3, session_3 and schemas
    // mdet_t3_0, mdet_t3_1 and so on.
    const auto seed = std::to_string(s), group = "g" + std::to_string(s % 7),
               catalog = "catalog_" + std::to_string(s % 5), session = "session_" + seed;
    auto schema_of = [&](uint64_t j) { return "mdet_t" + seed + "_" + std::to_string(j); };
    std::vector<std::string> entries;
    // Order matters, as the plain loop applies the entries in sequence: each schema comes before
    // its tables, and all tables before the first chunk. The total is tenants * (1 + tables) +
    // chunks: 4 * 17 + 8 = 76 at the defaults, 64 * 257 + 256 = 16704 at the maxima.
    for (uint64_t j = 0; j < tenants; ++j) {
        const auto tenant = "tenant_" + std::to_string(j);
        entries.push_back(MurreEncodeReplicatedMutation(
            group, catalog, tenant, session, MurreReplicatedPayloadType::CREATE_SCHEMA,
            session + ":schema:" + std::to_string(j), MurreEncodeCreateSchemaPayload(schema_of(j)), ""));
        for (uint64_t k = 0; k < tables; ++k) {
            entries.push_back(MurreProbeCreateIdValueTable(
                group, catalog, tenant, session, session + ":table:" + std::to_string(j) + ":" + std::to_string(k),
                schema_of(j), "tbl_" + std::to_string(k)));
        }
    }
    for (uint64_t c = 0; c < chunks; ++c) {
        // The writer number is not stored in the entry; it only shifts which tenant and table a
        // chunk lands in. With seed 3 and the default counts, chunk 1 gives w = 4, t = 24 % 4 = 0
        // and x = 62 % 16 = 14. All three counts must be above zero.
        const uint64_t w = (s + c) % writers, t = (s + 17 * c + w) % tenants, x = (s + 31 * c + 7 * w) % tables;
        std::vector<std::pair<uint64_t, std::string>> rows;
        for (uint64_t r = 0; r < 4; ++r) {
            // Ids stay unique across chunks, since each chunk owns a block of 1000 and uses four:
            // seed 3, chunk 2, row 1 is 300002001. Blocks of neighbouring seeds stay apart up to
            // 100,000 chunks.
            const uint64_t id = s * 100000000 + 1000 * c + r;
            rows.emplace_back(id, "value_" + std::to_string(id));
        }
        auto chunk = MurreProbeIdValueChunk(rows);
        entries.push_back(MurreEncodeReplicatedAppendChunkMutation(
            group, catalog, "tenant_" + std::to_string(t), session, session + ":append_chunk:" + std::to_string(c),
            schema_of(t), "tbl_" + std::to_string(x), *chunk, ""));
    }
    return entries;
}

// One query per table, whether or not a chunk reached it; coalesce turns the NULL sum of an empty
// table into 0. A row applied twice would show as count(*) above count(DISTINCT id).
std::vector<std::string> WorkloadQueries(uint64_t s, uint64_t tenants, uint64_t tables) {
    std::vector<std::string> queries;
    for (uint64_t j = 0; j < tenants; ++j) {
        const auto physical =
            MurreReplicatedPhysicalSchemaNameForScope("catalog_" + std::to_string(s % 5), "tenant_" + std::to_string(j),
                                                      "mdet_t" + std::to_string(s) + "_" + std::to_string(j));
        for (uint64_t k = 0; k < tables; ++k) {
            queries.push_back(
                "SELECT count(*)::UBIGINT, coalesce(sum(id), 0)::UBIGINT, count(DISTINCT id)::UBIGINT "
                "FROM " +
                physical + ".tbl_" + std::to_string(k));
        }
    }
    return queries;
}

// The probe and the plain loop each get a fresh in-memory database, so neither meets schemas the
// other created. Entries and queries are built before any timer starts, so the loop's figure
// covers applying alone.
void Workload(const char* label, uint64_t tenants, uint64_t tables, uint64_t writers, uint64_t chunks) {
    const uint64_t seed = 3;
    const auto entries = WorkloadEntries(seed, tenants, tables, writers, chunks);
    const auto queries = WorkloadQueries(seed, tenants, tables);
    std::string answer;
    double probe = 0, loop = 0, query = 0;
    {
        DuckDB db(nullptr);
        probe = Seconds(
            [&] { answer = MurreProbeTypedMutationWorkload(*db.instance, seed, tenants, tables, writers, chunks); });
    }
    {
        DuckDB db(nullptr);
        Connection con(db);
        loop = Seconds([&] {
            for (const auto& entry : entries) MurreApplyReplicatedEntry(con, entry);
        });
        // Runs on the loop's database because it needs the tables just filled there. A failing
        // query is reported and the rest still run, with its time included.
        query = Seconds([&] {
            for (const auto& sql : queries) {
                auto result = con.Query(sql);
                if (result->HasError()) std::fprintf(stderr, "query failed: %s\n", result->GetError().c_str());
            }
        });
    }
    // A ratio of 1 means the probe took as long as the plain apply and the queries together; 0.6s
    // against 0.2s + 0.3s prints 1.200.
    std::printf(
        "workload %-8s entries=%zu queries=%zu probe=%.3fs (%.0f entries/s) plain_apply=%.3fs queries=%.3fs "
        "ratio=%.3f load=%s\n  answer=%s\n",
        label, entries.size(), queries.size(), probe, entries.size() / probe, loop, query, probe / (loop + query),
        LoadAverage().c_str(), answer.c_str());
}

// Prints the 15-second aim beside the figure but does not compare them, and a failure shows up
// only in the printed text, not in the exit status.
void ApplyTarget() {
    MurreInstallClusterNodeServices();
    MurreInstallNodeTestSeam();
    // The path is worked out before TMPDIR changes below, since temp_directory_path reads that
    // variable. mkdtemp overwrites the six X characters in place, hence the writable tmp.data().
    std::string tmp = (std::filesystem::temp_directory_path() / "typed-apply-target-bench-XXXXXX").string();
    if (!mkdtemp(tmp.data())) {
        std::perror("mkdtemp");
        return;
    }
    // Sends temporary files that are placed by TMPDIR into the new directory, so that the single
    // remove_all below clears them.
    setenv("TMPDIR", tmp.c_str(), 1);
    std::string answer;
    double seconds = 0;
    {
        DuckDB db(nullptr);
        seconds = Seconds([&] {
            // Caught inside the timed function, so that a failing probe still yields a time and
            // the cleanup after it still runs.
            try {
                answer = MurreProbeReplicatedEntryApplyTarget(*db.instance, 12);
            } catch (const std::exception& e) {
                answer = std::string("error: ") + e.what();
            }
        });
    }
    unsetenv("TMPDIR");
    // The error_code form does not throw, so a leftover file cannot stop the figures from being
    // printed.
    std::error_code ignored;
    std::filesystem::remove_all(tmp, ignored);
    std::printf(
        "apply-target aim<=15.000s\napply-target figure=%.3fs\napply-target baseline=none (absolute aim)\n"
        "apply-target load=%s\n  answer=%s\n",
        seconds, LoadAverage().c_str(), answer.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "apply-target") == 0) {
        ApplyTarget();
        return 0;
    }
    Workload("defaults", 4, 16, 8, 8);
    Workload("maxima", 64, 256, 128, 256);
    std::string trace;
    // Entry 7 reads "1|2|3|q7|7|1;". The first three fields cycle with periods 3, 5 and 4, so
    // their combination repeats every 60 entries. The text is complete before the timer starts.
    for (int i = 0; i < 10000; ++i) {
        trace += std::to_string(i % 3) + "|" + std::to_string(i % 5) + "|" + std::to_string(i % 4) + "|q" +
                 std::to_string(i) + "|" + std::to_string(i) + "|1;";
    }
    duckdb::DuckDB db(nullptr);
    std::string answer;
    double seconds = Seconds([&] { answer = duckdb::MurreProbeTypedMutationTrace(*db.instance, 1, trace); });
    std::printf("trace 10000 entries probe=%.3fs (%.0f entries/s) load=%s\n  answer=%s\n", seconds, 10000 / seconds,
                LoadAverage().c_str(), answer.c_str());
    ApplyTarget();
    return 0;
}
