// The grouping forms of ALTER TABLE: tokens, grammar, the plan's parameters, and execution's
// refusals before anything reaches a server.
#include <gtest/gtest.h>

#include "duckdb.hpp"
#include "engine/tests/tenant_test_support.hpp"
#include "extensions/murre/functions/grouping_ddl.hpp"
#include "extensions/murre/loader/murre_plan_hooks.hpp"

namespace {

using namespace tenant_test;
using duckdb::MurreGroupingParseData;
using duckdb::ParserExtensionResultType;

// Brackets make token borders and empty tokens visible in one comparable string: the tokens x,
// empty, y give "[x][][y]", while no tokens at all give "".
std::string Joined(const std::vector<std::string>& tokens) {
    std::string out;
    for (auto& t : tokens) out += "[" + t + "]";
    return out;
}

// The cases fix what the grammar can rely on. Whitespace separates tokens, parentheses and commas
// stand alone, a dotted name stays one token, and an unquoted semicolon is dropped. Quotes are
// stripped but protect spaces, parentheses, commas and semicolons inside them, and an opening
// quote also ends the word before it. Words keep their case, so matching keywords without regard
// to case is left to the grammar.
TEST(GroupingDdl, Tokens) {
    struct Case {
        const char* query;
        const char* tokens;
    };
    for (auto& c : std::initializer_list<Case>{
             {"ALTER TABLE c.s.t SET GROUP g;", "[ALTER][TABLE][c.s.t][SET][GROUP][g]"},
             {"a(b,c)d", "[a][(][b][,][c][)][d]"},
             {"x 'My Group' y", "[x][My Group][y]"},
             {"x '' y", "[x][][y]"},
             {"x'(a, b);'y", "[x][(a, b);][y]"},
             {"  \t\n ", ""},
             {"'open", "[open]"},  // an unterminated quote keeps what it read
         }) {
        EXPECT_EQ(Joined(duckdb::murre::GroupingDdlTokens(c.query)), c.tokens) << c.query;
    }
}

// "!" and the error, "-" not recognised, else kind|table|group|key|count.
std::string Parse(const std::string& query) {
    // The parser is called directly with null extension info, so the grammar is tested without a
    // DuckDB instance.
    auto result = duckdb::MurreGroupingDdlParse(nullptr, query);
    switch (result.type) {
        // This result is how a parser extension declines a statement: DuckDB then reports its own
        // syntax error.
        case ParserExtensionResultType::DISPLAY_ORIGINAL_ERROR:
            return "-";
        case ParserExtensionResultType::DISPLAY_EXTENSION_ERROR:
            // The grouping errors carry no position in the query, so the optional location has to
            // stay unset.
            EXPECT_FALSE(result.error_location.IsValid());
            return "!" + result.error;
        case ParserExtensionResultType::PARSE_SUCCESSFUL:
            break;
    }
    // Both error results have returned by now, so parse_data is present and has the grouping type.
    // The cast must stay below the switch.
    auto& d = static_cast<MurreGroupingParseData&>(*result.parse_data);
    auto copy = d.Copy();
    EXPECT_EQ(copy->ToString(), "murre-grouping-ddl(" + d.table + ")");
    // The kind prints as its number: 0 for a named group, 1 for DEFAULT, 2 for SHARD BY and 3 for
    // SET GROUPS. Fields that a form does not use stay empty or 0, so "SHARD BY (k) GROUPS 8" on
    // c.s.t reads "2|c.s.t||k|8".
    return std::to_string(static_cast<int>(d.kind)) + "|" + d.table + "|" + d.group_name + "|" + d.shard_key + "|" +
           std::to_string(d.count);
}

// The grammar checks shape, not meaning. It passes on unqualified tables and counts such as -1 or
// 4294967296, since the name and the upper limit are judged at execution. A count must fit a
// signed 64-bit integer: 9223372036854775807 passes and one more is refused. SHARD BY without
// GROUPS gets 1, but an explicit 0 stays 0. Other ALTER forms are declined, not turned into
// errors.
TEST(GroupingDdl, Grammar) {
    struct Case {
        const char* query;
        const char* outcome;
    };
    for (auto& c : std::initializer_list<Case>{
             {"ALTER TABLE c.s.t SET GROUP g", "0|c.s.t|g||0"},
             {"alter table c.s.t set group g", "0|c.s.t|g||0"},
             {"ALTER TABLE c.s.t SET GROUP 'My Group'", "0|c.s.t|My Group||0"},
             {"ALTER TABLE c.s.t SET GROUP default", "1|c.s.t|||0"},
             {"ALTER TABLE c.s.t SET GROUP", "!ALTER TABLE ... SET GROUP requires a group name or DEFAULT"},
             {"ALTER TABLE c.s.t SET GROUP ''", "!ALTER TABLE ... SET GROUP requires a non-empty group name"},
             {"ALTER TABLE c.s.t SET GROUPS 4;", "3|c.s.t|||4"},
             {"ALTER TABLE c.s.t SET GROUPS -1", "3|c.s.t|||-1"},
             {"ALTER TABLE c.s.t SET GROUPS 4294967296", "3|c.s.t|||4294967296"},
             {"ALTER TABLE c.s.t SET GROUPS 12abc", "3|c.s.t|||12"},
             {"ALTER TABLE c.s.t SET GROUPS 9223372036854775807", "3|c.s.t|||9223372036854775807"},
             {"ALTER TABLE c.s.t SET GROUPS 9223372036854775808",
              "!ALTER TABLE ... SET GROUPS count must be an integer"},
             {"alter table c.s.t set groups x", "!ALTER TABLE ... SET GROUPS count must be an integer"},
             {"ALTER TABLE c.s.t SET GROUPS", "!ALTER TABLE ... SET GROUPS requires a count"},
             {"ALTER TABLE c.s.t SHARD BY (k)", "2|c.s.t||k|1"},
             {"ALTER TABLE c.s.t SHARD BY (k) GROUPS 8", "2|c.s.t||k|8"},
             {"ALTER TABLE c.s.t SHARD BY (k) GROUPS 0", "2|c.s.t||k|0"},
             {"ALTER TABLE c.s.t SHARD BY (k) extra words", "2|c.s.t||k|1"},
             {"ALTER TABLE c.s.t SHARD BY (a, b)", "!ALTER TABLE ... SHARD BY requires (column)"},
             {"ALTER TABLE c.s.t SHARD BY k", "!ALTER TABLE ... SHARD BY requires (column)"},
             {"ALTER TABLE c.s.t SHARD BY (k) GROUPS", "!ALTER TABLE ... SHARD BY ... GROUPS requires a count"},
             {"ALTER TABLE c.s.t SHARD BY (k) GROUPS many", "!ALTER TABLE ... GROUPS count must be an integer"},
             {"ALTER TABLE t SET GROUP g", "0|t|g||0"},
             {"ALTER TABLE c.s.t RENAME TO u", "-"},
             {"ALTER VIEW v SET GROUP g", "-"},
             {"ALTER TABLE c.s.t", "-"},
             {"SELECT 1", "-"},
         }) {
        EXPECT_EQ(Parse(c.query), c.outcome) << c.query;
    }
}

TEST(GroupingDdl, PlanParameters) {
    duckdb::DuckDB db(nullptr);
    duckdb::Connection con(db);
    auto parsed = duckdb::MurreGroupingDdlParse(nullptr, "ALTER TABLE c.s.t SHARD BY (k) GROUPS 3");
    // Planning takes ownership of the parse data, so parsed.parse_data must not be used after this
    // call.
    auto plan = duckdb::MurreGroupingDdlPlan(nullptr, *con.context, std::move(parsed.parse_data));
    EXPECT_EQ(plan.function.name, "murre_grouping_ddl_exec");
    ASSERT_EQ(plan.parameters.size(), 5u);
    // The parameters are positional: kind, table, group name, shard key, count. The order is a
    // contract between the plan and the function that executes it, so both sides have to change
    // together.
    EXPECT_EQ(plan.parameters[0], duckdb::Value::INTEGER(2));
    EXPECT_EQ(plan.parameters[1], duckdb::Value("c.s.t"));
    // SHARD BY has no group name, and the empty string from the parser turns into a NULL here. The
    // NULL keeps the VARCHAR type, so the argument's type does not depend on the form used.
    EXPECT_TRUE(plan.parameters[2].IsNull());
    EXPECT_EQ(plan.parameters[2].type(), duckdb::LogicalType::VARCHAR);
    EXPECT_EQ(plan.parameters[3], duckdb::Value("k"));
    EXPECT_EQ(plan.parameters[4], duckdb::Value::BIGINT(3));
    // The statement asks for no valid DuckDB transaction and declares no modified database, so
    // DuckDB does not treat it as a write to one of its own catalogs.
    EXPECT_FALSE(plan.requires_valid_transaction);
    EXPECT_TRUE(plan.modified_databases.empty());
    EXPECT_EQ(plan.return_type, duckdb::StatementReturnType::QUERY_RESULT);
}

// The cases show the order of the refusals: syntax first, then the count limit, then the switch
// for sharded SQL. 4294967296 fails on the limit, while 4294967295 gets as far as the switch. The
// unqualified table t also stops at the switch, before its name is checked.
TEST(GroupingDdl, StatementsThroughTheEngine) {
    duckdb::DuckDB db(nullptr);
    duckdb::Connection con(db);
    // The text starts at the colon because each form puts its own name in front, as in "ALTER
    // TABLE SET GROUP DEFAULT".
    const std::string blocked =
        ": Multi-Raft table-sharded / cross-group SQL is not enabled on the public SQL path; use catalog_group for "
        "the GA single-group tenant/catalog path.";
    struct Case {
        const char* sql;
        std::string error;
    };
    for (auto& c : std::initializer_list<Case>{
             {"ALTER TABLE c.s.t SET GROUP", "ALTER TABLE ... SET GROUP requires a group name or DEFAULT"},
             {"alter table c.s.t set groups x", "ALTER TABLE ... SET GROUPS count must be an integer"},
             {"ALTER TABLE c.s.t SET GROUP g", "ALTER TABLE SET GROUP" + blocked},
             {"ALTER TABLE c.s.t SET GROUP DEFAULT", "ALTER TABLE SET GROUP DEFAULT" + blocked},
             {"ALTER TABLE c.s.t SHARD BY (k) GROUPS 4294967296",
              "ALTER TABLE SHARD BY group count must be at most 4294967295"},
             {"ALTER TABLE c.s.t SET GROUPS 4294967296",
              "ALTER TABLE SET GROUPS group count must be at most 4294967295"},
             {"ALTER TABLE c.s.t SET GROUPS 4294967295", "ALTER TABLE SET GROUPS" + blocked},
             {"ALTER TABLE t SET GROUPS 2", "ALTER TABLE SET GROUPS" + blocked},
             {"ALTER TABLE c.s.t FROB", "Parser Error"},
         }) {
        auto error = Error(con, c.sql);
        EXPECT_TRUE(Contains(error, c.error)) << c.sql << "\n  got: " << error;
        // DuckDB marks internal exceptions with this word. A refusal of user input must not
        // surface as one.
        EXPECT_FALSE(Contains(error, "INTERNAL")) << c.sql;
    }
    // The engine still parses its own ALTER TABLE forms.
    ASSERT_EQ(Error(con, "CREATE TABLE t(a INTEGER)"), "");
    // Error gives an empty string on success, so the rename has to run and not merely parse. It
    // needs the table created just above.
    EXPECT_EQ(Error(con, "ALTER TABLE t RENAME TO u"), "");
}

}  // namespace
