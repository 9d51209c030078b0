// The index gate answered from the connection's own last commit: replays run no statement, reads
// elsewhere keep it, and anything else that writes to the database makes the gate read the table
// again.
#include <gtest/gtest.h>

#include <functional>

#include "duckdb.hpp"
#include "duckdb/main/client_context_state.hpp"
#include "extensions/murre/apply/replicated/catalog_scope.hpp"
#include "extensions/murre/apply/replicated/replicated_apply_spine.hpp"
#include "extensions/murre/apply/tests/one_row_entries.hpp"

namespace applied_index_memo_test {

using namespace duckdb;
using namespace one_row_entries;

struct StatementCount : ClientContextState {
    size_t statements = 0;
    void QueryBegin(ClientContext&) override { statements++; }
};

// A group's database with a table and entries applied up to index 4, and a second connection.
struct Group {
    Group() {
        Apply(CreateT(), 1);
        for (int64_t i = 0; i < 3; i++) Apply(AppendOne(i), static_cast<uint64_t>(i) + 2);
    }

    void Apply(const MurreReplicatedEntry& entry, uint64_t index) {
        MurreApplyReplicatedEntryAtIndexWithOutcome(c, entry, index, 1, nullptr);
    }

    // The row count after applying `entry` at `index`, or the error.
    std::string RowsAfter(const MurreReplicatedEntry& entry, uint64_t index) {
        try {
            Apply(entry, index);
        } catch (const std::exception& e) {
            return e.what();
        }
        auto table = "\"" + MurreReplicatedPhysicalSchemaPrefixForScope(kCatalog, "7") + "main\".t";
        auto result = other.Query("SELECT count(*) FROM " + table);
        return result->HasError() ? result->GetError() : result->GetValue(0, 0).ToString();
    }

    DuckDB db{nullptr};
    Connection c{db};
    Connection other{db};
};

TEST(AppliedIndexGate, ReplaysRunNoStatement) {
    Group g;
    // The gate's kept plan, made in the transaction that created the table, is made once more.
    ASSERT_FALSE(g.other.Query("SELECT count(*) FROM murre_internal.raft_applied_state")->HasError());
    for (uint64_t index = 2; index <= 4; index++) g.Apply(AppendOne(100 + static_cast<int64_t>(index)), index);
    auto count = g.c.context->registered_state->GetOrCreate<StatementCount>("test_statement_count");
    for (uint64_t index = 2; index <= 4; index++) g.Apply(AppendOne(100 + static_cast<int64_t>(index)), index);
    EXPECT_EQ(count->statements, 0u);
    // Another connection's reads, in a statement or a transaction, leave it answered from memory.
    ASSERT_FALSE(g.other.Query("SELECT count(*) FROM murre_internal.raft_applied_state")->HasError());
    ASSERT_FALSE(g.other.Query("BEGIN; SELECT count(*) FROM murre_internal.raft_applied_state; COMMIT")->HasError());
    for (uint64_t index = 2; index <= 4; index++) g.Apply(AppendOne(200 + static_cast<int64_t>(index)), index);
    EXPECT_EQ(count->statements, 0u);
    // After another connection's write, the first replay reads the table once.
    ASSERT_FALSE(g.other.Query("CREATE TABLE elsewhere(i INT)")->HasError());
    for (uint64_t index = 2; index <= 4; index++) g.Apply(AppendOne(300 + static_cast<int64_t>(index)), index);
    EXPECT_EQ(count->statements, 1u);
    EXPECT_EQ(g.RowsAfter(AppendOne(9), 5), "4");
    EXPECT_GT(count->statements, 1u);
}

// Each change moves the stored applied state behind the applying connection's back; the replay of
// index 4 and the entry at index 5 then follow what the table holds.
TEST(AppliedIndexGate, WhatElseCommitsIsRead) {
    struct Case {
        const char* name;
        const char* change;
        const char* after_replay;  // rows, or a part of the error
        const char* after_next;
    };
    for (auto& test : std::vector<Case>{
             {"moved ahead", "UPDATE murre_internal.raft_applied_state SET applied_index = 10", "3", "3"},
             {"moved back", "UPDATE murre_internal.raft_applied_state SET applied_index = 3", "4", "5"},
             {"a second row", "INSERT INTO murre_internal.raft_applied_state VALUES ('g1', 2, 1)", "duplicate rows",
              "duplicate rows"},
             {"an unrelated commit", "CREATE TABLE unrelated(i INT)", "3", "4"},
         }) {
        SCOPED_TRACE(test.name);
        Group g;
        ASSERT_FALSE(g.other.Query(test.change)->HasError());
        auto replay = g.RowsAfter(AppendOne(50), 4);
        EXPECT_NE(replay.find(test.after_replay), std::string::npos) << replay;
        auto next = g.RowsAfter(AppendOne(60), 5);
        EXPECT_NE(next.find(test.after_next), std::string::npos) << next;
    }
}

}  // namespace applied_index_memo_test
