// Plans kept per connection for the bookkeeping statements: they follow the connection's catalog
// and catalog changes, never keep their connection alive, and cover the whole one-row apply path.
#include <gtest/gtest.h>

#include "duckdb.hpp"
#include "extensions/murre/apply/replicated/prepared_apply_statements.hpp"
#include "extensions/murre/apply/replicated/replicated_apply_spine.hpp"
#include "extensions/murre/wire/murre_typed_mutation_entries.hpp"
#include "extensions/murre/wire/murre_typed_payloads.hpp"

namespace {

using namespace duckdb;

std::string Text(Connection& c, const std::string& sql, vector<Value> values = {}) {
    auto result = MurreRunPreparedApplyStatement(c, sql, std::move(values));
    if (result->HasError()) return "error: " + result->GetError();
    return result->Cast<MaterializedQueryResult>().GetValue(0, 0).ToString();
}

TEST(KeptApplyStatements, FollowTheCatalogAndItsChanges) {
    DuckDB db(nullptr);
    Connection c(db);
    c.Query("CREATE TABLE t AS SELECT 1 AS a");
    c.Query("ATTACH ':memory:' AS other");
    c.Query("CREATE TABLE other.t AS SELECT 2 AS a UNION ALL SELECT 3");
    const std::string sum = "SELECT sum(a)::VARCHAR FROM t WHERE a >= $1";
    EXPECT_EQ(Text(c, sum, {Value::INTEGER(0)}), "1");
    EXPECT_EQ(MurreKeptApplyStatementCount(c), 1u);
    c.Query("USE other");
    EXPECT_EQ(Text(c, sum, {Value::INTEGER(0)}), "5");
    c.Query("USE memory");
    // A table made again under the same name, and a column changed in type, are read as they are now.
    c.Query("CREATE OR REPLACE TABLE t AS SELECT 10 AS a");
    EXPECT_EQ(Text(c, sum, {Value::INTEGER(0)}), "10");
    c.Query("ALTER TABLE t ALTER a TYPE VARCHAR");
    EXPECT_EQ(Text(c, sum, {Value::INTEGER(0)}).rfind("error: ", 0), 0u);
    c.Query("CREATE OR REPLACE TABLE t AS SELECT 7 AS a");
    EXPECT_EQ(Text(c, sum, {Value::INTEGER(0)}), "7");
    c.Query("DETACH other");
    c.Query("USE memory");
    EXPECT_EQ(Text(c, sum, {Value::INTEGER(8)}), "NULL");
}

TEST(KeptApplyStatements, RepeatedPlaceholdersRunAlikeWithoutAKeptPlan) {
    DuckDB db(nullptr);
    Connection c(db);
    for (int run = 0; run < 2; run++) {
        EXPECT_EQ(Text(c, "SELECT ($1 + $1)::VARCHAR", {Value::INTEGER(21)}), "42");
    }
    EXPECT_EQ(MurreKeptApplyStatementCount(c), 0u);
    EXPECT_EQ(MurreUnkeptApplyStatementCount(c), 1u);
}

TEST(KeptApplyStatements, DoNotKeepTheirConnectionAlive) {
    DuckDB db(nullptr);
    weak_ptr<ClientContext> context;
    {
        Connection c(db);
        context = c.context;
        EXPECT_EQ(Text(c, "SELECT $1::VARCHAR", {Value("x")}), "x");
        EXPECT_EQ(MurreKeptApplyStatementCount(c), 1u);
    }
    EXPECT_TRUE(context.expired());
}

TEST(KeptApplyStatements, CoverTheOneRowApplyPath) {
    DuckDB db(nullptr);
    Connection c(db);
    const char* catalog = "0b7e1c2a-5d3f-4e6a-9b1c-2d3e4f5a6b7c";
    auto create = MurreDecodeReplicatedEntry(MurreEncodeReplicatedCreateTableMutation(
        "g1", catalog, "7", "s1", "create", "main", "t", {"id"}, {LogicalType::BIGINT}, {""}, {1}, {}));
    MurreApplyReplicatedEntryAtIndexWithOutcome(c, create, 1, 1, nullptr);
    for (uint64_t i = 0; i < 3; i++) {
        DataChunk chunk;
        chunk.Initialize(Allocator::DefaultAllocator(), {LogicalType::BIGINT}, 1);
        chunk.SetValue(0, 0, Value::BIGINT(static_cast<int64_t>(i)));
        chunk.SetCardinality(1);
        auto entry = MurreDecodeReplicatedEntry(MurreEncodeReplicatedMutation(
            "g1", catalog, "7", "s1", MurreReplicatedPayloadType::APPEND_CHUNK, "r" + std::to_string(i),
            MurreEncodeAppendChunkPayload("main", "t", chunk), ""));
        MurreApplyReplicatedEntryAtIndexWithOutcome(c, entry, i + 2, 1, nullptr);
    }
    // Only the current-catalog read, whose value the engine fixes per query, is prepared at every run.
    EXPECT_EQ(MurreUnkeptApplyStatementCount(c), 1u);
    EXPECT_GE(MurreKeptApplyStatementCount(c), 6u);
}

}  // namespace
