// Committed entries applied to a group database file: exactly once per index and per request,
// refusals every replica reaches alike stored as outcomes, batches that isolate a refused child,
// the test hooks, and the statements and row changes the dispatcher runs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "duckdb.hpp"
#include "duckdb/common/error_data.hpp"
#include "extensions/murre/apply/replicated/apply_sql_helpers.hpp"
#include "extensions/murre/apply/replicated/catalog_scope.hpp"
#include "extensions/murre/apply/replicated/replicated_apply_schema.hpp"
#include "extensions/murre/apply/replicated/replicated_apply_spine.hpp"
#include "extensions/murre/apply/replicated/replicated_apply_test_hooks.hpp"
#include "extensions/murre/apply/replicated/replicated_request_dedup.hpp"
#include "extensions/murre/apply/replicated/transaction_batch_children.hpp"
#include "extensions/murre/apply/replicated/typed_mutation_statement.hpp"
#include "extensions/murre/wire/murre_typed_mutation_entries.hpp"
#include "extensions/murre/wire/murre_typed_payloads.hpp"

namespace replicated_apply_spine_test {

using namespace duckdb;
using T = MurreReplicatedPayloadType;

// Lower-case with hyphens, the one spelling that the UUID check in the CatalogScope test accepts.
constexpr const char* kCatalog = "0b7e1c2a-5d3f-4e6a-9b1c-2d3e4f5a6b7c";

// Gives the message without its exception type, or "no refusal" when the call succeeds, so the
// same helper serves tests that expect success.
std::string Refusal(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return ErrorData(e).RawMessage();
    }
    return "no refusal";
}

// Turns a deterministic refusal into its five record numbers: format, kind, reason, error_type and
// detail. Other exceptions get the prefix "plain: ", so a test notices when a refusal that should
// carry a record becomes an ordinary failure.
std::string RecordOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const MurreDeterministicApplyException& e) {
        auto& r = e.record;
        return std::to_string(r.format) + "," + std::to_string(r.kind) + "," + std::to_string(r.reason) + "," +
               std::to_string(r.error_type) + "," + std::to_string(r.detail);
    } catch (const std::exception& e) {
        return "plain: " + ErrorData(e).RawMessage();
    }
    return "none";
}

MurreReplicatedEntry Decode(const std::string& bytes) {
    return MurreDecodeReplicatedEntry(bytes);
}

// Goes through encoder and decoder, so the fields derived from the request id are set as in a
// decoded entry; an id such as jseq:lane:5:x comes out with envelope version 2. Group, catalog and
// tenant are fixed, and Physical() relies on the last two.
MurreReplicatedEntry Mutation(T type, const std::string& payload, const std::string& request,
                              const std::string& session = "s1") {
    return Decode(MurreEncodeReplicatedMutation("g1", kCatalog, "7", session, type, request, payload, ""));
}

// The text "NULL" stands for an SQL NULL, so it cannot be used as an ordinary value. The chunk has
// the default capacity of one standard vector, which is the most rows a caller may pass.
std::string Rows(const std::vector<std::pair<int64_t, std::string>>& rows, const std::string& table = "t") {
    DataChunk chunk;
    chunk.Initialize(Allocator::DefaultAllocator(), {LogicalType::BIGINT, LogicalType::VARCHAR});
    for (idx_t r = 0; r < rows.size(); r++) {
        chunk.SetValue(0, r, Value::BIGINT(rows[r].first));
        chunk.SetValue(1, r, rows[r].second == "NULL" ? Value(LogicalType::VARCHAR) : Value(rows[r].second));
    }
    chunk.SetCardinality(rows.size());
    return MurreEncodeAppendChunkPayload("main", table, chunk);
}

// defaults takes one text for each column, id first and then v, with an empty text for no DEFAULT.
// Tests that need equal rows pass an empty constraint list, since the usual primary key forbids
// them.
std::string CreateT(const std::vector<std::string>& constraints = {"PRIMARY KEY (id)"},
                    const std::vector<std::string>& defaults = {"", ""}) {
    return MurreEncodeCreateTablePayload("main", "t", {"id", "v"}, {LogicalType::BIGINT, LogicalType::VARCHAR},
                                         defaults, {1, 0}, constraints);
}

// Gives each test a database file of its own and a running log index. At and Batch take the next
// index by themselves, while tests of replays pass an index directly and leave the counter where
// it is.
class Apply : public ::testing::Test {
   protected:
    std::filesystem::path file;
    std::unique_ptr<DuckDB> db;
    std::unique_ptr<Connection> con;
    // The last index handed out. It is raised before use, so the first apply of a test runs at
    // index 1, which matters wherever a test expects literal index numbers.
    uint64_t index = 0;

    void SetUp() override {
        file = std::filesystem::temp_directory_path() /
               ("murre_apply_spine_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".db");
        Remove();
        db = std::make_unique<DuckDB>(file.string());
        con = std::make_unique<Connection>(*db);
    }
    void TearDown() override {
        // The hooks are settings of the whole process. They are cleared even after a failed test,
        // or an armed failure, hold or delay would hit the next one.
        MurreSetReplicatedApplyFailuresForTesting(0);
        MurreSetReplicatedBatchChildRejectionsForTesting(0);
        MurreSetReplicatedApplyCommitHoldForTesting("");
        MurreSetReplicatedApplyCommitDelayForTesting(0);
        con.reset();
        db.reset();
        Remove();
    }
    void Remove() {
        std::filesystem::remove(file);
        // The log file goes too: a log left without its database would otherwise lie beside the
        // next new file of the same name.
        std::filesystem::remove(file.string() + ".wal");
    }
    // Cells are joined with | and each row ends with ; so two rows read as 1|a;2|b;. A statement
    // without result rows gives an empty text, and an INSERT gives its row count, such as 1;.
    std::string Query(const std::string& sql) {
        auto result = con->Query(sql);
        if (result->HasError()) return "error: " + result->GetError();
        std::string out;
        for (idx_t r = 0; r < result->RowCount(); r++) {
            for (idx_t c = 0; c < result->ColumnCount(); c++) out += (c ? "|" : "") + result->GetValue(c, r).ToString();
            out += ";";
        }
        return out;
    }
    // Apply writes to a schema whose name is derived from catalog, tenant and logical schema, so
    // checks on the tables have to look there and not in main.
    std::string Physical() { return MurreReplicatedPhysicalSchemaNameForScope(kCatalog, "7", "main"); }
    // Sorted by all columns, so comparisons do not depend on the order in which rows were stored.
    std::string TableRows() { return Query("SELECT id, v FROM " + Physical() + ".t ORDER BY ALL"); }
    // Gives the outcome's name, followed by its message if there is one. The index is taken before
    // the apply, so a call that throws has used its index too and the next one moves on.
    std::string At(const MurreReplicatedEntry& e, MurreReplicatedApplyTransactionMetrics* metrics = nullptr) {
        auto r = MurreApplyReplicatedEntryAtIndexWithOutcome(*con, e, ++index, 1, metrics);
        return std::string(MurreMultiRaftApplyOutcomeName(r.outcome)) + (r.message.empty() ? "" : ": " + r.message);
    }
    // The whole list is applied at one log index, and the result has one outcome name for each
    // entry in the order given. Messages are left out; tests read them from the ledger.
    std::string Batch(const std::vector<MurreReplicatedEntry>& entries,
                      MurreReplicatedApplyTransactionMetrics* metrics = nullptr) {
        std::string out;
        for (auto& r : MurreApplyReplicatedEntriesAtIndexWithOutcomes(*con, entries, ++index, 1, metrics)) {
            out += std::string(MurreMultiRaftApplyOutcomeName(r.outcome)) + ";";
        }
        return out;
    }
    // Takes index 1 when it is the first apply of a test, so the next entry runs at index 2. The
    // table has a primary key on id, which the tests of refused duplicates need.
    void CreateTable() { ASSERT_EQ(At(Mutation(T::CREATE_TABLE, CreateT(), "create")), "ok"); }
};

TEST(CatalogScope, IdentityTextsAndPhysicalNames) {
    struct {
        const char* text;
        bool uuid;
    } uuids[] = {{"0b7e1c2a-5d3f-4e6a-9b1c-2d3e4f5a6b7c", true},
                 {"0B7E1C2A-5D3F-4E6A-9B1C-2D3E4F5A6B7C", false},
                 {"0b7e1c2a5d3f4e6a9b1c2d3e4f5a6b7c", false},
                 {"{0b7e1c2a-5d3f-4e6a-9b1c-2d3e4f5a6b7c}", false},
                 {"", false}};
    // The same UUID in upper case, without hyphens or in braces is refused. With one spelling for
    // each catalog, names and keys built from the text cannot differ for the same UUID.
    for (auto& c : uuids) EXPECT_EQ(MurreIsCanonicalCatalogUuid(c.text), c.uuid) << c.text;
    struct {
        const char* text;
        bool canonical;
    } tenants[] = {{"7", true},   {"4294967295", true}, {"0", false},          {"007", false},
                   {"+7", false}, {" 7", false},        {"4294967296", false}, {"", false}};
    // Accepted are decimal texts from 1 to 4294967295 without sign, blank or leading zero.
    // 4294967296 is one past the 32-bit range and must be refused, not wrapped round to 0.
    for (auto& c : tenants) EXPECT_EQ(MurreIsCanonicalNonZeroU32(c.text), c.canonical) << c.text;

    auto main = MurreReplicatedPhysicalSchemaNameForScope(kCatalog, "7", "main");
    // "main" has 4 characters, so the scope prefix has 23. The prefix depends on catalog and
    // tenant alone, and the logical schema name is appended as it is.
    EXPECT_EQ(main.size(), 27u);
    EXPECT_EQ(main, MurreReplicatedPhysicalSchemaPrefixForScope(kCatalog, "7") + "main");
    EXPECT_EQ(main.rfind("__M_c", 0), 0u);
    // Both pairs join to "abc". The prefixes must still differ, or two scopes would share their
    // physical schemas.
    EXPECT_NE(MurreReplicatedPhysicalSchemaPrefixForScope("ab", "c"),
              MurreReplicatedPhysicalSchemaPrefixForScope("a", "bc"));
    // The system schema is not scoped: its name passes through unchanged, with its upper case
    // kept.
    EXPECT_EQ(MurreReplicatedPhysicalSchemaNameForScope(kCatalog, "7", "INFORMATION_SCHEMA"), "INFORMATION_SCHEMA");
    // The first two names already look like scoped ones, with a prefix that closes with two
    // underscores, and would be ambiguous. The others have punctuation, a blank or a non-ASCII
    // byte, or are empty.
    for (auto* refused : {"__M_c0123__x", "__QM_u7__x", "a-b", "a.b", "a\"b", "a b", "\x80", ""}) {
        EXPECT_NE(Refusal([&] { MurreReplicatedPhysicalSchemaNameForScope(kCatalog, "7", refused); }), "no refusal")
            << refused;
    }
    // These begin like a scoped name but lack the closing pair of underscores, so they are
    // ordinary names and get the prefix.
    for (auto* accepted : {"__M_c0123", "__QM_u7x"}) {
        EXPECT_EQ(MurreReplicatedPhysicalSchemaNameForScope(kCatalog, "7", accepted),
                  MurreReplicatedPhysicalSchemaPrefixForScope(kCatalog, "7") + accepted);
    }
    EXPECT_EQ(Refusal([&] { MurreReplicatedPhysicalSchemaPrefixForScope(std::string(257, 'c'), "7"); }),
              "typed mutation catalog_id exceeds maximum length");
}

TEST_F(Apply, ScopeBindingIsDurableAndRefusesToMove) {
    // The match is asked below before any entry has been applied, so the bindings table has to be
    // made here first.
    MurreEnsureReplicatedInternalTables(*con);
    MurreReplicatedEntry binding;
    binding.group_id = "g1";
    binding.payload = "g1";
    binding.catalog_group = "cg1";
    binding.catalog_id = kCatalog;
    binding.tenant_id = "7";
    binding.payload_type = static_cast<uint32_t>(T::CATALOG_SCOPE_BINDING);
    binding.request_id = "bind-1";
    auto too_long = binding;
    // 513 characters are one too many and 512 are still accepted, so this pair fixes the exact
    // limit for the target group that the payload carries.
    too_long.payload = std::string(513, 'g');
    EXPECT_EQ(Refusal([&] { MurreValidateCatalogScopeBindingEntry(too_long); }),
              "CATALOG_SCOPE_BINDING requires route group, target group, catalog_group, and canonical catalog UUID");
    too_long.payload = std::string(512, 'g');
    MurreValidateCatalogScopeBindingEntry(too_long);
    // The builder checks the same rule, the UUID before the owner.
    EXPECT_EQ(Refusal([&] {
                  MurreEncodeReplicatedCatalogScopeBinding("g1", "g1", "0B7E1C2A-5D3F-4E6A-9B1C-2D3E4F5A6B7C", "007",
                                                           "b", "cg1");
              }),
              "CATALOG_SCOPE_BINDING requires route group, target group, catalog_group, and canonical catalog UUID");
    EXPECT_EQ(Refusal([&] { MurreEncodeReplicatedCatalogScopeBinding("g1", "g1", kCatalog, "007", "b", "cg1"); }),
              "CATALOG_SCOPE_BINDING storage-owner tenant must be a canonical non-zero u32");
    // The builder sets the session id itself. Its callers do not pass one.
    EXPECT_EQ(Decode(MurreEncodeReplicatedCatalogScopeBinding("g1", "g2", kCatalog, "7", "b", "cg1")).session_id,
              "catalog_scope_binding");

    std::string reason;
    EXPECT_FALSE(MurreCatalogScopeBindingMatches(*con, "g1", kCatalog, "7", "cg1", reason));
    EXPECT_EQ(reason, std::string("Product catalog ") + kCatalog + " has no durable catalog-group binding");
    // Besides storing the row, a binding creates the physical schema for main, so a table can be
    // created in that scope straight afterwards.
    EXPECT_EQ(At(binding), "ok");
    EXPECT_EQ(Query("SELECT count(*) FROM duckdb_schemas() WHERE schema_name = '" + Physical() + "'"), "1;");
    auto again = binding;
    // A new request id keeps the ledger from answering, so this really binds a second time. The
    // same placement is accepted and the table keeps its one row.
    again.request_id = "bind-2";
    EXPECT_EQ(At(again), "ok");
    EXPECT_EQ(Query("SELECT count(*) FROM murre_internal.catalog_scope_bindings"), "1;");
    auto moved = binding;
    moved.request_id = "bind-3";
    // The conflict comes back as a stored outcome, not as an exception, and its text names the
    // existing binding. The match that follows shows that the first placement still stands.
    moved.catalog_group = "cg2";
    EXPECT_EQ(At(moved), std::string("precondition_failed: catalog scope binding conflict: catalog ") + kCatalog +
                             " is durably bound to owner 7, catalog_group cg1, group_id g1");
    EXPECT_TRUE(MurreCatalogScopeBindingMatches(*con, "g1", kCatalog, "7", "cg1", reason));
    // The spelling is checked before the table is read, so the reason speaks of the required form
    // and not of a missing binding.
    EXPECT_FALSE(
        MurreCatalogScopeBindingMatches(*con, "g1", "0B7E1C2A-5D3F-4E6A-9B1C-2D3E4F5A6B7C", "7", "cg1", reason));
    EXPECT_EQ(reason, "Product catalog placement requires group, catalog_group, and canonical catalog UUID");
    // An entry whose catalog group names another placement is refused before it changes anything.
    auto elsewhere = Decode(MurreEncodeReplicatedMutation("g1", kCatalog, "7", "s1", T::CREATE_SCHEMA, "elsewhere",
                                                          MurreEncodeCreateSchemaPayload("x"), "cg9"));
    EXPECT_EQ(At(elsewhere).rfind("precondition_failed: Product catalog", 0), 0u);

    auto owner8 = binding;
    owner8.tenant_id = "8";
    // The indexes arrive out of order on purpose. The first index is the smallest seen and the
    // last the largest: 10 gives 10 and 10, then 7 lowers the first to 7, then 12 raises the last
    // to 12.
    for (uint64_t at : {10, 7, 12}) MurreRecordCatalogGroupIdentity(*con, owner8, at);
    EXPECT_EQ(Query("SELECT first_applied_index, last_seen_applied_index FROM murre_internal.catalog_group_identities "
                    "WHERE tenant_id = '8'"),
              "7|12;");
}

TEST(ApplyScanner, KeywordsNamesAndReferences) {
    size_t at = 0;
    // A keyword has to end at a word boundary: the S after TABLE makes this a longer identifier.
    EXPECT_FALSE(MurreSqlMatchKeyword("TABLES", at, "TABLE"));
    at = 0;
    EXPECT_FALSE(MurreSqlMatchKeyword("_TABLE", at, "TABLE"));
    at = 0;
    // Leading blanks and comments are skipped. The blank, the 7 characters of the comment and
    // another blank take positions 0 to 8, table takes 9 to 13, and the position stops at 14, on
    // the bracket.
    EXPECT_TRUE(MurreSqlMatchKeyword(" /* c */ table(", at, "TABLE"));
    EXPECT_EQ(at, 14u);
    static const char* const if_not_exists[] = {"IF", "NOT", "EXISTS"};
    at = 0;
    // IF and NOT match but the third word does not. The position has to return to 0, so that the
    // caller can try another reading from the same place.
    EXPECT_FALSE(MurreSqlMatchKeywords("IF NOT x", at, if_not_exists, 3));
    EXPECT_EQ(at, 0u);

    std::string text = "c . s.t";
    at = 0;
    // Blanks around the dots belong to no part, so this gives c, s and t. The tail drops the
    // catalog and joins the last two parts without blanks.
    auto name = MurreSqlParseDottedName(text, at);
    EXPECT_EQ(name.parts, 3u);
    EXPECT_EQ(MurreSqlNameTail(text, name), "s.t");
    at = 0;
    // A quoted name that is not closed gives zero parts, which callers can tell from a valid name.
    EXPECT_EQ(MurreSqlParseDottedName("\"open", at).parts, 0u);

    struct {
        const char* text;
        const char* schema;
        const char* out;
    } cases[] = {
        {"SELECT 's.x' -- s.y\n", "s", "SELECT 's.x' -- s.y\n"},
        {"x.s.y", "s", "x.s.y"},
        {"S.y", "s", "P.S.y"},
        {"s + 1", "s", "s + 1"},
        {"INSERT INTO s.t SELECT * FROM s.u", "s", "INSERT INTO P.s.t SELECT * FROM P.s.u"},
        {"\"S\".y s.y", "\"S\"", "P.\"S\".y s.y"},
    };
    // A prefix is added just where the schema is the first part of a dotted name. Strings,
    // comments, a middle part as in x.s.y and a bare column s stay as they are. Unquoted names
    // match in either case, while a quoted schema matches its quoted spelling and leaves s.y
    // alone.
    for (auto& c : cases) EXPECT_EQ(MurreQualifySchemaReferences(c.text, c.schema, "P."), c.out) << c.text;
}

TEST_F(Apply, StatementsAimAtTheCurrentCatalogAndSortTheirRefusals) {
    auto other = file.string() + ".other";
    std::filesystem::remove(other);
    ASSERT_EQ(Query("ATTACH '" + other + "' AS other_db; CREATE SCHEMA other_db.s; CREATE SCHEMA s"), "");
    // A two-part schema name keeps to the current catalog.
    MurreExecuteTypedMutationStatement(*con, "DROP SCHEMA other_db.s");
    // Both databases had a schema s. The one in the current catalog was dropped, although the
    // statement named other_db, and the other is still there.
    EXPECT_EQ(Query("SELECT database_name FROM duckdb_schemas() WHERE schema_name = 's' ORDER BY 1"), "other_db;");
    // The default has a dot inside a string, which must not be read as a table reference when the
    // statement's names are qualified. Lower-case keywords have to be recognised as well.
    MurreExecuteTypedMutationStatement(*con,
                                       "create table if not exists t(i INT PRIMARY KEY, j VARCHAR DEFAULT 's.t')");
    MurreExecuteTypedMutationStatement(*con, "insert or ignore into t VALUES (1, 'a')");
    EXPECT_EQ(Query("SELECT * FROM t"), "1|a;");
    // Creating a table that exists and dropping one that does not give records that differ in the
    // last number, 2 against 1, so the two cases stay distinguishable after they are stored.
    EXPECT_EQ(RecordOf([&] { MurreExecuteTypedMutationStatement(*con, "CREATE TABLE t(i INT)"); }), "1,2,0,13,2");
    EXPECT_EQ(RecordOf([&] { MurreExecuteTypedMutationStatement(*con, "DROP TABLE missing"); }), "1,2,0,13,1");
    EXPECT_EQ(RecordOf([&] { MurreExecuteTypedMutationStatement(*con, "INSERT OR x INTO t VALUES (1)"); }),
              "1,2,0,14,4");
    // Two statements in one text are refused before either runs, as an ordinary exception without
    // a record. The count below shows that t is still there with its row.
    EXPECT_EQ(RecordOf([&] { MurreExecuteTypedMutationStatement(*con, "DROP TABLE t; DROP TABLE u"); }),
              "plain: typed mutation statement must be exactly one SQL statement");
    EXPECT_EQ(Query("SELECT count(*) FROM t"), "1;");
    // The file has to be detached before it is deleted, since the connection still has it open.
    con->Query("DETACH other_db");
    std::filesystem::remove(other);
}

TEST_F(Apply, FragmentsMustGiveTheSameResultOnEveryReplica) {
    // Turning text into this type, or taking an hour from it, uses the session's time zone, which
    // may differ by node. That is why some expressions are refused for this type and accepted for
    // others.
    const auto tz = LogicalType::TIMESTAMP_TZ;
    struct Case {
        const char* text;
        LogicalType type;
    } refused_defaults[] = {
        {"random()", {}},
        {"now()", {}},
        {"nextval('s')", {}},
        {"(SELECT 1)", {}},
        {"0); DROP TABLE t; --", {}},
        {"uuid()", {}},
        // Settings, plans, the server's own functions and the engine's build differ by node.
        {"current_setting('temp_directory')", LogicalType::VARCHAR},
        {"json_serialize_plan('SELECT * FROM read_parquet(''/etc/hostname'')')", LogicalType::VARCHAR},
        {"murre_check_token('x', 'y')", {}},
        {"version()", {}},
        {"system.main.upper('x')", {}},
        // The host's own macro under a built-in's name: the text names the built-in, the engine
        // binds the macro.
        {"lower('X')", LogicalType::VARCHAR},
        {"'2024-01-01 10:00'::TIMESTAMPTZ", {}},
        {"'2024-01-01 10:00'", tz},
    };
    // Shadows the built-in lower for the loop below. Once the macro is dropped, the same call is
    // accepted, which shows that the refusal came from what the name binds to and not from its
    // text.
    ASSERT_EQ(Query("CREATE MACRO lower(x) AS current_setting('temp_directory')"), "");
    for (auto& c : refused_defaults) {
        EXPECT_EQ(RecordOf([&] { MurreCheckReplicatedDefaultSql(*con, c.text, c.type); }), "1,2,0,14,4") << c.text;
    }
    ASSERT_EQ(Query("DROP MACRO lower"), "");
    // The length is given explicitly because a plain C string would end at the NUL byte and leave
    // just "1", which is a valid default.
    EXPECT_EQ(RecordOf([&] { MurreCheckReplicatedDefaultSql(*con, std::string("1\0", 2), {}); }), "1,2,0,14,4");
    // The check returns the expression as the engine prints it after parsing, not the text passed
    // in, so callers get one normal form for equal expressions: 1+2 becomes (1 + 2).
    EXPECT_EQ(MurreCheckReplicatedDefaultSql(*con, "1+2", LogicalType::BIGINT), "(1 + 2)");
    EXPECT_EQ(MurreCheckReplicatedDefaultSql(*con, "lower('X')", LogicalType::VARCHAR), "lower('X')");
    // Functions of the standard's own syntax, which the parser names in schema "main".
    for (const char* text :
         {"trim('  x ')", "trim(both 'x' from 'xax')", "substring('abc' from 1 for 2)", "position('b' in 'abc')"}) {
        EXPECT_NE(MurreCheckReplicatedDefaultSql(*con, text, LogicalType::VARCHAR), "") << text;
    }
    EXPECT_NE(MurreCheckReplicatedDefaultSql(*con, "extract(year from DATE '2024-01-01')", LogicalType::BIGINT), "");
    // NULL needs no conversion from text, so it is accepted even for the zoned type.
    EXPECT_EQ(MurreCheckReplicatedDefaultSql(*con, "NULL", tz), "NULL");
    // A TIMESTAMP without a zone reads the same on every node, so formatting it is allowed, unlike
    // the zoned literals above.
    EXPECT_EQ(MurreCheckReplicatedDefaultSql(*con, "strftime(TIMESTAMP '2024-01-01', '%Y')", LogicalType::VARCHAR),
              "strftime(CAST('2024-01-01' AS TIMESTAMP), '%Y')");

    // The constraint check needs the columns' types: whether an expression depends on the time
    // zone shows only once ts is known to be zoned.
    ColumnList columns;
    columns.AddColumn(ColumnDefinition("id", LogicalType::BIGINT));
    columns.AddColumn(ColumnDefinition("ts", tz));
    // Besides volatile and node-dependent checks, the list has texts that are more than one
    // constraint: one that closes the bracket early and goes on with another statement, and two
    // that add a column definition.
    for (auto* refused : {"CHECK (now() > 0)", "PRIMARY KEY (a)) ; DROP TABLE t; --", "CHECK (random() < 0.5)", "b INT",
                          "UNIQUE (a), c INT", "CHECK (current_setting('threads') = '4')",
                          "CHECK (date_part('hour', ts) > 3)", "CHECK (ts > '2024-01-01 10:00')"}) {
        EXPECT_EQ(RecordOf([&] { MurreCheckReplicatedConstraintSql(*con, refused, columns); }), "1,2,0,14,4")
            << refused;
    }
    // An accepted constraint also comes back in the parser's own form, with added brackets and
    // upper-case keywords.
    EXPECT_EQ(MurreCheckReplicatedConstraintSql(*con, "CHECK (id >= 0)", columns), "CHECK((id >= 0))");
    EXPECT_EQ(MurreCheckReplicatedConstraintSql(*con, "CHECK (ts IS NOT NULL)", columns), "CHECK((ts IS NOT NULL))");
    EXPECT_EQ(MurreCheckReplicatedConstraintSql(*con, "primary key (id)", columns), "PRIMARY KEY(id)");

    // Refused at apply: stored alike on every replica, nothing created.
    EXPECT_EQ(At(Mutation(T::CREATE_TABLE, CreateT({}, {"", "random()"}), "volatile")).rfind("precondition_failed", 0),
              0u);
    EXPECT_EQ(At(Mutation(T::CREATE_TABLE, CreateT({"CHECK (id > 0)) ; DROP TABLE keep; --"}), "inject"))
                  .rfind("precondition_failed", 0),
              0u);
    // Both refused entries left no table behind, so the valid definition that follows can use the
    // same name.
    EXPECT_EQ(Query("SELECT count(*) FROM duckdb_tables() WHERE table_name = 't'"), "0;");
    EXPECT_EQ(At(Mutation(T::CREATE_TABLE, CreateT({"CHECK (id > 0)"}, {"", "'x' || 'y'"}), "fine")), "ok");
    // An explicit NULL in the chunk is written as NULL; the column's DEFAULT does not replace it.
    EXPECT_EQ(At(Mutation(T::APPEND_CHUNK, Rows({{1, "NULL"}}), "a1")), "ok");
    // Adding a column goes through the same check as creating a table, even when the table already
    // has rows.
    EXPECT_EQ(
        At(Mutation(T::ADD_COLUMN, MurreEncodeAddColumnPayload("main", "t", "w", LogicalType::INTEGER, false, "now()"),
                    "add-volatile"))
            .rfind("precondition_failed", 0),
        0u);
}

// A replicated DEFAULT is written into every row on every node: the leader refuses one whose value
// is past its bound before proposing it, having evaluated it with little more memory than that.
TEST_F(Apply, AReplicatedDefaultIsHeldToTheLeadersBound) {
    // Runs the leader's check alone, without applying anything. The table main.t named in the
    // payloads is not created in this test, so the check works from the payload's text.
    auto check = [&](T type, const std::string& payload) {
        return Refusal([&] { MurreCheckTypedMutationExpressions(*con, static_cast<uint32_t>(type), payload); });
    };
    auto add = [&](const std::string& text, const LogicalType& type = LogicalType::VARCHAR) {
        return check(T::ADD_COLUMN, MurreEncodeAddColumnPayload("main", "t", "w", type, false, text));
    };
    // The refusals name the setting that raises the limit, so these expectations also hold the
    // setting's name in place.
    const std::string bound = "a replicated DEFAULT may hold (murre_replicated_default_limit)";
    struct Case {
        std::string text;
        LogicalType type;
        std::string refusal;
    } cases[] = {
        {"repeat('x', 10000000)", LogicalType::VARCHAR,
         "typed mutation default produces 9.5 MiB, more than the 64.0 KiB " + bound + ": repeat('x', 10000000)"},
        // Two thousand copies of a 1 MB string are refused before they are made.
        {"repeat(repeat('x', 1000000), 2000)", LogicalType::VARCHAR, "produces more than the 64.0 KiB " + bound},
        {"repeat('x', 40000) || repeat('y', 40000)", LogicalType::VARCHAR, "produces 78.1 KiB, more than the 64.0 KiB"},
        {"repeat('x', 60000)", LogicalType::VARCHAR, "no refusal"},
        {"'x' || lower('Y')", LogicalType::VARCHAR, "no refusal"},
        {"42", LogicalType::INTEGER, "no refusal"},
    };
    // The first two numbers in this file are the total and the resident size in pages. The first
    // is read into pages and ignored; the resident size is what the test compares.
    std::ifstream statm("/proc/self/statm");
    int64_t pages = 0, before = 0, after = 0;
    statm >> pages >> before;
    // The limit of 64 KiB is 65,536 bytes. 10,000,000 bytes print as 9.5 MiB and 80,000 as 78.1
    // KiB, both too large, while 60,000 pass. The nested repeat would be about 2 GB, and its
    // message gives no size because the value is not built.
    for (auto& c : cases) {
        auto refusal = add(c.text, c.type);
        EXPECT_NE(refusal.find(c.refusal), std::string::npos) << c.text << " -> " << refusal;
    }
    // The file is opened anew, since the first stream has already read its snapshot.
    std::ifstream("/proc/self/statm") >> pages >> after;
    // 256 MiB leaves room for the 10 MB values and the engine's own growth, but not for the 2 GB
    // string, so building that value would fail here.
    EXPECT_LT((after - before) * ::sysconf(_SC_PAGESIZE), int64_t(256) << 20);
    const std::string big = "repeat('x', 10000000)";
    // SET DEFAULT and CREATE TABLE carry their defaults in other payloads and must meet the same
    // limit as ADD COLUMN.
    EXPECT_NE(check(T::SET_DEFAULT, MurreEncodeSetDefaultPayload("main", "t", "v", true, big)).find(bound),
              std::string::npos);
    EXPECT_NE(check(T::CREATE_TABLE, CreateT({}, {"", big})).find(bound), std::string::npos);
    // 16 MiB is 16,777,216 bytes, so the value of 10,000,000 bytes that was refused above now
    // passes.
    ASSERT_EQ(Query("SET GLOBAL murre_replicated_default_limit = '16MiB'"), "");
    EXPECT_EQ(add(big), "no refusal");
    // Zero turns the limit off: 20,000,000 bytes would be over the 16 MiB set just before.
    ASSERT_EQ(Query("SET GLOBAL murre_replicated_default_limit = '0'"), "");
    EXPECT_EQ(add("repeat('x', 20000000)"), "no refusal");
}

TEST_F(Apply, EachIndexAndEachRequestAppliesOnce) {
    // Takes index 1, which makes the first append index 2. The literal numbers further down count
    // from here.
    CreateTable();
    auto append = Mutation(T::APPEND_CHUNK, Rows({{1, "a"}}), "r1");
    EXPECT_EQ(At(append), "ok");
    // The same index again is skipped without a transaction.
    auto stored = MurreReadReplicatedAppliedIndex(*con, "g1");
    MurreReplicatedApplyTransactionMetrics metrics;
    // Passes the stored index directly instead of going through At, which would take a new one.
    // The zero in the metrics check means that no transaction was even begun and rolled back.
    auto skipped = MurreApplyReplicatedEntryAtIndexWithOutcome(*con, append, stored, 1, &metrics);
    EXPECT_EQ(skipped.outcome, MurreMultiRaftApplyOutcome::ok);
    EXPECT_EQ(metrics.committed_transactions + metrics.rolled_back_transactions, 0u);
    // The same request at a new index answers its first outcome and changes nothing.
    EXPECT_EQ(At(append), "ok");
    EXPECT_EQ(TableRows(), "1|a;");
    // A replay writes only the applied state: the identity row keeps the index that applied the request.
    EXPECT_EQ(Query("SELECT count(*), max(last_seen_applied_index) FROM murre_internal.catalog_group_identities"),
              "1|2;");
    // Other bytes under the same request id: refused, stored, and the first outcome still answers.
    EXPECT_EQ(At(Mutation(T::APPEND_CHUNK, Rows({{2, "b"}}), "r1")),
              "request_identity_conflict: typed mutation request_id r1 was replayed with different mutation bytes");
    // The conflict at index 4 was stored without replacing the first outcome of r1, so the
    // original bytes still get ok.
    EXPECT_EQ(At(append), "ok");
    EXPECT_EQ(TableRows(), "1|a;");
    // A version 1 request from another session is other bytes; a version 2 one is the same request.
    EXPECT_EQ(At(Mutation(T::APPEND_CHUNK, Rows({{1, "a"}}), "r1", "s2")).rfind("request_identity_conflict", 0), 0u);
    // The id splits into epoch jseq:lane and sequence 5, and such a request gets envelope version
    // 2. Its hash leaves out the session, so a client may repeat it from session s9.
    auto ordered = Mutation(T::APPEND_CHUNK, Rows({{5, "e"}}), "jseq:lane:5:x");
    EXPECT_EQ(ordered.envelope_version, 2u);
    EXPECT_EQ(At(ordered), "ok");
    EXPECT_EQ(At(Mutation(T::APPEND_CHUNK, Rows({{5, "e"}}), "jseq:lane:5:x", "s9")), "ok");
    // Sequence 3 is below the stored 5 and its request id is new. The ledger cannot tell whether
    // it ran before, so it is refused instead of applied.
    EXPECT_EQ(At(Mutation(T::APPEND_CHUNK, Rows({{3, "c"}}), "jseq:lane:3:y")),
              "retry_window_expired: retry_window_expired: request sequence 3 is at or below durable high-water 5 for "
              "epoch jseq:lane");
    EXPECT_EQ(TableRows(), "1|a;5|e;");
    // A refusal of the table: stored, and the retry answers it again without touching the table.
    auto duplicate = Mutation(T::APPEND_CHUNK, Rows({{1, "z"}}), "dup");
    auto refused = At(duplicate);
    EXPECT_EQ(refused.rfind("precondition_failed: Constraint Error", 0), 0u) << refused;
    // Compared with the whole first message, so a retry that ran the insert again and worded its
    // error differently would be noticed.
    EXPECT_EQ(At(duplicate), refused);
    // Restart: a new connection and instance resume from the stored index.
    auto applied = MurreReadReplicatedAppliedIndex(*con, "g1");
    con.reset();
    db.reset();
    db = std::make_unique<DuckDB>(file.string());
    con = std::make_unique<Connection>(*db);
    uint64_t read = 0;
    ASSERT_TRUE(MurreTryReadReplicatedAppliedIndex(*con, "g1", read));
    EXPECT_EQ(read, applied);
    // The refusal was read from the file by a new instance, which shows that the ledger and not
    // memory holds it.
    EXPECT_EQ(At(duplicate), refused);
    EXPECT_EQ(TableRows(), "1|a;5|e;");
}

TEST_F(Apply, ReadBarriersAndAppliedState) {
    // Starts at 9 so that the check below can see the reader set it to 0 when there is no stored
    // index.
    uint64_t out = 9;
    EXPECT_FALSE(MurreTryReadReplicatedAppliedIndex(*con, "g1", out));
    EXPECT_EQ(out, 0u);
    // Asking for the applied index of a new database must not create the internal schema.
    EXPECT_EQ(Query("SELECT count(*) FROM duckdb_schemas() WHERE schema_name = 'murre_internal'"), "0;");
    auto barrier = Mutation(T::READ_BARRIER, "", "b1");
    // Without a log index a barrier has nothing to record, so even the internal tables are not
    // made.
    MurreApplyReplicatedEntry(*con, MurreEncodeReplicatedEntry(barrier));
    EXPECT_EQ(Query("SELECT count(*) FROM duckdb_schemas() WHERE schema_name = 'murre_internal'"), "0;");
    // With an index, a barrier moves the applied state to index 4 and term 2 but leaves the ledger
    // empty: it changes no data, so no outcome is kept for a retry.
    MurreApplyReplicatedEntryAtIndex(*con, MurreEncodeReplicatedEntry(barrier), 4, 2);
    EXPECT_EQ(Query("SELECT applied_index, applied_term FROM murre_internal.raft_applied_state"), "4|2;");
    EXPECT_EQ(Query("SELECT count(*) FROM murre_internal.result_cache"), "0;");
    auto loaded = Mutation(T::READ_BARRIER, "x", "b2");
    // A barrier with a payload is malformed. It is thrown back on both paths, with and without an
    // index, and not stored as an outcome.
    EXPECT_EQ(Refusal([&] { MurreApplyReplicatedEntry(*con, MurreEncodeReplicatedEntry(loaded)); }),
              "READ_BARRIER payload must be empty");
    EXPECT_EQ(Refusal([&] { MurreApplyReplicatedEntryAtIndex(*con, MurreEncodeReplicatedEntry(loaded), 5, 2); }),
              "READ_BARRIER payload must be empty");
    EXPECT_FALSE(MurreTryApplyReplicatedEntry(*con, "not an entry"));
    // Index 3 is behind the stored 4, so nothing moves. The term stays 2 as well, which keeps
    // index and term a pair from the same record.
    MurreRecordReplicatedAppliedIndex(*con, "g1", 3, 1);
    EXPECT_EQ(MurreReadReplicatedAppliedIndex(*con, "g1"), 4u);
    uint64_t term = 0;
    ASSERT_TRUE(MurreTryReadReplicatedAppliedTerm(*con, "g1", term));
    EXPECT_EQ(term, 2u);
    // The table has no key, so a second row for g1 can be planted. Apply then refuses to go on
    // instead of picking one of the two, as a wrong choice could skip entries or apply them twice.
    ASSERT_EQ(Query("INSERT INTO murre_internal.raft_applied_state VALUES ('g1', 9, 9)"), "1;");
    EXPECT_EQ(Refusal([&] { MurreApplyReplicatedEntryAtIndex(*con, MurreEncodeReplicatedEntry(barrier), 10, 2); }),
              "replicated apply watermark for group g1 has duplicate rows");
}

TEST_F(Apply, BatchesIsolateARefusedChild) {
    CreateTable();
    auto a = Mutation(T::APPEND_CHUNK, Rows({{1, "a"}}), "a");
    // Has the same key as the row before it in the batch, so it can fail only after a has been
    // inserted in the same transaction.
    auto b = Mutation(T::APPEND_CHUNK, Rows({{1, "dup"}}), "b");
    auto c = Mutation(T::APPEND_CHUNK, Rows({{3, "c"}}), "c");
    MurreReplicatedApplyTransactionMetrics metrics;
    EXPECT_EQ(Batch({a, b, c}, &metrics), "ok;precondition_failed;ok;");
    // The first attempt puts the three entries in one transaction and is rolled back when b fails.
    // The second commits a and c together with the stored refusal of b, so the metrics show one of
    // each.
    EXPECT_EQ(metrics.rolled_back_transactions, 1u);
    EXPECT_EQ(metrics.committed_transactions, 1u);
    EXPECT_EQ(TableRows(), "1|a;3|c;");
    EXPECT_EQ(Query("SELECT outcome_code FROM murre_internal.result_cache WHERE request_id = 'b'"),
              "precondition_failed;");
    // At or below the stored index nothing is written.
    auto stored = MurreReadReplicatedAppliedIndex(*con, "g1");
    auto d = Mutation(T::APPEND_CHUNK, Rows({{4, "d"}}), "d");
    // The call still returns one result for its entry, so callers can match results to entries
    // even when the index was applied before.
    auto results = MurreApplyReplicatedEntriesAtIndexWithOutcomes(*con, {d}, stored, 1, nullptr);
    EXPECT_EQ(results.size(), 1u);
    EXPECT_EQ(TableRows(), "1|a;3|c;");
    // Index 0 could not be told from "nothing applied yet", so it is refused.
    EXPECT_EQ(Refusal([&] { MurreApplyReplicatedEntriesAtIndexWithOutcomes(*con, {d}, 0, 1, nullptr); }),
              "replicated apply batch requires a non-zero log index");
    auto other = d;
    // One applied index is stored for one group, so a batch over two groups could not be recorded
    // and is refused before anything is written.
    other.group_id = "g2";
    EXPECT_EQ(Refusal([&] {
                  MurreApplyReplicatedEntriesAtIndexWithOutcomes(*con, {d, other}, 99, 1, nullptr);
              }),
              "replicated apply batch entries must share one group_id");

    // Entries of cluster ABI 6 never have refusals stored: the whole batch fails and leaves nothing.
    auto old = [&](MurreReplicatedEntry e) {
        e.required_cluster_abi_version = 6;
        return e;
    };
    // The schema entry succeeds first and the duplicate row then fails. That "fresh" is gone
    // afterwards shows the rollback covered the earlier entry too.
    auto schema = old(Mutation(T::CREATE_SCHEMA, MurreEncodeCreateSchemaPayload("fresh"), "s-old"));
    auto dup = old(Mutation(T::APPEND_CHUNK, Rows({{1, "again"}}), "dup-old"));
    EXPECT_NE(Refusal([&] { Batch({schema, dup}); }), "no refusal");
    EXPECT_EQ(Query("SELECT count(*) FROM duckdb_schemas() WHERE schema_name LIKE '%fresh'"), "0;");
}

TEST_F(Apply, ABatchIsStoredUnderItsOwnHashAndItsRetryAnswersFromIt) {
    CreateTable();
    auto child = [&](const std::string& request, int64_t id) {
        return MurreEncodeReplicatedEntry(Mutation(T::APPEND_CHUNK, Rows({{id, "r"}}), request));
    };
    auto batch = [&](std::vector<std::string> children) {
        return Mutation(T::TRANSACTION_BATCH, MurreEncodeTransactionBatchPayload(children), "b1");
    };
    auto first = batch({child("c1", 1), child("c2", 2)});
    ASSERT_EQ(At(first), "ok");
    // The outer request must be stored with the hash of the whole batch, since a retry is compared
    // by that hash.
    EXPECT_EQ(Query("SELECT entry_hash = " + std::to_string(MurreReplicatedEntryDedupHash(first)) +
                    " FROM murre_internal.result_cache WHERE request_id = 'b1'"),
              "true;");
    // The same batch at a later index is the same request; other bytes under its id are not.
    EXPECT_EQ(At(first), "ok");
    // Child c1 is unchanged and c2 is replaced by c3. The outer bytes differ, so this is a
    // conflict, and row 3 does not appear below.
    EXPECT_EQ(At(batch({child("c1", 1), child("c3", 3)})).rfind("request_identity_conflict", 0), 0u);
    EXPECT_EQ(TableRows(), "1|r;2|r;");
}

TEST_F(Apply, ARolledBackBatchLeavesTheDefaultDatabaseAlone) {
    // The group's file is attached beside the node's default database, which has a same-named schema.
    con.reset();
    db.reset();
    db = std::make_unique<DuckDB>(nullptr);
    con = std::make_unique<Connection>(*db);
    auto physical = MurreReplicatedPhysicalSchemaNameForScope(kCatalog, "7", "fresh");
    // The same physical schema name is created in the default database first. USE then makes the
    // attached group file current, so the batch runs there.
    ASSERT_EQ(Query("CREATE SCHEMA " + physical + "; ATTACH '" + file.string() + "' AS grp; USE grp"), "");
    auto schema = Mutation(T::CREATE_SCHEMA, MurreEncodeCreateSchemaPayload("fresh"), "s1");
    auto missing = Mutation(T::APPEND_CHUNK, Rows({{1, "a"}}), "into-missing");
    // With this ABI version a refusal is thrown instead of stored, which makes the batch roll back
    // as a whole after it has created its schema.
    missing.required_cluster_abi_version = 6;
    EXPECT_NE(Refusal([&] { Batch({schema, missing}); }), "no refusal");
    // Of the two schemas with this name, the one made by the batch is gone and the one in memory
    // remains.
    EXPECT_EQ(Query("SELECT database_name FROM duckdb_schemas() WHERE schema_name = '" + physical + "'"), "memory;");
}

TEST_F(Apply, RowsAreDeletedAndReplacedAsExactMultisets) {
    ASSERT_EQ(At(Mutation(T::CREATE_TABLE, CreateT({}), "create")), "ok");
    // Deleting no rows is accepted even though the table does not exist: an empty payload is
    // answered before its target is looked up.
    EXPECT_EQ(At(Mutation(T::DELETE_ROWS, Rows({}, "missing"), "empty")), "ok");
    EXPECT_EQ(At(Mutation(T::APPEND_CHUNK, Rows({{1, "a"}, {1, "a"}, {2, "b"}, {3, "NULL"}}), "fill")), "ok");
    // The table holds (1, a) twice and the payload names it once, so one copy goes and the other
    // stays.
    EXPECT_EQ(At(Mutation(T::DELETE_ROWS, Rows({{1, "a"}}), "one")), "ok");
    EXPECT_EQ(TableRows(), "1|a;2|b;3|NULL;");
    // NULL has to match NULL here. With an ordinary equality test the row (3, NULL) would not be
    // found.
    EXPECT_EQ(At(Mutation(T::DELETE_ROWS, Rows({{3, "NULL"}}), "null")), "ok");
    // (1, a) is present and (9, z) is not. The message counts the one missing row, and the present
    // one is kept as well: either every row named is deleted or none is.
    EXPECT_EQ(At(Mutation(T::DELETE_ROWS, Rows({{1, "a"}, {9, "z"}}), "absent")),
              "precondition_failed: typed mutation DELETE_ROWS old-row precondition failed: 1 row(s) were not present");
    EXPECT_EQ(TableRows(), "1|a;2|b;");
    DataChunk before, after;
    // Fills a chunk passed by the caller, since the replace payload needs two chunks, the old rows
    // and the new ones, instead of one encoded append.
    auto fill = [](DataChunk& chunk, std::vector<std::pair<int64_t, std::string>> rows) {
        chunk.Initialize(Allocator::DefaultAllocator(), {LogicalType::BIGINT, LogicalType::VARCHAR});
        for (idx_t r = 0; r < rows.size(); r++) {
            chunk.SetValue(0, r, Value::BIGINT(rows[r].first));
            chunk.SetValue(1, r, Value(rows[r].second));
        }
        chunk.SetCardinality(rows.size());
    };
    fill(before, {{2, "b"}});
    fill(after, {{2, "B"}});
    EXPECT_EQ(At(Mutation(T::REPLACE_ROWS, MurreEncodeReplaceRowsPayload("main", "t", before, after), "swap")), "ok");
    EXPECT_EQ(TableRows(), "1|a;2|B;");
    // The old row is gone now: nothing changes.
    EXPECT_EQ(
        At(Mutation(T::REPLACE_ROWS, MurreEncodeReplaceRowsPayload("main", "t", before, after), "swap-again")),
        "precondition_failed: typed mutation REPLACE_ROWS old-row precondition failed: 1 row(s) were not present");
    EXPECT_EQ(At(Mutation(T::APPEND_CHUNK, Rows({{1, "x"}}, "gone"), "into-missing")),
              "precondition_failed: typed mutation append target does not exist: " +
                  MurreReplicatedPhysicalSchemaNameForScope(kCatalog, "7", "main") + ".gone");
    // A refusal counts as a change of nothing when the number of missing rows equals the rows in
    // the payload, here 1 of 1. In the next check 1 of 2 rows is missing, so the answer is no.
    EXPECT_TRUE(
        MurreTypedMutationIsCommittedNoop(12, Rows({{1, "a"}}), "precondition_failed",
                                          "typed mutation DELETE_ROWS old-row precondition failed: 1 row(s) were "
                                          "not present"));
    EXPECT_FALSE(MurreTypedMutationIsCommittedNoop(12, Rows({{1, "a"}, {2, "b"}}), "precondition_failed",
                                                   "x old-row precondition failed: 1 row(s) were not present"));
}

// A one-row append runs as its own INSERT, a larger chunk through the appender: the same row
// is refused with the same outcome and text either way.
TEST_F(Apply, AOneRowAppendIsRefusedAsALargerChunkIs) {
    ASSERT_EQ(At(Mutation(T::CREATE_TABLE, CreateT({"PRIMARY KEY (id)", "CHECK (v <> 'bad')"}), "create")), "ok");
    ASSERT_EQ(At(Mutation(T::APPEND_CHUNK, Rows({{1, "a"}}), "fill")), "ok");
    struct Case {
        const char* name;
        std::pair<int64_t, std::string> row;
    };
    for (auto& test : std::vector<Case>{{"duplicate key", {1, "x"}}, {"check", {7, "bad"}}}) {
        SCOPED_TRACE(test.name);
        auto one = At(Mutation(T::APPEND_CHUNK, Rows({test.row}), std::string("one ") + test.name));
        // The extra row (9, fine) makes the chunk two rows long and so takes the appender's path.
        // It is valid by itself, and its absence at the end shows that the chunk is refused as a
        // whole.
        auto chunk = At(Mutation(T::APPEND_CHUNK, Rows({test.row, {9, "fine"}}), std::string("two ") + test.name));
        EXPECT_EQ(one.rfind("precondition_failed: ", 0), 0u) << one;
        // The messages must be identical, since they are stored in the ledger and the choice of
        // path must not show there.
        EXPECT_EQ(one, chunk);
    }
    EXPECT_EQ(TableRows(), "1|a;");
}

TEST_F(Apply, BatchChildrenRules) {
    auto child = [&](const std::string& request, const std::string& session = "s1", T type = T::APPEND_CHUNK) {
        return MurreEncodeReplicatedMutation("g1", kCatalog, "7", session, type, request, Rows({{1, "a"}}), "");
    };
    auto batch = [&](const std::string& request, std::vector<std::string> children) {
        return Mutation(T::TRANSACTION_BATCH, MurreEncodeTransactionBatchPayload(children), request);
    };
    // An ordinary batch needs unique child ids that differ from its own, and one session
    // throughout. The automatic batch, known by its request id prefix, may mix sessions but takes
    // appends alone. Internal control entries are not accepted as children.
    struct {
        MurreReplicatedEntry entry;
        const char* refusal;
    } cases[] = {
        {batch("o", {child("a"), child("a")}), "TransactionBatch child request_id is duplicated: a"},
        {batch("o", {child("o")}), "TransactionBatch child request_id must differ from outer request_id"},
        {batch("o", {child("a", "s2")}), "TransactionBatch child session_id must match outer session_id"},
        {batch("__murre_auto_txn_batch:1", {child("a", "s2", T::DELETE_ROWS)}),
         "Automatic TransactionBatch children must be APPEND_CHUNK entries"},
        {batch("o", {child("a", "s1", T::DYNAMIC_GROUP_RESIDENCY)}),
         "TransactionBatch child entries must not be internal control entries"},
    };
    for (auto& c : cases) EXPECT_EQ(Refusal([&] { MurreDecodeTransactionBatchChildren(c.entry); }), c.refusal);
    // Sessions s2 and s3 under one outer entry are accepted here, where an ordinary batch was
    // refused for the same thing.
    EXPECT_EQ(
        MurreDecodeTransactionBatchChildren(batch("__murre_auto_txn_batch:2", {child("a", "s2"), child("b", "s3")}))
            .size(),
        2u);

    CreateTable();
    // A child applied before is skipped; the batch's own id advances no watermark.
    EXPECT_EQ(At(Decode(child("a"))), "ok");
    EXPECT_EQ(At(batch("__murre_auto_txn_batch:3",
                       {child("a", "s1"), MurreEncodeReplicatedMutation("g1", kCatalog, "7", "s2", T::APPEND_CHUNK, "b",
                                                                        Rows({{2, "b"}}), "")})),
              "ok");
    // Child a was applied by itself before the batch. Inserting it again would break the primary
    // key and fail the batch, so ok together with one row for key 1 shows the skip.
    EXPECT_EQ(TableRows(), "1|a;2|b;");
    // The children's own sessions advance instead: for an automatic batch the outer id belongs to
    // no client.
    EXPECT_EQ(Query("SELECT count(*) FROM murre_internal.dedup_watermark WHERE last_request_id LIKE '__murre%'"), "0;");
}

// Children applied together leave the rows, ledger rows and row order of children applied one by
// one; a merged insert a child refuses is applied again child by child for the child's refusal.
TEST_F(Apply, BatchChildrenAppliedTogetherLeaveWhatOneByOneLeaves) {
    CreateTable();
    ASSERT_EQ(
        At(Mutation(T::CREATE_TABLE,
                    MurreEncodeCreateTablePayload("main", "u", {"id", "v"}, {LogicalType::BIGINT, LogicalType::VARCHAR},
                                                  {"", ""}, {1, 0}, {}),
                    "create-u")),
        "ok");
    // A sequence other than 0 puts the child in epoch e. The default leaves it unordered, which
    // lets the batch merge it with its neighbours.
    auto child = [&](const std::string& request, const std::string& rows, const std::string& session = "s1",
                     uint64_t sequence = 0) {
        auto entry = Mutation(T::APPEND_CHUNK, rows, request, session);
        if (sequence) {
            entry.request_epoch = "e";
            entry.request_sequence = sequence;
        }
        return MurreEncodeReplicatedEntry(entry);
    };
    auto batch = [&](const std::string& request, std::vector<std::string> children) {
        return Mutation(T::TRANSACTION_BATCH, MurreEncodeTransactionBatchPayload(children), request);
    };
    // The id column here is INTEGER while the table has BIGINT, so this child's rows cannot simply
    // be added to a chunk of the others; the value 6 has to arrive converted.
    DataChunk narrow;
    narrow.Initialize(Allocator::DefaultAllocator(), {LogicalType::INTEGER, LogicalType::VARCHAR});
    narrow.SetValue(0, 0, Value::INTEGER(6));
    narrow.SetValue(1, 0, Value("f"));
    narrow.SetCardinality(1);
    auto narrow_child = MurreEncodeReplicatedMutation("g1", kCatalog, "7", "s1", T::APPEND_CHUNK, "c6",
                                                      MurreEncodeAppendChunkPayload("main", "t", narrow), "");
    ASSERT_EQ(At(Decode(child("c0", Rows({{10, "old"}})))), "ok");
    // A refusal the leader recorded before proposal does not count at apply.
    MurreStoreReplicatedRequestOutcome(*con, Decode(child("c2", Rows({{3, "c"}}))), 0, 0, "precondition_failed",
                                       "refused before proposal");

    // Interleaved targets, a replayed child and a child of other column types.
    EXPECT_EQ(At(batch("b1", {child("c1", Rows({{1, "a"}, {2, "b"}})), child("c0", Rows({{10, "old"}})),
                              child("c2", Rows({{3, "c"}})), child("c3", Rows({{1, "x"}}, "u")),
                              child("c4", Rows({{4, "d"}})), narrow_child, child("c7", Rows({{7, "g"}}))})),
              "ok");
    // Row ids follow the order of the children: c1 gives 1 and 2, c2 gives 3, c4 gives 4, the
    // narrow child 5 and c7 gives 6. Merging around c3 and the narrow child must not move them.
    EXPECT_EQ(Query("SELECT rowid, id, v FROM " + Physical() + ".t ORDER BY rowid"),
              "0|10|old;1|1|a;2|2|b;3|3|c;4|4|d;5|6|f;6|7|g;");
    EXPECT_EQ(Query("SELECT id, v FROM " + Physical() + ".u"), "1|x;");
    // c0 has one row, from index 3, since its replay adds none. c2 has two: the early refusal at
    // index 0 and the ok at index 4. The outer request b1 is written last, after its children.
    EXPECT_EQ(Query("SELECT request_id, outcome_code, applied_index, entry_hash = 0 FROM murre_internal.result_cache "
                    "ORDER BY rowid"),
              "create|ok|1|false;create-u|ok|2|false;c0|ok|3|false;c2|precondition_failed|0|false;c1|ok|4|false;"
              "c2|ok|4|false;c3|ok|4|false;"
              "c4|ok|4|false;c6|ok|4|false;c7|ok|4|false;b1|ok|4|false;");
    // The children share the session of the batch, so there is one row, and it names the outer
    // request.
    EXPECT_EQ(Query("SELECT session_id, last_request_id, applied_index FROM murre_internal.dedup_watermark"),
              "s1|b1|4;");
    EXPECT_EQ(Query("SELECT first_applied_index, last_seen_applied_index FROM "
                    "murre_internal.catalog_group_identities"),
              "1|4;");

    // An automatic batch keeps one watermark row per session, in the order the sessions first came.
    EXPECT_EQ(At(batch("__murre_auto_txn_batch:3",
                       {child("a1", Rows({{20, "p"}}), "s9"), child("a2", Rows({{21, "q"}}), "s8"),
                        child("a3", Rows({{22, "r"}}), "s9")})),
              "ok");
    // Runs at index 5. s9 comes before s8 because its child a1 came first, and its row names a3,
    // the last child of that session. The row of s1 stays at b1.
    EXPECT_EQ(Query("SELECT session_id, last_request_id, applied_index FROM murre_internal.dedup_watermark ORDER BY "
                    "rowid"),
              "s1|b1|4;s9|a3|5;s8|a2|5;");

    // A key repeated inside the batch: the refusal, record and stored rows of the child-by-child apply
    // (two ordered children of one epoch take every child through its own statements).
    auto rows_before = TableRows();
    MurreReplicatedApplyTransactionMetrics metrics;
    auto together = At(batch("b2", {child("d1", Rows({{30, "s"}})), child("d2", Rows({{31, "t"}})),
                                    child("d3", Rows({{30, "again"}})), child("d4", Rows({{32, "u"}}))}),
                       &metrics);
    // The same data as b2 under new ids. The children e3 and e4 share epoch e, so this batch is
    // not merged, which gives the child-by-child result to compare with.
    auto one_by_one =
        At(batch("b3", {child("e1", Rows({{30, "s"}})), child("e2", Rows({{31, "t"}})),
                        child("e3", Rows({{30, "again"}}), "s1", 1), child("e4", Rows({{32, "u"}}), "s1", 2)}));
    EXPECT_EQ(together.rfind("precondition_failed: ", 0), 0u) << together;
    EXPECT_EQ(together, one_by_one);
    // One rollback for the merged insert that hit key 30 twice, and one for the second attempt
    // child by child, which found the refusing child d3.
    EXPECT_EQ(metrics.rolled_back_transactions, 2u);
    EXPECT_EQ(TableRows(), rows_before);
    // With the batch refused, its children leave no ledger rows, so a client can send any of them
    // again under the same id.
    EXPECT_EQ(Query("SELECT count(*) FROM murre_internal.result_cache WHERE request_id LIKE 'd%' OR request_id LIKE "
                    "'e%'"),
              "0;");
    // A missing target in the middle of a run is refused as its own append is.
    auto missing = At(batch("b4", {child("f1", Rows({{40, "v"}})), child("f2", Rows({{41, "w"}}, "gone"))}));
    // f1 goes to an existing table and f2 to none. The text is that of a lone append to a missing
    // table.
    EXPECT_EQ(missing, "precondition_failed: typed mutation append target does not exist: " + Physical() + ".gone");
}

// Ordered children of distinct epochs applied together (an automatic batch of several clients'
// writes) leave the watermarks, refusals and failures of the child-by-child apply, which two
// children of one epoch force.
TEST_F(Apply, OrderedChildrenOfDistinctEpochsLeaveWhatOneByOneLeaves) {
    CreateTable();
    // Sets epoch and sequence directly instead of through the request id, and stores the id in
    // column v, so the rows show which children were applied.
    auto child = [&](const std::string& request, int64_t id, const std::string& epoch, uint64_t sequence,
                     const std::string& session) {
        auto entry = Mutation(T::APPEND_CHUNK, Rows({{id, request}}), request, session);
        entry.request_epoch = epoch;
        entry.request_sequence = sequence;
        return MurreEncodeReplicatedEntry(entry);
    };
    auto batch = [&](const std::string& request, std::vector<std::string> children) {
        return Mutation(T::TRANSACTION_BATCH, MurreEncodeTransactionBatchPayload(children), request);
    };
    auto marks = [&] {
        return Query(
            "SELECT request_epoch, session_id, request_sequence, applied_index, last_request_id FROM "
            "murre_internal.dedup_watermark WHERE request_epoch <> '' ORDER BY request_epoch");
    };
    ASSERT_EQ(At(Decode(child("x1", 1, "E1", 1, "s1"))), "ok");
    // E1 moves forward to another session, E2 is new, E3 starts past 1.
    EXPECT_EQ(At(batch("__murre_auto_txn_batch:1",
                       {child("a", 2, "E1", 2, "s2"), child("b", 3, "E2", 1, "s3"), child("c", 4, "E3", 5, "s1")})),
              "ok");
    // There is one row for each epoch. E1 goes from sequence 1 to 2 and takes over session s2,
    // while E3 may begin at 5: a first sequence need not be 1.
    EXPECT_EQ(marks(), "E1|s2|2|3|a;E2|s3|1|3|b;E3|s1|5|3|c;");
    EXPECT_EQ(TableRows(), "1|x1;2|a;3|b;4|c;");

    // Each case is sent in two forms with the same offending child. The second adds a later child
    // of the same epoch, which forces the child-by-child path; that extra child is not reached,
    // because the earlier one is refused.
    struct Case {
        const char* what;
        std::vector<std::string> together, one_by_one;
        const char* outcome;
    } cases[] = {
        {"a sequence at the high water expires",
         {child("d1", 5, "E4", 1, "s1"), child("d2", 6, "E1", 2, "s1")},
         {child("e1", 5, "E4", 1, "s1"), child("e2", 6, "E1", 2, "s1"), child("e3", 7, "E1", 3, "s1")},
         "retry_window_expired: retry_window_expired: request sequence 2 is at or below durable high-water 2 for "
         "epoch E1"},
        {"an older sequence of a new request id expires too",
         {child("f1", 8, "E3", 4, "s1")},
         {child("g1", 8, "E3", 4, "s1"), child("g2", 9, "E3", 6, "s1")},
         "retry_window_expired: retry_window_expired: request sequence 4 is at or below durable high-water 5 for "
         "epoch E3"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto before = marks() + TableRows();
        EXPECT_EQ(At(batch(std::string("together: ") + c.what, c.together)), c.outcome);
        EXPECT_EQ(At(batch(std::string("one by one: ") + c.what, c.one_by_one)), c.outcome);
        // In the first case d1 and e1 are valid and come before the refused child. The comparison
        // shows that neither their rows nor a new watermark for E4 remain.
        EXPECT_EQ(marks() + TableRows(), before);
    }

    // An entry of its own moves its scope as its lookup found it.
    ASSERT_EQ(At(Decode(child("y1", 12, "E3", 6, "s4"))), "ok");
    // The index is taken from the counter because the refused batches used up indexes: two cases
    // of two batches took 4 to 7, which makes y1 index 8.
    EXPECT_EQ(marks(), "E1|s2|2|3|a;E2|s3|1|3|b;E3|s4|6|" + std::to_string(index) + "|y1;");

    // Two rows in one scope fail the entry or batch as the child's own advance fails, and leave
    // nothing.
    Query(
        "INSERT INTO murre_internal.dedup_watermark SELECT * FROM murre_internal.dedup_watermark WHERE "
        "request_epoch = 'E2'");
    auto before = TableRows();
    // A doubled watermark is damage to this replica's state and not a property of the entry, so it
    // is thrown and not stored as an outcome.
    EXPECT_EQ(Refusal([&] { At(Decode(child("g0", 10, "E2", 2, "s1"))); }),
              "typed mutation apply failed: Invalid Input Error: dedup watermark scope cardinality violation");
    // A single child takes the merged path, and two children of E2 the path child by child. Both
    // use the same outer id, which works because a thrown failure leaves nothing in the ledger.
    for (auto children : {std::vector<std::string>{child("h1", 10, "E2", 2, "s1")},
                          std::vector<std::string>{child("i1", 10, "E2", 2, "s1"), child("i2", 11, "E2", 3, "s1")}}) {
        EXPECT_EQ(Refusal([&] { At(batch("__murre_auto_txn_batch:9", children)); }),
                  "typed mutation apply failed: Invalid Input Error: dedup watermark scope cardinality violation");
    }
    EXPECT_EQ(TableRows(), before);
}

TEST_F(Apply, TestHooksBreakAndPauseApplies) {
    CreateTable();
    MurreSetReplicatedApplyFailuresForTesting(2);
    // A residency entry must not use up one of the two armed failures. The next two appends both
    // fail, which shows that the count was still 2.
    auto residency = Decode(MurreEncodeReplicatedDynamicGroupResidency("g1", "res", "cg", 1, true, 4));
    EXPECT_NE(Refusal([&] { At(residency); }), "injected committed replicated-entry apply transaction failure");
    EXPECT_EQ(Refusal([&] {
                  At(Mutation(T::APPEND_CHUNK, Rows({{1, "a"}}), "f1"));
              }),
              "injected committed replicated-entry apply transaction failure");
    EXPECT_EQ(Refusal([&] {
                  At(Mutation(T::APPEND_CHUNK, Rows({{1, "a"}}), "f2"));
              }),
              "injected committed replicated-entry apply transaction failure");
    // Both failures are spent, so the hook is off without being reset.
    EXPECT_EQ(At(Mutation(T::APPEND_CHUNK, Rows({{1, "a"}}), "f3")), "ok");

    MurreSetReplicatedBatchChildRejectionsForTesting(1);
    // One rejection is armed, so the first child is refused and the second applied. The injected
    // refusal takes the same way as a real one, with its text stored in the ledger.
    EXPECT_EQ(
        Batch({Mutation(T::APPEND_CHUNK, Rows({{2, "b"}}), "c1"), Mutation(T::APPEND_CHUNK, Rows({{3, "c"}}), "c2")}),
        "precondition_failed;ok;");
    EXPECT_EQ(Query("SELECT result_metadata FROM murre_internal.result_cache WHERE request_id = 'c1'"),
              "injected deterministic batch-child precondition failure (T1.31 test probe);");

    MurreSetReplicatedApplyCommitDelayForTesting(200);
    std::atomic<bool> seen{false};
    std::thread watcher([&] {
        // At least 400 ms of polling against a delay of 200 ms, so the watcher can catch the flag
        // while the apply waits, and it still ends if the flag is never set.
        for (int i = 0; i < 400 && !seen; i++) {
            seen = MurreReplicatedApplyCommitDelayActiveForTesting();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    EXPECT_EQ(At(Mutation(T::APPEND_CHUNK, Rows({{4, "d"}}), "delayed")), "ok");
    watcher.join();
    EXPECT_TRUE(seen.load());
    EXPECT_FALSE(MurreReplicatedApplyCommitDelayActiveForTesting());

    auto hold = file.string() + ".hold";
    // Marker files left by an earlier run would release the hold at once, or pass for proof that
    // it was entered.
    std::filesystem::remove(hold + ".entered");
    std::filesystem::remove(hold + ".release");
    MurreSetReplicatedApplyCommitHoldForTesting(hold);
    // A hold is armed and nothing would release it yet, so this append would hang if holds applied
    // to single entries.
    EXPECT_EQ(At(Mutation(T::APPEND_CHUNK, Rows({{5, "e"}}), "single-not-held")), "ok");
    std::thread releaser([&] {
        // Released in any case after 30 s, so that a hold never entered fails below instead of hanging.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!std::filesystem::exists(hold + ".entered") && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        std::ofstream(hold + ".release") << "go";
    });
    // Blocks inside the apply until the releaser has seen the .entered file and written .release,
    // so the thread must be running before this call.
    EXPECT_EQ(Batch({Mutation(T::APPEND_CHUNK, Rows({{6, "f"}}), "held")}), "ok;");
    releaser.join();
    std::ifstream entered(hold + ".entered");
    std::string text((std::istreambuf_iterator<char>(entered)), std::istreambuf_iterator<char>());
    // The exact content is checked, since a script outside the process may wait for this file and
    // read it.
    EXPECT_EQ(text, "entered\n");
    std::filesystem::remove(hold + ".entered");
    std::filesystem::remove(hold + ".release");
}

TEST_F(Apply, TheCatalogScanListsOnlyTheOwnDatabase) {
    auto other = file.string() + ".scan";
    std::filesystem::remove(other);
    ASSERT_EQ(Query("ATTACH '" + other +
                    "' AS other_file; CREATE TABLE other_file.x(i INT); ATTACH ':memory:' AS "
                    "other_mem; CREATE TABLE other_mem.y(i INT); CREATE TABLE own(i INT)"),
              "");
    const char* listing = "SELECT DISTINCT database_name FROM duckdb_tables() ORDER BY 1";
    // The engine names a database after its file without the extension, so the test's own database
    // has the process id and test name in it. Before the restriction, both attached databases are
    // listed too.
    EXPECT_EQ(Query(listing), "murre_apply_spine_" + std::to_string(::getpid()) +
                                  "_TheCatalogScanListsOnlyTheOwnDatabase;other_file;other_mem;");
    // Narrows the listing for this connection to its own database. The attached ones stay
    // attached, as the DETACH below still names one of them.
    MurreRestrictConnectionCatalogScan(*con);
    EXPECT_EQ(Query(listing),
              "murre_apply_spine_" + std::to_string(::getpid()) + "_TheCatalogScanListsOnlyTheOwnDatabase;");
    con->Query("DETACH other_file");
    std::filesystem::remove(other);
}

}  // namespace replicated_apply_spine_test
