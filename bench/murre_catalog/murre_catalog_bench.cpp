// The attached Murre catalog against the Node peer: ATTACH of 200 tables, count(*) of a 1M-row
// table through the attachment beside the same count through murre_query, and on a clustered peer
// INSERT of 100,000 rows (auto-commit, one transaction, the peer's DuckDB locally) and DELETE of
// 10,000.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench/common/timing.hpp"
#include "duckdb.hpp"
#include "extensions/murre/wire/murre_typed_payloads.hpp"
#include "extensions/murre/client/tests/murre_peer.hpp"

namespace {

using qm::bench::Clock;
using qm::bench::Median;
using qm::bench::Ms;

// Runs the statement to its end and discards the rows: Query returns a materialized result, so a
// caller's clock covers fetching as well. An error goes to stderr with the first 120 characters of
// the SQL.
bool Run(duckdb::Connection& con, const std::string& sql) {
    auto result = con.Query(sql);
    if (result->HasError()) {
        std::fprintf(stderr, "%s: %s\n", sql.substr(0, 120).c_str(), result->GetError().c_str());
        return false;
    }
    return true;
}

// Medians of seven runs of each of two statements, in ms, taken in turn after one unmeasured run
// of each, so that neither gets the peer warmer than the other; negative when a run failed.
std::pair<double, double> TimeInTurn(duckdb::Connection& con, const std::string& a, const std::string& b) {
    if (!Run(con, a) || !Run(con, b)) return {-1, -1};
    std::vector<double> runs_a, runs_b;
    for (int i = 0; i < 7; ++i) {
        // Pointers, because the vector is chosen by address; comparing texts would mix up two
        // equal statements.
        for (auto* sql : {&a, &b}) {
            auto start = Clock::now();
            if (!Run(con, *sql)) return {-1, -1};
            (sql == &a ? runs_a : runs_b).push_back(Ms(Clock::now() - start));
        }
    }
    return {Median(runs_a), Median(runs_b)};
}

double Once(duckdb::Connection& con, const std::string& sql) {
    auto start = Clock::now();
    return Run(con, sql) ? Ms(Clock::now() - start) : -1;
}

// The sum of every `"key":number` in the peer's log past `from`.
double LogSum(const std::string& log, const std::string& key, size_t from) {
    double sum = 0;
    auto needle = "\"" + key + "\":";
    // Adds up each number after the needle, with strtod stopping at the first character that is
    // not part of it: "apply_ms":1.5 and "apply_ms":2 give 3.5.
    for (auto at = log.find(needle, from); at != std::string::npos; at = log.find(needle, at + 1)) {
        sum += std::strtod(log.c_str() + at + needle.size(), nullptr);
    }
    return sum;
}

// What encoding the rows costs the client: the same rows, chunk by chunk, as append payloads.
double EncodeMs(const std::string& rows) {
    duckdb::DuckDB db(nullptr);
    duckdb::Connection con(db);
    auto result = con.Query(rows);
    if (result->HasError()) return -1;
    double total = 0;
    for (auto chunk = result->Fetch(); chunk && chunk->size() > 0; chunk = result->Fetch()) {
        // Started after the chunk is fetched, so the total leaves out the time to produce the
        // rows.
        auto start = Clock::now();
        auto payload = duckdb::MurreEncodeAppendChunkPayload("main", "a", *chunk);
        total += Ms(Clock::now() - start);
        if (payload.empty()) return -1;
    }
    return total;
}

// Returns false when the peer, the attachment, a table or one of the four timings fails, which
// main turns into exit code 1.
bool Writes() {
    murre_test::MurrePeer peer({"--mode", "clustered", "--group", "g1"});
    if (peer.port.empty()) return false;
    duckdb::DuckDB db(nullptr);
    duckdb::Connection con(db);
    if (!Run(con, "ATTACH '" + peer.Uri() +
                      "' AS lake (TYPE murre, TOKEN 'tok1', catalog_id '11111111-1111-1111-1111-111111111111', "
                      "tenant_id '7', cert_file '" +
                      peer.dir + "/client.pem', key_file '" + peer.dir + "/client.key', client_ca_file '" + peer.dir +
                      "/ca.pem')")) {
        return false;
    }
    // Two tables of one shape, so that the transaction's insert also starts from an empty table.
    for (auto* name : {"a", "b"}) {
        if (!Run(con, std::string("CREATE TABLE lake.main.") + name + " (id INTEGER, v VARCHAR)")) return false;
    }
    const std::string rows = " SELECT range::INTEGER, 'v' || range FROM range(100000)";
    // Marks where the log ends before the insert, so LogSum reads just what the insert added. The
    // copy two lines on is taken before any other statement runs on the peer.
    auto log_before = peer.Log().size();
    auto autocommit = Once(con, "INSERT INTO lake.main.a" + rows);
    auto log = peer.Log();
    auto peer_decode = LogSum(log, "decode_ms", log_before);
    auto peer_apply = LogSum(log, "apply_ms", log_before);
    auto encode = EncodeMs(rows);
    Run(con, "BEGIN");
    auto start = Clock::now();
    // COMMIT is inside the clock, BEGIN is not. The && skips the COMMIT when the insert failed.
    bool ok = Run(con, "INSERT INTO lake.main.b" + rows) && Run(con, "COMMIT");
    auto in_transaction = ok ? Ms(Clock::now() - start) : -1;
    // The peer makes the rows itself, so none cross the wire. The SQL sits inside a quoted
    // literal, which is why its own quotes are doubled.
    auto local = Once(con, "FROM murre_query('" + peer.Uri() +
                               "', 'CREATE TABLE l AS SELECT range::INTEGER AS id, ''v'' || range AS v FROM "
                               "range(100000)', token := 'tok1', " +
                               peer.Tls() + ")");
    // range starts at 0, so ids 0 to 9999 go: exactly 10,000 of the 100,000 rows.
    auto deleted = Once(con, "DELETE FROM lake.main.a WHERE id < 10000");
    if (autocommit < 0 || in_transaction < 0 || local < 0 || deleted < 0) return false;
    std::printf(
        "INSERT of 100,000 rows: auto-commit %.1f ms, one transaction %.1f ms, the peer's DuckDB locally %.1f ms\n",
        autocommit, in_transaction, local);
    // The rest is what remains by subtraction: 100 ms in all with 10, 20 and 30 for the stages
    // leaves 40. The encode time was measured in a separate run of the same rows, so the split is
    // an estimate.
    std::printf(
        "  auto-commit stages: client encode %.1f ms, peer decode %.1f ms, peer apply %.1f ms, the rest "
        "(wire, TLS, waits) %.1f ms\n",
        encode, peer_decode, peer_apply, autocommit - encode - peer_decode - peer_apply);
    std::printf("DELETE of 10,000 rows: %.1f ms\n", deleted);
    return true;
}

}  // namespace

int main() {
    murre_test::MurrePeer peer({"--mode", "plain"});
    if (peer.port.empty()) {
        std::fprintf(stderr, "the peer did not start: %s\n", peer.Log().c_str());
        return 1;
    }
    duckdb::DuckDB db(nullptr);
    duckdb::Connection con(db);
    // The statement is put between single quotes as it is, so one passed here may not contain a
    // single quote unless it is doubled.
    auto on_peer = [&](const std::string& sql) {
        return Run(con, "FROM murre_query('" + peer.Uri() + "', '" + sql + "', token := 'tok1', " + peer.Tls() + ")");
    };
    for (int i = 0; i < 200; ++i) {
        if (!on_peer("CREATE TABLE t" + std::to_string(i) + " (id INTEGER PRIMARY KEY, v VARCHAR, d DOUBLE)")) return 1;
    }
    if (!on_peer("CREATE TABLE big AS SELECT range AS id FROM range(1000000)")) return 1;
    auto attach = [&](const std::string& name) {
        return "ATTACH '" + peer.Uri() + "' AS " + name +
               " (TYPE murre, TOKEN 'tok1', catalog_id '11111111-1111-1111-1111-111111111111', tenant_id '7', "
               "cert_file '" +
               peer.dir + "/client.pem', key_file '" + peer.dir + "/client.key', client_ca_file '" + peer.dir +
               "/ca.pem')";
    };
    std::vector<double> attaches;
    // Each attach gets a new name and stays attached; lake0, the first, serves the count below.
    // The 200 small tables and big make the 201.
    for (int i = 0; i < 5; ++i) {
        auto name = "lake" + std::to_string(i);
        auto start = Clock::now();
        if (!Run(con, attach(name))) return 1;
        attaches.push_back(Ms(Clock::now() - start));
    }
    std::printf("ATTACH of 201 tables: median %.1f ms (aim <= 300 ms)\n", Median(attaches));

    // The direct form has the peer send one NULL for each row and counts them on this side, so no
    // id values cross the wire.
    auto [attached, direct] =
        TimeInTurn(con, "SELECT count(*) FROM lake0.main.big",
                   "SELECT count(*) FROM murre_query('" + peer.Uri() +
                       "', 'SELECT NULL::BIGINT FROM memory.main.big', token := 'tok1', " + peer.Tls() + ")");
    if (attached < 0 || direct < 0) return 1;
    std::printf("count(*) of 1M rows: attached %.1f ms, murre_query %.1f ms, ratio %.2f (aim <= 1.05)\n", attached,
                direct, attached / direct);
    return Writes() ? 0 : 1;
}
