// Routed row chunks (append, delete, replace) and live SQL statements over one node in process.
// Keys and their groups over three groups: a g3, b g2, k2 g1, c g3, d g3.
#include <gtest/gtest.h>

#include <filesystem>

#include "duckdb.hpp"
#include "duckdb/common/types/data_chunk.hpp"
#include "extensions/murre/cluster/live/live_sql.hpp"
#include "extensions/murre/cluster/live/routed_rows.hpp"
#include "extensions/murre/testing/dml/route_node.hpp"

namespace duckdb {
namespace {

namespace fs = std::filesystem;

// Sends row chunks and SQL text through the multi-raft DML entry points and checks both the
// returned result and the rows that end up stored. A test that needs routing first calls Node(),
// which starts a node over the temporary directory made in SetUp. The entry points get no node
// argument and reach it through state outside their parameters, so a test that skips Node() sees
// routing switched off. The chunk calls are told the shard-key column by index, while the SQL call
// has to work the key out of the statement. Later steps of a test often depend on the rows left by
// earlier ones, so their order matters.
class route_rows : public ::testing::Test {
   protected:
    void SetUp() override {
        // mkdtemp overwrites the six X characters in place, so the name has to be a writable array
        // and not a pointer to a literal.
        char name[] = "/tmp/route-rows-XXXXXX";
        dir = mkdtemp(name);
    }
    void TearDown() override {
        // The node works inside dir, so it is destroyed before the directory is deleted under it.
        node.reset();
        // With an error_code argument remove_all reports a failure instead of throwing, so a
        // leftover file does not fail the test.
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
    // Meant to be called once per test: a second call would construct the new node on the same
    // directory while the old one is still alive, because the assignment destroys the old one
    // last. The reference stays valid until TearDown resets the pointer.
    MurreDmlRouteNode& Node(uint32_t groups, bool multi_shard = false) {
        MurreDmlRouteNodeOptions options;
        options.dir = dir;
        options.groups = groups;
        options.multi_shard = multi_shard;
        node = std::make_unique<MurreDmlRouteNode>(options);
        return *node;
    }
    std::string dir;
    std::unique_ptr<MurreDmlRouteNode> node;
};

// Rows of t(id, shard_key, value), all texts; a null pointer is NULL.
std::unique_ptr<DataChunk> Chunk(const std::vector<std::vector<const char*>>& rows) {
    auto owned = std::make_unique<DataChunk>();
    auto& chunk = *owned;
    // The capacity is at least 1, so an empty list still gives an initialized three-column chunk,
    // with capacity 1 and cardinality 0.
    chunk.Initialize(Allocator::DefaultAllocator(), {LogicalType::VARCHAR, LogicalType::VARCHAR, LogicalType::VARCHAR},
                     std::max<idx_t>(rows.size(), 1));
    for (idx_t r = 0; r < rows.size(); ++r) {
        // The column count is fixed at 3, so every inner list must hold three entries; a shorter
        // one would be read past its end.
        for (idx_t c = 0; c < 3; ++c) chunk.SetValue(c, r, rows[r][c] ? Value(rows[r][c]) : Value());
    }
    // SetValue does not move the row count. Without this call the chunk would hold the values but
    // still count as empty.
    chunk.SetCardinality(rows.size());
    return owned;
}

// Index of the id column. It goes together with the constraint text "(id)", and Refusals shows
// that leaving out either one is refused.
const std::vector<uint64_t> kPk = {0};

// Node() is not called here, so there is nothing to route to. The calls are otherwise well formed,
// with shard-key column 1 and request id "r", which leaves the absent node as the reason they are
// not taken.
TEST_F(route_rows, DisabledRoutesNothing) {
    auto rows_owned = Chunk({{"1", "a", "v"}});
    auto& rows = *rows_owned;
    EXPECT_FALSE(MurreTryRouteMultiRaftAppendChunk("", "", "", "t", rows, 1, "r").enabled);
    EXPECT_FALSE(MurreTryRouteMultiRaftDeleteRows("", "", "", "t", rows, 1, "(id)", kPk, "r").handled);
    EXPECT_FALSE(MurreTryRouteMultiRaftReplaceRows("", "", "", "t", rows, rows, 1, "(id)", kPk, "r").handled);
    EXPECT_FALSE(MurreTryExecuteMultiRaftDml("DELETE FROM t WHERE shard_key = 'a'", "r").handled);
}

// One running story over group g3: three rows go in, row 2 is replaced, row 1 is deleted, and then
// two more deletes name rows that are wholly or partly gone. Each call carries its own request id.
TEST_F(route_rows, AppendDeleteReplace) {
    auto& n = Node(3);
    // Keys c and d both belong to g3, so the chunk stays within one group. The quote in x'y and
    // the NULL check that values survive being written into SQL text.
    auto rows_owned = Chunk({{"1", "c", "v"}, {"2", "d", "x'y"}, {"3", "c", nullptr}});
    auto& rows = *rows_owned;
    auto appended = MurreTryRouteMultiRaftAppendChunk("", "", "", "t", rows, 1, "app");
    ASSERT_TRUE(appended.ok) << appended.reason;
    EXPECT_EQ(appended.rows, 3u);
    EXPECT_EQ(appended.commands, 2u);  // c and d are two buckets of g3
    EXPECT_EQ(n.Rows("g3"), (std::vector<std::string>{"1|c|v", "2|d|x'y", "3|c|NULL"}));

    // The old row repeats what is stored and the new one keeps id and shard key, so only the value
    // changes, from x'y to z.
    auto old_rows_owned = Chunk({{"2", "d", "x'y"}});
    auto& old_rows = *old_rows_owned;
    auto new_rows_owned = Chunk({{"2", "d", "z"}});
    auto& new_rows = *new_rows_owned;
    auto replaced = MurreTryRouteMultiRaftReplaceRows("", "", "", "t", old_rows, new_rows, 1, "(id)", kPk, "upd");
    ASSERT_TRUE(replaced.ok) << replaced.reason;
    // A routed replace reports INSERT as its operation, and so does the routed row delete below.
    // Refusals shows that empty input reports UPDATE and DELETE instead.
    EXPECT_EQ(replaced.operation, MurreDmlOperation::INSERT);
    // The chunk returned by Chunk() is a temporary that lives until the end of the full
    // expression, so it may be dereferenced in the argument list.
    auto deleted = MurreTryRouteMultiRaftDeleteRows("", "", "", "t", *Chunk({{"1", "c", "v"}}), 1, "(id)", kPk, "del");
    ASSERT_TRUE(deleted.ok) << deleted.reason;
    EXPECT_EQ(deleted.operation, MurreDmlOperation::INSERT);
    // Row 3 shares shard key c with the deleted row 1 and is still here: a row delete goes by
    // primary key, unlike the SQL delete in SqlRoutesRowsAndScopes, which takes the whole key.
    EXPECT_EQ(n.Rows("g3"), (std::vector<std::string>{"2|d|z", "3|c|NULL"}));
    // Deleting rows that are all gone already changes nothing and succeeds.
    auto gone = MurreTryRouteMultiRaftDeleteRows("", "", "", "t", *Chunk({{"1", "c", "v"}}), 1, "(id)", kPk, "del2");
    EXPECT_TRUE(gone.ok) << gone.reason;
    // rows counts what changed and commands counts what was issued, so a delete that finds nothing
    // gives 0 and 1.
    EXPECT_EQ(gone.rows, 0u);
    EXPECT_EQ(gone.commands, 1u);
    // One of two old rows still present: the precondition fails.
    auto half = MurreTryRouteMultiRaftDeleteRows("", "", "", "t", *Chunk({{"1", "c", "v"}, {"3", "c", nullptr}}), 1,
                                                 "(id)", kPk, "del3");
    // Row 1 went with request "del" while row 3 is still stored, so one of two matches. A full
    // match succeeded in "del" and no match at all succeeded in "del2"; the mixture is what fails.
    EXPECT_EQ(half.code, 4) << half.reason;
}

// Every call in the table must be refused without storing a row. After that, empty chunks show the
// opposite case, in which there is nothing to do and the call succeeds.
TEST_F(route_rows, Refusals) {
    auto& n = Node(3);
    (void)n;
    auto rows_owned = Chunk({{"1", "a", "v"}});
    auto& rows = *rows_owned;
    // Key a lives in g3 and key b in g2, so these two rows cannot go to a single group.
    auto two_groups_owned = Chunk({{"1", "a", "v"}, {"2", "b", "v"}});
    auto& two_groups = *two_groups_owned;
    // Same id as in rows but with shard key b instead of a, so as a replacement it would move the
    // row from g3 to g2.
    auto moved_owned = Chunk({{"1", "b", "v"}});
    auto& moved = *moved_owned;
    DataChunk no_columns;
    no_columns.Initialize(Allocator::DefaultAllocator(), vector<LogicalType>{});
    // The result is held by value: the routing calls run in order while the array is being built,
    // and the loop below only compares.
    struct Case {
        const char* name;
        MurreMultiRaftDmlExecutionResult result;
        uint8_t code;
        std::string reason;
    };
    // Code 5 is a missing request id, 1 a shard-key column that cannot be resolved, 3 rows or a
    // move across groups, and 6 a chunk without columns or an unusable primary key. With three
    // columns the valid key indexes are 0 to 2, so 3 is the first one refused. Old and new chunks
    // of different lengths, 2 against 1, also end in code 1.
    const Case cases[] = {
        {"append no request id", MurreTryRouteMultiRaftAppendChunk("", "", "", "t", rows, 1, ""), 5,
         "multi-raft append routing requires an ingress request_id"},
        {"append no columns", MurreTryRouteMultiRaftAppendChunk("", "", "", "t", no_columns, 1, "r"), 6,
         "multi-raft append routing requires at least one column"},
        {"append key index = columns", MurreTryRouteMultiRaftAppendChunk("", "", "", "t", rows, 3, "r"), 1,
         "multi-raft append routing could not resolve the shard key column"},
        {"append key index beyond", MurreTryRouteMultiRaftAppendChunk("", "", "", "t", rows, 9, "r"), 1,
         "multi-raft append routing could not resolve the shard key column"},
        {"append over groups", MurreTryRouteMultiRaftAppendChunk("", "", "", "t", two_groups, 1, "r"), 3, ""},
        {"delete without key", MurreTryRouteMultiRaftDeleteRows("", "", "", "t", rows, 1, "", kPk, "r"), 6,
         "DELETE on a grouped table requires a primary key for row-precise single-shard routing"},
        {"delete key out of range", MurreTryRouteMultiRaftDeleteRows("", "", "", "t", rows, 1, "(id)", {3}, "r"), 6,
         "DELETE primary-key column index out of range"},
        {"delete over groups", MurreTryRouteMultiRaftDeleteRows("", "", "", "t", two_groups, 1, "(id)", kPk, "r"), 3,
         "DELETE spans more than one shard; only provably single-shard DELETE is routed"},
        {"delete no request id", MurreTryRouteMultiRaftDeleteRows("", "", "", "t", rows, 1, "(id)", kPk, ""), 5,
         "multi-raft delete routing requires an ingress request_id"},
        {"replace without key", MurreTryRouteMultiRaftReplaceRows("", "", "", "t", rows, rows, 1, "(id)", {}, "r"), 6,
         "UPDATE on a grouped table requires a primary key for row-precise single-shard routing"},
        {"replace moves the key", MurreTryRouteMultiRaftReplaceRows("", "", "", "t", rows, moved, 1, "(id)", kPk, "r"),
         3,
         "UPDATE changes the shard key (moves the row across shards); only a shard-stable, single-shard UPDATE is "
         "routed"},
        {"replace lengths differ",
         MurreTryRouteMultiRaftReplaceRows("", "", "", "t", two_groups, rows, 1, "(id)", kPk, "r"), 1,
         "multi-raft update routing could not resolve the shard key column"},
        {"replace key out of range",
         MurreTryRouteMultiRaftReplaceRows("", "", "", "t", rows, rows, 1, "(id)", {5}, "r"), 6,
         "UPDATE primary-key column index out of range"},
        {"replace over groups",
         MurreTryRouteMultiRaftReplaceRows("", "", "", "t", two_groups, two_groups, 1, "(id)", kPk, "r"), 3,
         "UPDATE spans more than one shard; only provably single-shard UPDATE is routed"},
    };
    for (auto& c : cases) {
        // A refusal still counts as handled, which sets it apart from the calls in
        // DisabledRoutesNothing.
        EXPECT_TRUE(c.result.handled) << c.name;
        EXPECT_FALSE(c.result.ok) << c.name;
        EXPECT_EQ(c.result.code, c.code) << c.name << ": " << c.result.reason;
        // An empty reason in the table means that the text is not compared; the append over groups
        // uses this.
        if (!c.reason.empty()) { EXPECT_EQ(c.result.reason, c.reason) << c.name; }
    }
    // These are the groups of the keys b and a used above. The counts are unsigned, so a sum of 0
    // means that both are 0.
    EXPECT_EQ(n.RowCount("g2") + n.RowCount("g3"), 0u);
    auto empty_owned = Chunk({});
    auto& empty = *empty_owned;
    EXPECT_TRUE(MurreTryRouteMultiRaftAppendChunk("", "", "", "t", empty, 1, "r").ok);
    // Without rows there is no key and so no group to choose. The call still succeeds and names
    // the operation that was asked for.
    auto empty_delete = MurreTryRouteMultiRaftDeleteRows("", "", "", "t", empty, 1, "(id)", kPk, "r");
    EXPECT_TRUE(empty_delete.ok);
    EXPECT_EQ(empty_delete.operation, MurreDmlOperation::DELETE);
    EXPECT_EQ(MurreTryRouteMultiRaftReplaceRows("", "", "", "t", empty, empty, 1, "(id)", kPk, "r").operation,
              MurreDmlOperation::UPDATE);
}

// A named-group table has no shard-key column: every row routes with the empty key.
TEST_F(route_rows, AppendWithoutShardKeyColumn) {
    // With a single group both rows land in g1, although their second column holds different
    // texts.
    auto& n = Node(1);
    // Index -1 says that the table has no shard-key column. That differs from 3 or 9 in Refusals,
    // which claim a column the chunk lacks and are refused.
    auto appended =
        MurreTryRouteMultiRaftAppendChunk("", "", "", "t", *Chunk({{"1", "a", "v"}, {"2", "b", "v"}}), -1, "app");
    ASSERT_TRUE(appended.ok) << appended.reason;
    // Both rows share the empty key and therefore one bucket, so two rows make one command.
    EXPECT_EQ(appended.commands, 1u);
    EXPECT_EQ(n.RowCount("g1"), 2u);
}

// Values cross as SQL literals, so the test checks one value from end to end through the store and
// then the literal text for several types.
TEST_F(route_rows, ValuesTravelAsLiteralsThatReadBack) {
    auto& n = Node(1);
    DataChunk rows;
    rows.Initialize(Allocator::DefaultAllocator(), {LogicalType::VARCHAR, LogicalType::VARCHAR, LogicalType::VARCHAR});
    rows.SetValue(0, 0, Value("nul"));
    rows.SetValue(1, 0, Value("a"));
    // The explicit length 3 keeps the NUL and the y after it; built from a plain C string the
    // value would end after x.
    rows.SetValue(2, 0, Value(std::string("x\0y", 3)));
    rows.SetCardinality(1);
    auto appended = MurreTryRouteMultiRaftAppendChunk("", "", "", "t", rows, 1, "nul");
    ASSERT_TRUE(appended.ok) << appended.reason;
    // The length is computed inside the database and cast to text for the comparison. 3 shows that
    // the byte after the NUL arrived, where a cut at the NUL would give 1.
    auto stored = n.Store().QueryRows("g1", "SELECT length(value)::VARCHAR FROM t WHERE id = 'nul'");
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0][0], "3");

    // A non-text value becomes its quoted text plus a cast, so -5 turns into '-5'::INTEGER. NULL
    // stays bare, and VARCHAR needs no cast but has its quotes doubled.
    EXPECT_EQ(MurreRoutedValueLiteral(Value::INTEGER(-5)), "'-5'::INTEGER");
    EXPECT_EQ(MurreRoutedValueLiteral(Value()), "NULL");
    EXPECT_EQ(MurreRoutedValueLiteral(Value("it's")), "'it''s'");
    EXPECT_EQ(MurreRoutedValueLiteral(Value::DOUBLE(0.1)), "'0.1'::DOUBLE");
    // The length 2 is given because the second byte is a NUL. Both bytes come out as \x escapes,
    // so the literal holds no raw binary.
    EXPECT_EQ(MurreRoutedValueLiteral(Value::BLOB(std::string("\x01\x00", 2))), "'\\x01\\x00'::BLOB");
    // A value whose text does not cast back to its type is refused before anything is proposed.
    try {
        MurreRoutedValueLiteral(Value::POINTER(42));
        // Reached when nothing was thrown. It records a failure, so the test cannot pass merely
        // because the catch block was skipped.
        ADD_FAILURE() << "a value that does not read back was carried";
    } catch (std::exception& e) {
        EXPECT_NE(std::string(e.what()).find("multi-raft routing cannot carry this POINTER value"), std::string::npos)
            << e.what();
    }
}

// Statements that are either left to the caller or refused, with the exact code and reason for
// each. None of them may store a row.
TEST_F(route_rows, SqlShapes) {
    auto& n = Node(3);
    // handled false goes with code 0 and an empty reason: the text is not taken for routing. Every
    // refusal has handled true.
    struct Case {
        const char* sql;
        bool handled;
        uint8_t code;
        const char* reason;
    };
    // A semicolon inside a comment or a string does not split the text, and several statements are
    // refused once one of them is DML, so "SELECT 1; SELECT 2" passes through. Code 6 covers
    // shapes that cannot be routed. Code 2 means the predicate does not pin the shard key to a
    // finite set of constants: a range, an OR, or an IN list holding NULL or a column all fail. A
    // foreign catalog qualifier gives code 4 for INSERT but 6 for UPDATE.
    const Case cases[] = {
        {"  SELECT 1", false, 0, ""},
        {"SELECT 1 -- ; not a separator", false, 0, ""},
        {"SELECT ';'", false, 0, ""},
        {"SELECT 1; DELETE FROM t WHERE shard_key = 'a'", true, 6, "multi-raft DML requires exactly one statement"},
        {"select/**/1; DELETE FROM t WHERE shard_key = 'a'", true, 6, "multi-raft DML requires exactly one statement"},
        {"SELECT $$x$$; DELETE FROM t WHERE shard_key = 'a'", true, 6, "multi-raft DML requires exactly one statement"},
        {"DELETE FROM t WHERE shard_key = 'a'; SELECT 1", true, 6, "multi-raft DML requires exactly one statement"},
        {"SELECT 1; SELECT 2", false, 0, ""},
        {"CREATE TABLE x(i INT)", false, 0, ""},
        {"INSERT INTO t VALUS ('1', 'a', 'v')", true, 6, "multi-raft DML could not be parsed"},
        {"/* c */ INSERT INTO t VALUS ('1')", false, 0, ""},
        {"SELEC 1", false, 0, ""},
        {"INSERT INTO t DEFAULT VALUES", true, 6, "unsupported INSERT shape"},
        {"INSERT INTO t VALUES ('1','a','v') RETURNING id", true, 6, "unsupported INSERT shape"},
        {"INSERT INTO t VALUES ('1','a','v') ON CONFLICT DO NOTHING", true, 6, "unsupported INSERT shape"},
        {"WITH x AS (SELECT 1) INSERT INTO t VALUES ('1','a','v')", true, 6, "unsupported INSERT shape"},
        {"INSERT INTO t SELECT '1', 'a', 'v'", true, 6, "INSERT routing only supports direct VALUES"},
        {"INSERT INTO t (id, value) VALUES ('1', 'v')", true, 6,
         "INSERT must provide id, shard key, and value columns"},
        {"INSERT INTO t VALUES ('1', 'a')", true, 6, "INSERT row does not contain required columns"},
        {"INSERT INTO t VALUES ('1', 'a', NULL)", true, 6,
         "INSERT routing requires constant id, shard key, and value expressions"},
        {"INSERT INTO t VALUES (1+1, 'a', 'v')", true, 6,
         "INSERT routing requires constant id, shard key, and value expressions"},
        {"INSERT INTO other.main.t VALUES ('1', 'a', 'v')", true, 4,
         "DML target catalog qualifier does not match request catalog scope"},
        {"UPDATE other.main.t SET value = 'x' WHERE shard_key = 'a'", true, 6,
         "DML target catalog qualifier does not match request catalog scope"},
        {"UPDATE t SET value = 'x', id = '2' WHERE shard_key = 'a'", true, 6,
         "UPDATE routing only supports SET value = <constant>"},
        {"UPDATE t SET id = 'x' WHERE shard_key = 'a'", true, 6, "UPDATE routing only supports SET value = <constant>"},
        {"UPDATE t SET value = NULL WHERE shard_key = 'a'", true, 6,
         "UPDATE routing requires a constant value expression"},
        {"UPDATE t SET value = 'x' FROM t2 WHERE shard_key = 'a'", true, 6, "unsupported UPDATE shape"},
        {"UPDATE t SET value = 'x' WHERE shard_key = 'a' RETURNING id", true, 6, "unsupported UPDATE shape"},
        {"UPDATE t SET value = 'x'", true, 2, "UPDATE requires a shard-key predicate"},
        {"UPDATE t SET value = 'x' WHERE shard_key = 'a' OR shard_key = 'c'", true, 2,
         "predicate does not prove finite shard-key values"},
        {"UPDATE t SET value = 'x' WHERE shard_key BETWEEN 'a' AND 'c'", true, 2,
         "predicate does not prove finite shard-key values"},
        {"DELETE FROM t", true, 2, "DELETE requires a shard-key predicate"},
        {"DELETE FROM t USING t2 WHERE shard_key = 'a'", true, 6, "unsupported DELETE shape"},
        {"DELETE FROM t WHERE shard_key IN ('a', NULL)", true, 2, "predicate does not prove finite shard-key values"},
        {"DELETE FROM t WHERE shard_key IN ('a', id)", true, 2, "predicate does not prove finite shard-key values"},
        {"DELETE FROM nope WHERE shard_key = 'a'", true, 4, "catalog cache miss for table (refresh required)"},
    };
    for (auto& c : cases) {
        auto result = MurreTryExecuteMultiRaftDml(c.sql, "r");
        // enabled reflects the running node, so it is true even for statements that are not
        // handled.
        EXPECT_TRUE(result.enabled) << c.sql;
        EXPECT_EQ(result.handled, c.handled) << c.sql << ": " << result.reason;
        EXPECT_EQ(result.code, c.code) << c.sql << ": " << result.reason;
        EXPECT_EQ(result.reason, c.reason) << c.sql;
    }
    EXPECT_EQ(n.RowCount("g1") + n.RowCount("g2") + n.RowCount("g3"), 0u);
}

// Statements that do get routed, followed by the scope rules. The rows left by one step are the
// input of the next.
TEST_F(route_rows, SqlRoutesRowsAndScopes) {
    auto& n = Node(3);
    // The column list is not in table order, so values must be matched by name: c is the shard key
    // and the row is stored as 1|c|v.
    auto in_order = MurreTryExecuteMultiRaftDml("INSERT INTO t (value, id, shard_key) VALUES ('v', '1', 'c')", "r7");
    ASSERT_TRUE(in_order.ok) << in_order.reason;
    EXPECT_EQ(n.Rows("g3"), (std::vector<std::string>{"1|c|v"}));
    // The scope's own catalog qualifier passes; the table key is then "main.t", which has no map.
    auto qualified = MurreTryExecuteMultiRaftDml("INSERT INTO default_catalog.main.t VALUES ('2', 'd', 'v')", "r8");
    EXPECT_EQ(qualified.reason, "catalog cache miss for table (refresh required)");
    // Request id r8 is used again after the refused statement and works. Keys d and c are two
    // buckets of g3, hence two commands.
    auto two = MurreTryExecuteMultiRaftDml("INSERT INTO t VALUES ('2', 'd', 'v'), ('3', 'c', 'w')", "r8");
    ASSERT_TRUE(two.ok) << two.reason;
    EXPECT_EQ(two.commands, 2u);
    // The id condition does not narrow the delete. Rows 1|c|v and 3|c|w both have key c and both
    // go, which leaves 2|d|v.
    auto deleted = MurreTryExecuteMultiRaftDml("DELETE FROM t WHERE shard_key = 'c' AND id = '1'", "r9");
    ASSERT_TRUE(deleted.ok) << deleted.reason;
    // The SQL path reports DELETE, while the row-chunk delete in AppendDeleteReplace reports
    // INSERT.
    EXPECT_EQ(deleted.operation, MurreDmlOperation::DELETE);
    EXPECT_EQ(n.Rows("g3"), (std::vector<std::string>{"2|d|v"}));  // the whole key is deleted

    struct ScopeCase {
        MurreMultiRaftDmlScope scope;
        uint8_t code;
        const char* reason;
    };
    // With the flag set and both ids empty, a scope is demanded. Giving just one of the two ids is
    // refused whether the flag is true or false. A complete scope with another tenant passes that
    // check and then finds no such table in the catalog cache.
    const ScopeCase scopes[] = {
        {{"", "", true}, 4, "multi-raft DML requires explicit tenant/catalog scope"},
        {{"default_tenant", "", true},
         4,
         "multi-raft DML tenant/catalog scope must include both tenant_id and catalog_id"},
        {{"", "default_catalog", false},
         4,
         "multi-raft DML tenant/catalog scope must include both tenant_id and catalog_id"},
        {{"other_tenant", "default_catalog", true}, 4, "catalog cache miss for table (refresh required)"},
    };
    for (auto& s : scopes) {
        auto result = MurreTryExecuteMultiRaftDml("DELETE FROM t WHERE shard_key = 'd'", "r10", s.scope);
        EXPECT_EQ(result.code, s.code) << s.reason;
        EXPECT_EQ(result.reason, s.reason);
    }
    // The scope that matches the node lets the same DELETE through, and it removes the last row,
    // 2|d|v.
    auto scoped = MurreTryExecuteMultiRaftDml("DELETE FROM t WHERE shard_key = 'd'", "r11",
                                              {"default_tenant", "default_catalog", true});
    EXPECT_TRUE(scoped.ok) << scoped.reason;
    // SQL statements need a request id just as row chunks do, with the same code 5.
    EXPECT_EQ(MurreTryExecuteMultiRaftDml("DELETE FROM t WHERE shard_key = 'd'", "").code, 5);
    EXPECT_EQ(n.RowCount("g3"), 0u);
}

}  // namespace
}  // namespace duckdb
