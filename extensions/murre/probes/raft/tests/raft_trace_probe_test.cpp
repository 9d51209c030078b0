// The typed-mutation trace through the metadata state machine: its edge list, and a machine
// that applies a retried request twice.
#include <gtest/gtest.h>

#include "common/fnv1a.hpp"
#include "duckdb.hpp"
#include "extensions/murre/probes/raft/tests/raft_probe_test_support.hpp"
#include "extensions/murre/probes/raft/trace_state_machine_probe.hpp"
#include "extensions/murre/raft/single/durable_log_record.hpp"

namespace raft_probe_test {
namespace {

// Folds both outcomes into one string so that a single table can list answers and errors; the
// "error: " prefix keeps the two apart.
std::string Trace(duckdb::DuckDB& db, std::uint64_t run, const std::string& trace) {
    std::string answer;
    auto error = ErrorOf([&] { answer = duckdb::ProbeTypedMutationTraceStateMachine(*db.instance, run, trace); });
    return error.empty() ? answer : "error: " + error;
}

// Every answer number but the digest (position 7), which varies with the encoding.
std::string WithoutDigest(const std::string& answer) {
    std::vector<std::string> cells;
    std::stringstream s(answer);
    for (std::string cell; std::getline(s, cell, ',');) cells.push_back(cell);
    // A full answer has 11 cells, "ok" and ten numbers. Text with any other count, as the error
    // messages here have, goes back untouched.
    if (cells.size() != 11) return answer;
    cells[7] = "D";
    std::string out;
    for (auto& c : cells) out += (out.empty() ? "" : ",") + c;
    return out;
}

TEST(raft_trace_probe, EdgeList) {
    duckdb::DuckDB db(nullptr);
    struct Row {
        // Becomes part of the schema and table scope, so rows sharing one database do not meet
        // each other's tables.
        std::uint64_t run;
        std::string trace, expected;
    };
    const std::string bad = "error: typed mutation state-machine trace ";
    // After "ok" come run, entries, distinct requests, rows, sum, tables, digest, applied index,
    // applied count and failures. Run 6 repeats one request: two entries, one row, and 4 commits
    // (schema, table, append, append again). Run 7 uses r1 in two groups, which makes two
    // requests, two tables and 2 * 3 = 6 commits. Run 14 has two defects and reports the value,
    // because numbers are checked before the request id.
    const Row rows[] = {
        {1, "", bad + "requires at least one trace entry"},
        {2, ";;", "ok,2,0,0,0,0,0,D,0,0,0"},
        {5, "1|2|3|r1|10|20", "ok,5,1,1,1,20,1,D,3,3,0"},
        {6, "1|2|3|r1|10|20;1|2|3|r1|10|20", "ok,6,2,1,1,20,1,D,4,4,0"},
        {7, ";1|2|3|r1|10|20;2|2|3|r1|11|5;", "ok,7,2,2,2,25,2,D,6,6,0"},
        {8, "1|2|3|r1|10|20;1|9|3|r1|10|20", bad + "has conflicting duplicate request_id: r1"},
        {9, "1|2|3|r1|10|20;1|2|3|r1|10|21", bad + "has conflicting duplicate request_id: r1"},
        {10, "1|2|3|r1|10", bad + "entry must have 6 fields: 1|2|3|r1|10"},
        {11, "1|2|3|r1|10|20|7", bad + "entry must have 6 fields: 1|2|3|r1|10|20|7"},
        {12, "1|2|3|r||20", bad + "invalid row_id: "},
        {13, "x|2|3|r1|1|2", bad + "invalid group: x"},
        {14, "1|2|3||1|x", bad + "invalid value: x"},
        {15, "1|2|3||1|2", bad + "invalid request_id: "},
        {16, "1|2|3|-1|1|2;1|2|3|r2|1|3", bad + "mismatch for "},
        // Numbers read as the C library reads them: white space before, a sign, leading zeros.
        {17, " 1|+2|003|r1|10|20", "ok,17,1,1,1,20,1,D,3,3,0"},
        {18, "1|2|3|r1|10|-1", "ok,18,1,1,1,18446744073709551615,1,D,3,3,0"},
        {19, "1 |2|3|r1|10|20", bad + "invalid group: 1 "},
        {20, "1|2|3|r1|10|18446744073709551616", bad + "invalid value: 18446744073709551616"},
    };
    for (const auto& row : rows) {
        auto got = WithoutDigest(Trace(db, row.run, row.trace));
        // Errors are matched by their start only, which lets a row leave out the table name and
        // numbers that follow "mismatch for ".
        if (row.expected.rfind("error:", 0) == 0) {
            EXPECT_EQ(got.rfind(row.expected, 0), 0u) << row.trace << "\n  got: " << got;
        } else {
            EXPECT_EQ(got, row.expected) << row.trace;
        }
    }
    // Empty pieces commit nothing, so the digest is still the 64-bit FNV-1a starting value.
    EXPECT_EQ(Trace(db, 2, ";;"), "ok,2,0,0,0,0,0,14695981039346656037,0,0,0");
    // The digest is FNV-1a over the committed entries' bytes, as one running hash.
    auto answer = Trace(db, 20, "1|2|3|r1|10|20");
    // Run 20 can be used again because its row above failed while parsing, before its first
    // commit. This time schema, table and append make 3 commits, and the digest has to move off
    // its starting value.
    EXPECT_NE(answer.find(",3,3,0"), std::string::npos) << answer;
    EXPECT_EQ(answer.find(",14695981039346656037,"), std::string::npos) << answer;
}

// Takes the commit of one index without applying it.
class SkipsOneApply : public duckdb::MurreMemoryStateMachine {
   public:
    SkipsOneApply(duckdb::DatabaseInstance& db, std::uint64_t skipped)
        : MurreMemoryStateMachine(db, "", nullptr), skipped_(skipped) {}
    nuraft::ptr<nuraft::buffer> commit(std::uint64_t index, nuraft::buffer& data) override {
        if (index == skipped_) {
            // The base still receives a commit for this index, only with a zero-length entry, so
            // the sequence of indexes it sees has no gap.
            auto empty = nuraft::buffer::alloc(0);
            return MurreMemoryStateMachine::commit(index, *empty);
        }
        return MurreMemoryStateMachine::commit(index, data);
    }

   private:
    std::uint64_t skipped_;
};

// The first entry commits its schema at 1, its table at 2 and its row at 3. The second entry
// shares schema and table, so its only commit is the append at 4, which is the one dropped.
TEST(raft_trace_probe, AMachineThatDropsAnApplyFailsTheRowCheck) {
    duckdb::DuckDB db(nullptr);
    auto error = ErrorOf([&] {
        duckdb::ProbeTypedMutationTraceStateMachineInternal(
            *db.instance, 30, "1|2|3|r1|10|20;1|2|3|r2|11|5",
            [](duckdb::DatabaseInstance& i) { return std::make_unique<SkipsOneApply>(i, 4); });
    });
    EXPECT_EQ(error.rfind("typed mutation state-machine trace mismatch for ", 0), 0u) << error;
    // Two rows with 20 + 5 = 25 are expected, and only the first is found. The table name stands
    // between the prefix and these numbers, hence the two separate searches.
    EXPECT_NE(error.find("count 1/2 sum 20/25 distinct 1"), std::string::npos) << error;
}

}  // namespace
}  // namespace raft_probe_test
