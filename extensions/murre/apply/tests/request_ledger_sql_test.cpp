// The request ledger statements run on a real database: quoting of hostile texts, the lookup shapes,
// watermark advances, pruning windows and the view's split of a payload identity.
#include <gtest/gtest.h>

#include "duckdb.hpp"
#include "extensions/murre/apply/request_ledger_sql.hpp"

namespace {

using namespace duckdb;

// Runs the generated statements on an in-memory database without the apply code around them, so
// each test sees what the SQL itself does. Tests that index into a statement list depend on the
// order in which the builder returns it.
class Ledger : public ::testing::Test {
   protected:
    DuckDB db{nullptr};
    Connection con{db};

    void SetUp() override {
        // The schema comes first, then the two tables, and the view last, because DuckDB resolves
        // the tables of a view when it is created.
        Run("CREATE SCHEMA murre_internal");
        for (auto& sql : MurreDurableRequestLedgerSchemaStatements()) Run(sql);
        for (auto& sql : MurreDedupWatermarkSchemaStatements()) Run(sql);
        Run(MurreDmlRequestsViewStatement());
    }

    // The assertion leaves only this helper. The test goes on after a failed statement, but is
    // marked as failed with the error and the SQL.
    void Run(const std::string& sql) {
        auto result = con.Query(sql);
        ASSERT_FALSE(result->HasError()) << result->GetError() << "\n" << sql;
    }
    // For statements that are expected to fail; an empty string means that the statement
    // succeeded.
    std::string Error(const std::string& sql) {
        auto result = con.Query(sql);
        return result->HasError() ? result->GetError() : "";
    }
    // Returns values and not text, so that tests can compare strings holding NUL bytes exactly. A
    // failed query is reported and gives no rows, so callers that index into the result check its
    // size first where it may be empty.
    std::vector<std::vector<Value>> Rows(const std::string& sql) {
        auto result = con.Query(sql);
        EXPECT_FALSE(result->HasError()) << result->GetError() << "\n" << sql;
        std::vector<std::vector<Value>> rows;
        if (result->HasError()) return rows;
        for (idx_t r = 0; r < result->RowCount(); r++) {
            std::vector<Value> row;
            for (idx_t c = 0; c < result->ColumnCount(); c++) row.push_back(result->GetValue(c, r));
            rows.push_back(row);
        }
        return rows;
    }
    uint64_t Count(const std::string& table) {
        return Rows("SELECT count(*) FROM " + table)[0][0].GetValue<uint64_t>();
    }

    // The hash, index 10, term 2 and metadata are the same for every row, so a test sets only what
    // it is about. An empty identity stands for a request that carries no payload identity.
    static MurreDurableRequestOutcomeRow Outcome(std::string group, std::string catalog, std::string tenant,
                                                 std::string request, std::string code, std::string identity = "") {
        MurreDurableRequestOutcomeRow row;
        row.group_id = std::move(group);
        row.catalog_id = std::move(catalog);
        row.tenant_id = std::move(tenant);
        row.request_id = std::move(request);
        row.entry_hash = 42;
        row.applied_index = 10;
        row.applied_term = 2;
        row.outcome_code = std::move(code);
        row.result_metadata = "meta";
        row.payload_identity = std::move(identity);
        return row;
    }
};

TEST_F(Ledger, HostileTextsKeepEveryByte) {
    // Quotes, multi-byte characters and NUL bytes in every text the statements carry.
    const std::string nul("\0", 1);
    // The two-byte character makes the group id 5 bytes but 4 characters long, so a key counted in
    // characters would differ from one counted in bytes. The request id tries to end its literal
    // and drop a table.
    auto row = Outcome("g\xc3\xa9'1", "c'" + nul + "x", "7", "r'" + nul + "'; DROP TABLE t; --", "ok");
    row.result_metadata = "it's" + nul + "bad";
    // The witness for the DROP in the request id: if that text ever ran as SQL, the count on t
    // further down would fail.
    Run("CREATE TABLE t(i INT)");
    Run(MurreDurableRequestOutcomeInsertSql(row, true));
    auto stored = Rows(
        "SELECT group_id, catalog_id, request_id, result_metadata, request_lookup_key FROM "
        "murre_internal.result_cache");
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0][0].GetValue<std::string>(), row.group_id);
    EXPECT_EQ(stored[0][1].GetValue<std::string>(), row.catalog_id);
    EXPECT_EQ(stored[0][2].GetValue<std::string>(), row.request_id);
    EXPECT_EQ(stored[0][3].GetValue<std::string>(), row.result_metadata);
    // Built by the C++ function and compared with the column the insert wrote, as lookups search
    // by this key.
    auto key = MurreRequestLookupKey(row.group_id, row.catalog_id, row.tenant_id, row.request_id);
    EXPECT_EQ(stored[0][4].GetValue<std::string>(), key);
    EXPECT_EQ(Count("t"), 0u);

    // The backfill computes the same key from byte lengths.
    Run("UPDATE murre_internal.result_cache SET request_lookup_key = ''");
    // Statement 4 of the schema list fills in keys that are empty. It has to agree with the C++
    // key for these bytes too, or filled-in rows could not be found.
    Run(MurreDurableRequestLedgerSchemaStatements()[4]);
    EXPECT_EQ(Rows("SELECT request_lookup_key FROM murre_internal.result_cache")[0][0].GetValue<std::string>(), key);

    // The epoch is hostile as well, because the lookup also carries it into its search for a
    // watermark. There is no watermark yet, so a single row comes back.
    MurreDurableRequestKey lookup{row.group_id, row.catalog_id, row.tenant_id, row.request_id, "e'" + nul};
    auto found = Rows(MurreDurableRequestLookupSql(lookup, ""));
    ASSERT_EQ(found.size(), 1u);
    // Column 0 tells an outcome from a watermark, column 3 is the outcome code and column 4 the
    // metadata.
    EXPECT_EQ(found[0][0].ToString(), "request");
    EXPECT_EQ(found[0][3].ToString(), "ok");
    EXPECT_EQ(found[0][4].GetValue<std::string>(), row.result_metadata);

    // After the scope come the epoch, session and request id, then sequence 3, index 10 and term
    // 2.
    MurreDedupWatermarkAdvance advance{
        row.group_id, row.catalog_id, row.tenant_id, "e'" + nul, "s'" + nul, row.request_id, 3, 10, 2};
    // The statements form one sequence of checks and writes and have to run in the order given.
    for (auto& sql : MurreDedupWatermarkAdvanceSql(advance)) Run(sql);
    auto mark = Rows("SELECT session_id, request_epoch, last_request_id FROM murre_internal.dedup_watermark");
    ASSERT_EQ(mark.size(), 1u);
    EXPECT_EQ(mark[0][0].GetValue<std::string>(), advance.session_id);
    EXPECT_EQ(mark[0][1].GetValue<std::string>(), advance.request_epoch);
    EXPECT_EQ(mark[0][2].GetValue<std::string>(), advance.last_request_id);
}

TEST_F(Ledger, QuotingForms) {
    EXPECT_EQ(MurreSqlQuoteLiteral("it's"), "'it''s'");
    EXPECT_EQ(MurreSqlQuoteLiteral(""), "''");
    // A NUL is joined in through chr(0) and not written inside the quotes. The parentheses keep
    // the joined text a single operand wherever it is placed.
    EXPECT_EQ(MurreSqlQuoteLiteral(std::string("a\0b", 3)), "('a' || chr(0) || 'b')");
    // The dot separates schema and table, and each part is quoted by itself. Quoting the whole
    // would name one table called "s.t".
    EXPECT_EQ(MurreQuoteDmlTableIdentifier("s.t"), "\"s\".\"t\"");
    EXPECT_EQ(MurreQuoteDmlTableIdentifier("a\"b"), "\"a\"\"b\"");
    // Each of these has an empty part at the start, at the end, in the middle or as the whole
    // name.
    for (const char* bad : {"", ".t", "s.", "s..t"}) {
        try {
            MurreQuoteDmlTableIdentifier(bad);
            // Reached only when the call above did not throw.
            ADD_FAILURE() << bad;
        } catch (InvalidInputException& e) {
            // Searches within the text, since what() can carry more than the bare message.
            EXPECT_NE(std::string(e.what()).find("DML apply table identifier is empty"), std::string::npos);
        }
    }
}

TEST_F(Ledger, GuardedInsertWritesAnOutcomeOnce) {
    auto row = Outcome("g", "c", "7", "r", "ok");
    Run(MurreDurableRequestOutcomeInsertSql(row, true));
    Run(MurreDurableRequestOutcomeInsertSql(row, true));
    EXPECT_EQ(Count("murre_internal.result_cache"), 1u);
    // The table itself accepts a duplicate. Writing an outcome once rests entirely on the guard
    // that the flag turns on.
    Run(MurreDurableRequestOutcomeInsertSql(row, false));
    EXPECT_EQ(Count("murre_internal.result_cache"), 2u);
}

TEST_F(Ledger, LookupShapes) {
    // Four rows that differ in what a lookup must match: no identity, a conflict code, a payload
    // identity, and the old layout with neither catalog nor tenant.
    Run(MurreDurableRequestOutcomeInsertSql(Outcome("g", "c", "7", "plain", "ok"), true));
    Run(MurreDurableRequestOutcomeInsertSql(Outcome("g", "c", "7", "conflicted", "request_identity_conflict"), true));
    Run(MurreDurableRequestOutcomeInsertSql(Outcome("g", "c", "7", "dml", "ok", "3:dml00"), true));
    // A row of the layout without catalog and tenant.
    Run(MurreDurableRequestOutcomeInsertSql(Outcome("g", "", "", "legacy", "precondition_failed", "3:dml00"), true));

    // Lists what a lookup returns as "kind:outcome;" for each row. The epoch is left empty, so
    // only stored outcomes can appear.
    auto kinds = [&](const std::string& request, const std::string& identity, const std::string& catalog = "c",
                     const std::string& tenant = "7") {
        std::string out;
        for (auto& row : Rows(MurreDurableRequestLookupSql({"g", catalog, tenant, request, ""}, identity))) {
            out += row[0].ToString() + ":" + row[3].ToString() + ";";
        }
        return out;
    };
    // The identity has to match as well as the id: "dml" is found with "3:dml00" and not without
    // it. A conflict row is never an answer. The legacy row is found from catalog c and tenant 7
    // only because the identity vouches that it is the same request.
    struct Case {
        const char* request;
        const char* identity;
        const char* kinds;
    } cases[] = {
        {"plain", "", "request:ok;"},
        {"conflicted", "", ""},
        {"dml", "", ""},
        {"dml", "3:dml00", "request:ok;"},
        {"legacy", "3:dml00", "request:precondition_failed;"},
        {"legacy", "", ""},
        {"absent", "3:dml00", ""},
    };
    for (auto& c : cases) EXPECT_EQ(kinds(c.request, c.identity), c.kinds) << c.request << " " << c.identity;

    // Only a scoped lookup with an identity reaches for the legacy key.
    auto legacy_branch = MurreRequestLookupKey("g", "", "", "r");
    // A catalog alone, with the tenant empty, is already enough to make the lookup scoped.
    EXPECT_NE(MurreDurableRequestLookupSql({"g", "c", "", "r", ""}, "1:x").find(legacy_branch), std::string::npos);
    // With both empty, the ordinary key is the legacy key itself, so searching for the key would
    // prove nothing. The test looks for the text of the second branch instead.
    EXPECT_EQ(MurreDurableRequestLookupSql({"g", "", "", "r", ""}, "1:x").find("UNION ALL SELECT group_id"),
              std::string::npos);
    EXPECT_EQ(MurreDurableRequestLookupSql({"g", "c", "7", "r", ""}, "").find(legacy_branch), std::string::npos);
}

TEST_F(Ledger, WatermarkOnlyMovesUp) {
    // Without an epoch, or with sequence 0, a request has no place in an order, so there is
    // nothing to run.
    EXPECT_TRUE(MurreDedupWatermarkAdvanceSql({"g", "c", "7", "", "s", "r", 5, 1, 1}).empty());
    EXPECT_TRUE(MurreDedupWatermarkAdvanceSql({"g", "c", "7", "e", "s", "r", 0, 1, 1}).empty());
    // Runs one advance and returns the scope's row as "session/sequence/index". It also checks
    // each time that the scope still has exactly one row.
    auto advance = [&](const std::string& session, uint64_t sequence, uint64_t index) {
        for (auto& sql : MurreDedupWatermarkAdvanceSql(
                 {"g", "c", "7", "e", session, "r" + std::to_string(sequence), sequence, index, 1})) {
            Run(sql);
        }
        auto row = Rows("SELECT session_id, request_sequence, applied_index FROM murre_internal.dedup_watermark");
        EXPECT_EQ(row.size(), 1u);
        return row[0][0].ToString() + "/" + row[0][1].ToString() + "/" + row[0][2].ToString();
    };
    // Repeating sequence 5 at index 11 keeps index 10, and sequence 3 is behind. Only 8 moves the
    // row, which then takes over the session and index as well.
    EXPECT_EQ(advance("s1", 5, 10), "s1/5/10");
    EXPECT_EQ(advance("s1", 5, 11), "s1/5/10");
    EXPECT_EQ(advance("s2", 3, 12), "s1/5/10");
    EXPECT_EQ(advance("s2", 8, 13), "s2/8/13");

    // No outcome is stored for this id, so the only row is the watermark of the epoch, with its
    // sequence in column 5.
    auto high_water = Rows(MurreDurableRequestLookupSql({"g", "c", "7", "gone", "e"}, ""));
    ASSERT_EQ(high_water.size(), 1u);
    EXPECT_EQ(high_water[0][0].ToString() + "=" + high_water[0][5].ToString(), "watermark=8");

    Run("INSERT INTO murre_internal.dedup_watermark SELECT * FROM murre_internal.dedup_watermark");
    // The first statement is the check for duplicate rows and fails before any later statement has
    // written.
    auto sql = MurreDedupWatermarkAdvanceSql({"g", "c", "7", "e", "s2", "r", 9, 14, 1});
    EXPECT_NE(Error(sql[0]).find("dedup watermark scope cardinality violation"), std::string::npos);
    // On the empty table, statement 4 is run without the writing steps before it. It finds no row
    // that has reached sequence 9 and raises its error, which is how a lost write would show.
    Run("DELETE FROM murre_internal.dedup_watermark");
    EXPECT_NE(Error(sql[4]).find("dedup watermark advancement postcondition failed"), std::string::npos);
}

// Outcomes are pruned once the applied index exceeds the retention, and a second statement joins
// in once it exceeds 16 times that. With 10 retained, 160 gives one statement and 161 gives two.
// With 2^60 retained, 16 times that does not fit in 64 bits; a product wrapped to 0 would wrongly
// give two.
TEST_F(Ledger, PruneWindows) {
    struct Case {
        uint64_t applied;
        uint64_t retain;
        size_t statements;
    } cases[] = {
        {10, 10, 0}, {0, 0, 0}, {11, 10, 1}, {160, 10, 1}, {161, 10, 2}, {UINT64_MAX, uint64_t(1) << 60, 1},
    };
    for (auto& c : cases) {
        EXPECT_EQ(MurreDurableRequestLedgerPruneSql("g", c.applied, c.retain).size(), c.statements)
            << c.applied << "/" << c.retain;
    }
    // Rows at index 0 survive; the boundary row goes.
    for (uint64_t index : {0, 5, 6, 7}) {
        auto row = Outcome("g", "c", "7", "r" + std::to_string(index), "ok");
        row.applied_index = index;
        Run(MurreDurableRequestOutcomeInsertSql(row, false));
    }
    Run(MurreDurableRequestOutcomeInsertSql(Outcome("other'g", "c", "7", "x", "ok"), false));
    // The cutoff is 10 - 4 = 6, so 5 and 6 are deleted and 7 stays. The applied index 10 is well
    // below 64, so no second statement is made.
    for (auto& sql : MurreDurableRequestLedgerPruneSql("g", 10, 4)) Run(sql);
    auto left = Rows("SELECT group_id || '@' || applied_index FROM murre_internal.result_cache ORDER BY ALL");
    std::string joined;
    for (auto& row : left) joined += row[0].ToString() + " ";
    EXPECT_EQ(joined, "g@0 g@7 other'g@10 ");
}

TEST_F(Ledger, ViewSplitsThePayloadIdentity) {
    // The identity is the byte length of the type, a colon, the type and then the hex bytes. The
    // 20 tells the view where the type ends, as nothing separates it from "abcd".
    auto identity = MurrePayloadIdentity("murre.dml.command.v1", MurreHexEncode("\xab\xcd"));
    EXPECT_EQ(identity, "20:murre.dml.command.v1abcd");
    auto row = Outcome("g", "c", "7", "r", "precondition_failed", identity);
    row.result_metadata = "refused";
    Run(MurreDurableRequestOutcomeInsertSql(row, true));
    // This row has no payload identity, so the view must leave it out; that is why one row is
    // expected from two.
    Run(MurreDurableRequestOutcomeInsertSql(Outcome("g", "c", "7", "plain", "ok"), true));
    auto rows = Rows(
        "SELECT raft_group_id, request_id, payload_type, payload_hex, applied, rejection_reason, "
        "applied_index FROM murre_internal.multiraft_dml_requests");
    ASSERT_EQ(rows.size(), 1u);
    std::string joined;
    for (auto& v : rows[0]) joined += v.ToString() + "|";
    // An outcome other than ok reads as not applied, and its metadata becomes the rejection
    // reason.
    EXPECT_EQ(joined, "g|r|murre.dml.command.v1|abcd|false|refused|10|");
}

TEST(LedgerTexts, OutcomeCodesAndKeys) {
    MurreMultiRaftApplyOutcome outcome;
    // Every code from 0 to 5 must survive the way to its stored name and back, or rows already
    // written could no longer be answered.
    for (int i = 0; i <= 5; i++) {
        auto code = static_cast<MurreMultiRaftApplyOutcome>(i);
        ASSERT_TRUE(MurreParseDurableRequestOutcomeCode(MurreMultiRaftApplyOutcomeName(code), outcome));
        EXPECT_EQ(outcome, code);
    }
    // Parsing neither trims nor ignores case, so a damaged code is refused and not taken for a
    // near match.
    for (const char* bad : {"OK", " ok", "precondition_failed ", ""}) {
        EXPECT_FALSE(MurreParseDurableRequestOutcomeCode(bad, outcome)) << bad;
    }
    // Group, catalog and tenant each carry their byte length, so neighbouring parts cannot run
    // into each other: "ab" with "c" differs from "a" with "bc". The request id comes last and
    // needs no length.
    EXPECT_EQ(MurreRequestLookupKey("g1", "c", "", "r-7"), "2:g11:c0:r-7");
    // One character but two bytes, hence the 2. The expected text is split because a 0 right after
    // \xa9 would be read as part of the escape.
    EXPECT_EQ(MurreRequestLookupKey("\xc3\xa9", "", "", "r"),
              "2:\xc3\xa9"
              "0:0:r");
    // Here all four parts have a length, including the epoch at the end.
    EXPECT_EQ(MurreDmlRequestScopeKey("g", "c", "7", "ep"), "1:g1:c1:72:ep");
}

}  // namespace
