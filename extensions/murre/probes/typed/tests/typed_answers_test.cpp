// The typed-mutation probes' exact answers through SQL, the once-per-group rule on a reopened
// file database, the argument edges and the test-probe gate.
#include <gtest/gtest.h>

#include "common/testing/scoped.hpp"
#include "extensions/murre/probes/typed/tests/typed_probe_test_support.hpp"

namespace typed_probe_test {
namespace {

// `expected` goes to Matches as it stands; the rows below use plain answers, patterns after "re: "
// and error texts after "error: ".
struct Row {
    std::string sql, expected;
};

// Rows run in order on one database, so a later row sees what earlier ones wrote. A mismatch does
// not stop the rest, and the printed texts are cut because some statements here are over a
// megabyte long.
void ExpectRows(GatedDb& db, const std::vector<Row>& rows) {
    for (const auto& row : rows) {
        auto got = db(row.sql);
        EXPECT_TRUE(Matches(got, row.expected))
            << row.sql.substr(0, 200) << "\n  got: " << got.substr(0, 300) << "\n want: " << row.expected;
    }
}

// The answer for n = 5: the third field is 2n + 1 = 11, and the others are the same for 0 and 6
// further down.
const std::string kBatchOk =
    "ok,2,11,22,rollback,preserve,barrier,cross_tenant,control_children,abi_child,structural_unknown,"
    "bootstrap_duplicate,bootstrap_batch";

// Each row on a fresh database: the probes that apply at fixed indexes need a group never written.
TEST(typed_answers, ExactAnswersOnFreshDatabases) {
    // In the idempotence rows the third field is 2n + 1: 4 gives 9, and 9223372036854775807 gives
    // 18446744073709551615, the top of uint64_t. Zeros in the workload call select defaults, shown
    // in the answer as 4 tenants, 16 tables and 8 chunks. With 4 rows a chunk that makes 32 rows,
    // and 76 = 4 + 4 * 16 + 8. The same sums give 64 + 64 + 256 = 384 and 1 + 256 + 1 = 258 in the
    // next two rows.
    const std::vector<Row> rows = {
        {"SELECT murre_typed_mutation_protocol_boundary_probe(0)", "ok,0"},
        {"SELECT murre_typed_mutation_protocol_boundary_probe(18446744073709551615)", "ok,18446744073709551615"},
        {"SELECT murre_typed_mutation_idempotence_boundary_probe(0)", "ok,2,1,3,3,1"},
        {"SELECT murre_typed_mutation_idempotence_boundary_probe(4)", "ok,2,9,3,3,1"},
        // 2n + 1 wraps.
        {"SELECT murre_typed_mutation_idempotence_boundary_probe(9223372036854775807)",
         "ok,2,18446744073709551615,3,3,1"},
        {"SELECT murre_typed_mutation_tenant_isolation_boundary_probe(0)", "ok,2,2001,2001"},
        {"SELECT murre_typed_mutation_transaction_batch_boundary_probe(5)", kBatchOk},
        {"SELECT murre_typed_mutation_transaction_batch_boundary_probe(0)",
         "ok,2,1,22,rollback,preserve,barrier,cross_tenant,control_children,abi_child,structural_unknown,"
         "bootstrap_duplicate,bootstrap_batch"},
        {"SELECT murre_typed_mutation_workload_boundary_probe(0, 0, 0, 0, 0)", "re: ok,0,4,16,8,32,112048,76,[0-9]+"},
        // Each maximum; all of them at once is the benchmark's.
        {"SELECT murre_typed_mutation_workload_boundary_probe(3, 64, 1, 128, 256)",
         "re: ok,3,64,1,256,1024,[0-9]+,384,[0-9]+"},
        {"SELECT murre_typed_mutation_workload_boundary_probe(3, 1, 256, 1, 1)",
         "re: ok,3,1,256,1,4,[0-9]+,258,[0-9]+"},
        {"SELECT murre_typed_mutation_trace_state_machine_probe(5, '1|2|3|r1|10|20')",
         "re: ok,5,1,1,1,20,1,[0-9]+,3,3,0"},
    };
    for (const auto& row : rows) {
        // Declared inside the loop so that each row gets a new database and no group has been
        // written before.
        GatedDb db;
        ExpectRows(db, {row});
        EXPECT_EQ(db("SELECT 42"), "42");
    }
    // The workload's hash is a function of the encoded entries alone.
    GatedDb a, b;
    // The patterns above accept any digits for the hash; comparing two whole answers from separate
    // databases pins it to the arguments.
    EXPECT_EQ(a("SELECT murre_typed_mutation_workload_boundary_probe(0, 0, 0, 0, 0)"),
              b("SELECT murre_typed_mutation_workload_boundary_probe(0, 0, 0, 0, 0)"));
}

// An answer echoes the seed, then the number of entries. A repeated entry counts as 2 entries but
// 1 request with value sum 20, and an entry in another group makes 2 requests with sum 40. Text
// made only of separators is accepted as zero entries, while an empty text is refused.
TEST(typed_answers, TraceEdgeList) {
    GatedDb db;
    const std::string bad = "error: typed mutation trace boundary ";
    auto trace = [](int seed, const std::string& text) {
        return "SELECT murre_typed_mutation_trace_boundary_probe(" + std::to_string(seed) + ", '" + text + "')";
    };
    // 1 << 20 is 1,048,576 characters.
    const std::string big_id(1 << 20, 'r');
    // Many entries; the benchmark runs 10,000 (about two minutes of single-entry applies).
    std::string many;
    // i % 3 spreads the rows over three tables and each value is 1, so the answer ends in sum 2000
    // and 3 before the hash. The last ';' leaves an empty piece behind, which must not count as an
    // entry.
    for (int i = 0; i < 2000; ++i)
        many += "1|2|" + std::to_string(i % 3) + "|q" + std::to_string(i) + "|" + std::to_string(i) + "|1;";
    ExpectRows(db, {
                       {trace(1, ""), bad + "requires at least one trace entry"},
                       {trace(7, ";"), "ok,7,0,0,0,0,0,14695981039346656037"},
                       {trace(7, ";;"), "ok,7,0,0,0,0,0,14695981039346656037"},
                       {trace(7, "1|2|3|r1|10|20;1|2|3|r1|10|20"), "re: ok,7,2,1,1,20,1,[0-9]+"},
                       {trace(7, "1|2|3|r1|10"), bad + "entry must have 6 fields: 1|2|3|r1|10"},
                       {trace(7, "1|2|3|r1|10|20|7"), bad + "entry must have 6 fields: 1|2|3|r1|10|20|7"},
                       {trace(7, "1|2|3|r1|10|20;1|2|3|r1|11|20"), bad + "has conflicting duplicate request_id: r1"},
                       // The same id in another group is another request.
                       {trace(8, "1|2|3|r1|10|20;2|2|3|r1|10|20"), "re: ok,8,2,2,2,40,2,[0-9]+"},
                       {trace(9, "x|2|3|r1|10|20"), bad + "invalid group: x"},
                       {trace(9, "1|x|3|r1|10|20"), bad + "invalid tenant: x"},
                       {trace(9, "1|2|x|r1|10|20"), bad + "invalid table: x"},
                       {trace(9, "1|2|3|r1|x|20"), bad + "invalid row_id: x"},
                       {trace(9, "1|2|3|r1|10|x"), bad + "invalid value: x"},
                       {trace(9, "1|2|3|r1|10|18446744073709551616"), bad + "invalid value: 18446744073709551616"},
                       {trace(9, "1|2|3|r1|10|"), bad + "invalid value: "},
                       {trace(9, "1|2|3||10|20"), bad + "invalid request_id: "},
                       // The C conversion takes leading blanks and a sign; "-1" wraps.
                       {trace(10, " 5|+5|-1|r1|10|20"), "re: ok,10,1,1,1,20,1,[0-9]+"},
                       // Two requests writing one row id.
                       {trace(11, "1|2|3|r1|10|20;1|2|3|r2|10|5"), bad + "mismatch for "},
                       // The request-id index refuses a key this long; the database stays usable.
                       {trace(12, "1|2|3|" + big_id + "|10|20"), "error: typed mutation request-id lookup failed"},
                       {trace(13, many), "re: ok,13,2000,2000,2000,2000,3,[0-9]+"},
                   });
    // The refusals above, including the one from the index, must leave the connection able to run
    // a plain query.
    EXPECT_EQ(db("SELECT 42"), "42");
}

TEST(typed_answers, WorkloadParameterBounds) {
    GatedDb db;
    auto workload = [](const std::string& args) {
        return "SELECT murre_typed_mutation_workload_boundary_probe(" + args + ")";
    };
    // Each limit is passed by one: 65, 257, 129, 257. The schema count follows the refused calls
    // and precedes the first accepted one, so it must stay there to show that a refusal creates
    // nothing. For arguments of 1 the id sum is 400000006, about 4 * 100000000 times the first
    // argument; 50000000000 would make 2 * 10^19, above 18446744073709551615.
    ExpectRows(
        db,
        {
            {workload("0, 65, 0, 0, 0"), "error: tenants must be <= 64"},
            {workload("0, 0, 257, 0, 0"), "error: tables must be <= 256"},
            {workload("0, 0, 0, 129, 0"), "error: writers must be <= 128"},
            {workload("0, 0, 0, 0, 257"), "error: chunks must be <= 256"},
            // The first one out of range is named.
            {workload("0, 0, 257, 129, 257"), "error: tables must be <= 256"},
            {workload("0, 65, 257, 0, 0"), "error: tenants must be <= 64"},
            {"SELECT count(*) FROM information_schema.schemata WHERE schema_name LIKE '%mdet_t%'", "0"},
            {workload("1, 1, 1, 1, 1"), "re: ok,1,1,1,1,4,400000006,3,[0-9]+"},
            // A table's id sum past 2^64 - 1 fails its verification query.
            {workload("50000000000, 1, 1, 1, 1"), "error: typed mutation workload boundary query failed: "},
            {workload("NULL, 1, 1, 1, 1"), "NULL"},
            {"SELECT murre_typed_mutation_workload_boundary_probe(x::UBIGINT, 1, 1, 1, 1) FROM (VALUES (1), (2)) t(x)",
             "error: murre_typed_mutation_workload_boundary_probe expects constant arguments"},
            {"SELECT murre_typed_mutation_protocol_boundary_probe(x::UBIGINT) FROM range(2) t(x)",
             "error: murre_typed_mutation_protocol_boundary_probe expects constant arguments"},
        });
    EXPECT_EQ(db("SELECT 42"), "42");
}

// The probes that apply at fixed indexes pass once per group residue on a database, also across
// reopening it; a failed check leaves the database usable.
TEST(typed_answers, OncePerGroupOnAReopenedFileDatabase) {
    qm::testing::TempDir dir("typed-once");
    const auto path = (dir / "probe.db").string();
    const std::string stale = "error: typed mutation transaction batch did not advance idempotent replay watermark";
    {
        // The block closes the first database before the same file is opened again. The two probes
        // use residues 5 and 4, so neither touches the other's group.
        GatedDb db(path.c_str());
        ExpectRows(db, {{"SELECT murre_typed_mutation_transaction_batch_boundary_probe(5)", kBatchOk},
                        {"SELECT murre_typed_mutation_idempotence_boundary_probe(4)", "ok,2,9,3,3,1"}});
    }
    GatedDb db(path.c_str());
    // 12 and 5 share residue 5, and 11 and 4 share residue 4. Repeating the same n fails a
    // watermark check, while another n of that residue fails in a query instead. 6 has a residue
    // not yet used here and passes, with 2 * 6 + 1 = 13.
    ExpectRows(db, {
                       {"SELECT murre_typed_mutation_transaction_batch_boundary_probe(5)", stale},
                       {"SELECT murre_typed_mutation_transaction_batch_boundary_probe(12)",
                        "error: typed mutation transaction batch probe query failed: "},
                       {"SELECT murre_typed_mutation_idempotence_boundary_probe(4)",
                        "error: typed mutation idempotence boundary stale replay changed applied watermark"},
                       {"SELECT murre_typed_mutation_idempotence_boundary_probe(11)",
                        "error: typed mutation idempotence boundary query failed: "},
                       {"SELECT 42", "42"},
                       // Another residue still passes.
                       {"SELECT murre_typed_mutation_transaction_batch_boundary_probe(6)",
                        "ok,2,13,22,rollback,preserve,barrier,cross_tenant,control_children,abi_child,"
                        "structural_unknown,bootstrap_duplicate,bootstrap_batch"},
                   });
}

// The SQL setting alone must not open the probes when the process variable is unset.
TEST(typed_answers, GateClosedForTheProcess) {
    unsetenv("MURRE_ENABLE_TEST_PROBES");
    InstallRuntimeIdentity();
    duckdb::DuckDB db(nullptr);
    duckdb::Connection con(db);
    ASSERT_EQ(Ask(con, "SET murre_enable_test_probes = true"), "(no rows)");
    const std::string process = "error: murre test probes are disabled for this process";
    // Two calls carry arguments that are refused on an open gate, 65 tenants and an empty trace.
    // They must get the gate's text too, so the gate has to be checked before the arguments.
    for (const char* sql : {"SELECT murre_typed_mutation_transaction_batch_boundary_probe(1)",
                            "SELECT murre_replicated_entry_multiraft_apply_target_probe(1)",
                            "SELECT murre_typed_mutation_idempotence_boundary_probe(1)",
                            "SELECT murre_typed_mutation_tenant_isolation_boundary_probe(1)",
                            "SELECT murre_typed_mutation_workload_boundary_probe(1, 65, 1, 1, 1)",
                            "SELECT murre_typed_mutation_trace_boundary_probe(1, '')",
                            "SELECT murre_typed_mutation_trace_state_machine_probe(1, '1|2|3|r|1|1')",
                            "SELECT murre_typed_mutation_protocol_boundary_probe(0)"}) {
        // The statement runs a second time only when the check fails, to print its answer.
        EXPECT_TRUE(Matches(Ask(con, sql), process)) << sql << "\n  got: " << Ask(con, sql);
    }
    // starts_with reads the underscores literally, where LIKE would take each as any character.
    EXPECT_EQ(Ask(con, "SELECT count(*) FROM information_schema.schemata WHERE starts_with(schema_name, '__M_c')"),
              "0");
}

}  // namespace
}  // namespace typed_probe_test
