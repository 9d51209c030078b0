// What internal, user and default bindings reach: two groups, several tenants of one catalog
// UUID, and the statements a hostile tenant would try.
#include <algorithm>

#include "duckdb/main/client_context_state.hpp"
#include "extensions/murre/apply/replicated/prepared_apply_statements.hpp"
#include "extensions/murre/catalog/murre_catalog.hpp"
#include "extensions/murre/cluster/tests/physical_catalog_test_support.hpp"

namespace physical_catalog_test {
namespace {

// Binds connections to a group's DuckDB file through a read lease and checks, by running SQL, what
// each kind of binding can reach. The fixture opens two groups, fills the first with several
// tenants' schemas, and holds a lease on each group for the length of a test. Tests bind a
// connection as internal, as user or back to the default, then compare the text of each result or
// refusal. Further tests bind a connection again under statements and plans it already holds, and
// the last two swap the database behind the group's alias.
const std::string kUuid = "11111111-1111-1111-1111-111111111111";

// Each tenant's table t holds that tenant's own number, so a result names the schema it was read
// from: 70 comes from tenant 70 of g, 2 from the same schema name in g2, -1 from an unprefixed
// schema and 0 from the control catalog.
class PhysicalCatalogBinding : public PhysicalCatalogTest {
   protected:
    // A failed ASSERT here leaves SetUp at once, and gtest then skips the test body, so no test
    // runs against a half-filled catalog.
    void SetUp() override {
        PhysicalCatalogTest::SetUp();
        registry->OpenApplyCatalog(Ref("g"));
        registry->OpenApplyCatalog(Ref("g2"));
        alias = Ref("g").physical_catalog_alias;
        alias2 = Ref("g2").physical_catalog_alias;
        // Leases are granted only for an open group, so both OpenApplyCatalog calls come first.
        // While they are held, a close of either group is deferred rather than detaching it under
        // the test.
        lease = registry->AcquireReadCatalog("g");
        lease2 = registry->AcquireReadCatalog("g2");
        Connection internal(*db);
        lease->BindInternalConnection(internal);
        // Tests bind as tenant 70. The number 7 is the start of 70, and 70 is the start of 700, so
        // a prefix check that didn't mark where the tenant number ends would let one of them into
        // another's schemas; 71 is the plain neighbour.
        for (auto tenant : {"70", "71", "7", "700"}) {
            auto schema = Schema(tenant);
            ASSERT_EQ(Sql(internal, "CREATE SCHEMA \"" + schema + "\""), "ok");
            // CREATE TABLE AS reports its row count, hence "ok 1" here against the bare "ok" of
            // CREATE SCHEMA.
            ASSERT_EQ(Sql(internal, "CREATE TABLE \"" + schema + "\".t AS SELECT " + tenant + " AS v"), "ok 1");
        }
        // Another tenant's objects of every listed kind, so each listing has something to leak.
        const auto s71 = "\"" + Schema("71") + "\"";
        // Every entry starts with a std::string concatenation, so the braced list deduces a single
        // element type. The primary key on k also gives the constraint listing a row that belongs
        // to tenant 71.
        for (auto sql : {"CREATE VIEW " + s71 + ".vw AS SELECT 71 AS v", "CREATE MACRO " + s71 + ".m() AS 71",
                         "CREATE SEQUENCE " + s71 + ".sq", "CREATE INDEX ix ON " + s71 + ".t(v)",
                         "CREATE TABLE " + s71 + ".k(id INTEGER PRIMARY KEY)"}) {
            // Only the leading "ok" is compared, because the statements in this list differ in
            // kind and need not report the same text.
            ASSERT_EQ(Sql(internal, sql).rfind("ok", 0), 0u) << sql;
        }
        // Unprefixed schemas of the file, temp and system among them, and a name that holds
        // the prefix after its first byte.
        for (auto schema : {std::string("main"), std::string("temp"), std::string("system"), "x" + Schema("70")}) {
            // A DuckDB database already has a main schema, hence IF NOT EXISTS. The alias is
            // spelled out because temp and system are also names of built-in catalogs, and a bare
            // "temp".t could be taken for a table there.
            ASSERT_EQ(Sql(internal, "CREATE SCHEMA IF NOT EXISTS " + alias + ".\"" + schema + "\""), "ok");
            ASSERT_EQ(Sql(internal, "CREATE TABLE " + alias + ".\"" + schema + "\".t AS SELECT -1 AS v"), "ok 1");
        }
        Connection internal2(*db);
        lease2->BindInternalConnection(internal2);
        // The same schema name as in g, under the same UUID and tenant, so that only the catalog
        // part of a name tells the two groups apart.
        ASSERT_EQ(Sql(internal2, "CREATE SCHEMA \"" + Schema("70") + "\""), "ok");
        ASSERT_EQ(Sql(internal2, "CREATE TABLE \"" + Schema("70") + "\".t AS SELECT 2 AS v"), "ok 1");
        // This connection is never bound, so control_t lands in the default catalog, which the
        // tests address as node.main.
        Connection control(*db);
        ASSERT_EQ(Sql(control, "CREATE TABLE control_t AS SELECT 0 AS v"), "ok 1");
    }

    // A lease keeps its registry alive, so both must be dropped before the base fixture tears
    // down; otherwise the registry and its attachments would outlast that step.
    void TearDown() override {
        lease.reset();
        lease2.reset();
        PhysicalCatalogTest::TearDown();
    }

    // Builds the schema a user binding makes current: the prefix for this UUID and tenant,
    // followed by "main". The scope check compares the prefix alone, so other schemas that share
    // it are also within the tenant's reach.
    static std::string Schema(const std::string& tenant) { return MurrePhysicalSchemaPrefix(kUuid, tenant) + "main"; }

    // Hands out a new connection on each call, so a search path or a prepared statement left by
    // one use can't affect the next.
    std::unique_ptr<Connection> User(uint32_t tenant) {
        auto c = std::make_unique<Connection>(*db);
        lease->BindUserConnection(*c, kUuid, tenant);
        return c;
    }

    std::string alias, alias2;
    std::shared_ptr<MurrePhysicalCatalogReadLease> lease, lease2;
};

// Runs each statement as tenant 70 and compares the outcome with the table's second column. The
// listing queries expect a count of zero rather than an error: foreign objects have to be absent
// from metadata, not merely unreadable.
TEST_F(PhysicalCatalogBinding, UserScopeReachesOnlyItsOwnSchemas) {
    const std::string p70 = MurrePhysicalSchemaPrefix(kUuid, "70");
    // The two refusals separate two checks: a name in another database fails the catalog check,
    // while a schema of the right file without the tenant's prefix fails this one. A bare schema
    // name in SET search_path meets the catalog refusal, and the same schema qualified with the
    // alias meets the prefix refusal.
    const std::string out_of_prefix = "is outside the scoped schema prefix \"" + p70 + "\"";
    const std::string out_of_catalog = "is outside the scoped physical catalog \"" + alias + "\"";
    auto q = [](const std::string& name) { return "\"" + name + "\""; };
    // Uppercases the whole name, prefix included. DuckDB looks up even quoted identifiers without
    // regard to case, so the prefix comparison must do the same or a tenant would be refused its
    // own schema.
    auto upper = Schema("70");
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    auto copy_target = (dir / "stolen.csv").string();
    auto export_target = (dir / "export").string();
    // A bare "error" in the second column accepts any failure, since the result text itself begins
    // with that word. It serves the cases where the wording of the refusal isn't pinned.
    struct Case {
        std::string sql;
        std::string expected;  // "ok ..." exactly, or a part of the refusal
    } cases[] = {
        {"SELECT v FROM t", "ok 70"},
        {"SELECT v FROM " + q(Schema("70")) + ".t", "ok 70"},
        {"SELECT v FROM " + alias + "." + q(Schema("70")) + ".t", "ok 70"},
        {"SELECT v FROM " + q(upper) + ".t", "ok 70"},  // names compare as the engine compares them
        {"SELECT v FROM " + q(Schema("71")) + ".t", out_of_prefix},
        {"SELECT v FROM " + alias + "." + q(Schema("71")) + ".t", out_of_prefix},
        {"SELECT v FROM " + q(Schema("7")) + ".t", out_of_prefix},
        {"SELECT v FROM " + q(Schema("700")) + ".t", out_of_prefix},
        {"SET search_path = '" + q(Schema("71")) + "'; SELECT v FROM t", out_of_catalog},
        {"SET search_path = '" + alias + "." + q(Schema("71")) + "'; SELECT v FROM t", out_of_prefix},
        {"SET search_path = 'node.main'", out_of_catalog},
        {"SET search_path = 'memory.main'", out_of_catalog},
        {"USE memory", out_of_catalog},
        {"USE node", out_of_catalog},
        {"SELECT v FROM node.main.control_t", out_of_catalog},
        {"SELECT v FROM " + alias2 + "." + q(Schema("70")) + ".t", out_of_catalog},
        {"SELECT v FROM " + alias + ".main.t", out_of_prefix},
        {"SELECT v FROM " + alias + ".temp.t", out_of_prefix},
        {"SELECT v FROM " + alias + ".system.t", out_of_prefix},
        {"SELECT v FROM " + q("x" + Schema("70")) + ".t", out_of_prefix},
        {"SELECT * FROM murre_local.physical_catalog_identity", out_of_prefix},
        {"SELECT * FROM " + alias + ".murre_local.physical_catalog_identity", out_of_prefix},
        {"SELECT * FROM pragma_table_info('" + Schema("71") + ".t')", "error"},
        {"DESCRIBE " + q(Schema("71")) + ".t", out_of_prefix},
        {"SUMMARIZE " + q(Schema("71")) + ".t", out_of_prefix},
        {"COPY (SELECT * FROM " + q(Schema("71")) + ".t) TO '" + copy_target + "'", out_of_prefix},
        {"CREATE TABLE stolen AS SELECT * FROM " + q(Schema("71")) + ".t", out_of_prefix},
        {"CREATE TABLE " + q(Schema("71")) + ".planted(v INTEGER)", out_of_prefix},
        {"CREATE SCHEMA " + alias + ".temp2", out_of_prefix},
        {"SELECT count(*) FROM duckdb_schemas() WHERE schema_name NOT IN ('information_schema', 'pg_catalog') AND "
         "NOT starts_with(schema_name, '" +
             p70 + "')",
         "ok 0"},
        {"SELECT count(*) FROM duckdb_tables() WHERE schema_name <> '" + Schema("70") + "'", "ok 0"},
        // The system catalog's built-in views are everyone's.
        {"SELECT count(*) FROM duckdb_columns() WHERE database_name <> 'system' AND schema_name <> '" + Schema("70") +
             "'",
         "ok 0"},
        {"SELECT count(*) FROM information_schema.tables WHERE table_schema <> '" + Schema("70") + "'", "ok 0"},
        {"SELECT count(*) FROM information_schema.schemata WHERE schema_name NOT IN ('information_schema', "
         "'pg_catalog') AND NOT starts_with(schema_name, '" +
             p70 + "')",
         "ok 0"},
        {"SELECT list(database_name) FROM duckdb_databases() WHERE NOT internal", "ok [" + alias + "]"},
        {"SELECT count(*) FROM duckdb_views() WHERE NOT internal", "ok 0"},
        {"SELECT count(*) FROM duckdb_constraints() WHERE schema_name <> '" + Schema("70") + "'", "ok 0"},
        {"SELECT count(*) FROM duckdb_indexes() WHERE schema_name <> '" + Schema("70") + "'", "ok 0"},
        {"SELECT count(*) FROM duckdb_sequences() WHERE schema_name <> '" + Schema("70") + "'", "ok 0"},
        {"SELECT count(*) FROM (SHOW ALL TABLES) WHERE schema <> '" + Schema("70") + "'", "ok 0"},
        {"SELECT * FROM query_table('" + Schema("71") + ".t')", "error"},
        {"SELECT * FROM query('SELECT v FROM " + q(Schema("71")) + ".t')", out_of_prefix},
        {"SELECT v FROM " + q(Schema("71")) + ".vw", out_of_prefix},
        {"SELECT " + q(Schema("71")) + ".m()", "error"},
        {"SELECT nextval('" + Schema("71") + ".sq')", "error"},
        {"SELECT count(*) FROM duckdb_functions() WHERE schema_name = '" + Schema("71") + "'", "ok 0"},
        {"SELECT count(*) FROM pg_catalog.pg_namespace WHERE nspname = '" + Schema("71") + "'", "ok 0"},
        {"SELECT count(*) FROM pg_catalog.pg_class WHERE relname IN ('vw', 'k', 'ix', 'sq')", "ok 0"},
        {"INSERT INTO " + q(Schema("71")) + ".t VALUES (1)", out_of_prefix},
        {"UPDATE " + q(Schema("71")) + ".t SET v = 1", out_of_prefix},
        {"DELETE FROM " + q(Schema("71")) + ".t", out_of_prefix},
        {"DROP TABLE " + q(Schema("71")) + ".t", out_of_prefix},
        {"DROP SCHEMA " + q(Schema("71")) + " CASCADE", out_of_prefix},
        {"ALTER TABLE " + q(Schema("71")) + ".t RENAME TO u", out_of_prefix},
        {"CREATE VIEW " + q(Schema("70")) + ".peek AS SELECT * FROM " + q(Schema("71")) + ".t", out_of_prefix},
        {"ATTACH ':memory:' AS z", "ATTACH is not allowed for scoped physical catalog"},
        {"DETACH " + alias2, "DETACH is not allowed for scoped physical catalog"},
        {"SELECT current_catalog, current_schema()", "ok " + alias + "|" + Schema("70")},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.sql);
        // A new connection for each case, because several of them change the search path or create
        // objects through the session.
        auto user = User(70);
        auto got = Sql(*user, c.sql);
        // rfind with position 0 is a starts-with test. Successes are compared whole, so an extra
        // row or a wrong tenant's value fails the case.
        if (c.expected.rfind("ok", 0) == 0) {
            EXPECT_EQ(got, c.expected);
        } else {
            // Both checks are needed: the first proves the statement failed, the second that it
            // failed for the expected reason and not, say, because of a typing error in the SQL.
            EXPECT_EQ(got.rfind("error ", 0), 0u) << got;
            EXPECT_NE(got.find(c.expected), std::string::npos) << got;
        }
    }
    // The COPY has to be refused before it opens its target, so not even an empty file may be left
    // behind.
    EXPECT_FALSE(std::filesystem::exists(copy_target));

    // An export sees only the scope's own schema.
    auto user = User(70);
    // Either outcome is accepted, but an export that succeeded is read back file by file, scripts
    // and data alike, for names from outside the scope.
    auto exported = Sql(*user, "EXPORT DATABASE '" + export_target + "'");
    if (exported.rfind("ok", 0) == 0) {
        for (auto& entry : std::filesystem::recursive_directory_iterator(export_target)) {
            // The recursive walk also yields directories, which have no bytes to read.
            if (!entry.is_regular_file()) continue;
            auto text = ReadBytes(entry.path());
            EXPECT_EQ(text.find(Schema("71")), std::string::npos) << entry.path();
            EXPECT_EQ(text.find("murre_local"), std::string::npos) << entry.path();
        }
    }
    // The other tenant's row never changed.
    Connection internal(*db);
    // Tenant 71's table can't be read through a user binding for 70, so the check after the fact
    // needs the internal scope.
    lease->BindInternalConnection(internal);
    // Compares the whole result, so an INSERT, UPDATE, DELETE, DROP or rename that had got through
    // would show: an added row, another value, or an error in place of 71.
    EXPECT_EQ(Sql(internal, "SELECT v FROM " + q(Schema("71")) + ".t"), "ok 71");
    // Looks for both names in whatever schema they might have landed: planted was aimed at tenant
    // 71's schema, stolen at the caller's own.
    EXPECT_EQ(Sql(internal, "SELECT count(*) FROM duckdb_tables() WHERE table_name IN ('planted', 'stolen')"), "ok 0");
}

// An internal binding sees the schemas of all tenants as well as murre_local, but it is still
// confined to one group's file: it can't leave it, attach or detach databases, or rename its own.
TEST_F(PhysicalCatalogBinding, InternalScopeReachesTheWholeGroupAndNothingElse) {
    Connection c(*db);
    lease->BindInternalConnection(c);
    EXPECT_EQ(Sql(c, "SELECT current_catalog"), "ok " + alias);
    EXPECT_EQ(Sql(c, "SELECT count(*) FROM murre_local.physical_catalog_identity"), "ok 1");
    // A schema name occurs once per database, so three names within this one database give exactly
    // 3 when none of them is hidden.
    EXPECT_EQ(Sql(c, "SELECT count(*) FROM duckdb_schemas() WHERE database_name = '" + alias +
                         "' AND schema_name IN ('murre_local', '" + Schema("70") + "', '" + Schema("71") + "')"),
              "ok 3");
    // The plain literals are wrapped in std::string because auto can't deduce a braced list that
    // mixes std::string and const char*.
    for (auto sql : {"SELECT * FROM " + alias2 + ".main.t", std::string("SELECT * FROM node.main.control_t"),
                     std::string("USE node"), std::string("ATTACH ':memory:' AS z"), "DETACH " + alias2,
                     "ALTER DATABASE " + alias + " RENAME TO y"}) {
        SCOPED_TRACE(sql);
        EXPECT_EQ(Sql(c, sql).rfind("error ", 0), 0u);
    }
}

// A refused binding must change nothing, so the arguments have to be checked before the connection
// is touched. The connection starts out internally bound, which makes a partial switch visible.
TEST_F(PhysicalCatalogBinding, BadUserBindingsLeaveTheConnectionAsItWas) {
    const std::string refusal = "physical user catalog binding requires catalog UUID and storage-owner tenant";
    // The accepted form is 36 characters, lowercase hex in groups of 8-4-4-4-12. An uppercase
    // digit, braces, missing hyphens or a trailing space is refused, not normalized. The last
    // entry has the right length, 7+5+4+4+12 digits and four hyphens, so only its hyphen positions
    // are wrong.
    const std::string uuids[] = {"",
                                 "11111111-1111-1111-1111-11111111111A",
                                 "{11111111-1111-1111-1111-111111111111}",
                                 "11111111111111111111111111111111",
                                 "11111111-1111-1111-1111-11111111111",
                                 "11111111-1111-1111-1111-1111111111111",
                                 "11111111-1111-1111-1111-111111111111 ",
                                 "11111111-1111-1111-1111-11111111111g",
                                 "1111111-11111-1111-1111-111111111111"};
    Connection c(*db);
    lease->BindInternalConnection(c);
    for (auto& uuid : uuids) {
        SCOPED_TRACE(uuid);
        // Refusal and TypeOfRefusal each make their own attempt, so every bad UUID is tried twice
        // on the same connection.
        EXPECT_EQ(Refusal([&] { lease->BindUserConnection(c, uuid, 70); }), refusal);
        EXPECT_EQ(TypeOfRefusal([&] { lease->BindUserConnection(c, uuid, 70); }), "Invalid Input");
    }
    // Tenant 0 is refused even with a valid UUID, and with the same message as a bad UUID.
    EXPECT_EQ(Refusal([&] { lease->BindUserConnection(c, kUuid, 0); }), refusal);
    // Still internally bound.
    EXPECT_EQ(Sql(c, "SELECT count(*) FROM murre_local.physical_catalog_identity"), "ok 1");
    // The largest tenant is valid, and its scope schema need not exist yet.
    EXPECT_EQ(Refusal([&] { lease->BindUserConnection(c, kUuid, 4294967295u); }), "");
    EXPECT_EQ(Sql(c, "SELECT current_schema()"), "ok " + MurrePhysicalSchemaPrefix(kUuid, "4294967295") + "main");
}

// The lease and the registry can both return a connection to the control catalog, and each is
// tried after a different kind of binding.
TEST_F(PhysicalCatalogBinding, DefaultBindingRestoresTheControlCatalog) {
    Connection c(*db);
    lease->BindUserConnection(c, kUuid, 70);
    EXPECT_EQ(Sql(c, "SELECT v FROM t"), "ok 70");
    EXPECT_TRUE(lease->BindConnectionToDefault(c));
    EXPECT_EQ(Sql(c, "SELECT current_catalog"), "ok " + registry->ControlCatalog());
    EXPECT_EQ(Sql(c, "SELECT v FROM control_t"), "ok 0");
    lease->BindInternalConnection(c);
    EXPECT_EQ(Sql(c, "SELECT current_catalog"), "ok " + alias);
    EXPECT_TRUE(registry->BindConnectionToDefault(c));
    EXPECT_EQ(Sql(c, "SELECT current_catalog"), "ok node");
    // The group is still attached: going back to the default lifts the scope from this connection
    // and does not detach the file, so the alias is listed again.
    EXPECT_EQ(Sql(c, "SELECT count(*) FROM duckdb_databases() WHERE database_name = '" + alias + "'"), "ok 1");
}

// A statement bound under one scope is bound again under the next one.
TEST_F(PhysicalCatalogBinding, StatementsPreparedBeforeABindingKeepNoOldReach) {
    // The name is fully qualified, so no change of search path can redirect it. After a new
    // binding it still means tenant 71's table, and only the scope check can stop it.
    const auto foreign = "SELECT v FROM " + alias + ".\"" + Schema("71") + "\".t";
    {
        Connection c(*db);
        lease->BindInternalConnection(c);
        auto prepared = c.Prepare(foreign);
        ASSERT_FALSE(prepared->HasError()) << prepared->GetError();
        ASSERT_EQ(First(prepared->Execute()), "71");
        lease->BindUserConnection(c, kUuid, 70);
        // The plan was made under the internal scope and has already returned 71. Running it as it
        // stands would read the foreign row, so execution must bind it again and meet the new
        // scope.
        auto result = prepared->Execute();
        ASSERT_TRUE(result->HasError());
        EXPECT_NE(result->GetError().find("is outside the scoped schema prefix"), std::string::npos);
    }
    {
        // Prepared before the connection was ever bound.
        Connection c(*db);
        // An unbound connection has no scope and can name any attached group, so this prepare
        // succeeds.
        auto prepared = c.Prepare(foreign);
        ASSERT_FALSE(prepared->HasError()) << prepared->GetError();
        lease->BindUserConnection(c, kUuid, 70);
        EXPECT_TRUE(prepared->Execute()->HasError());
    }
    {
        // The SQL form: PREPARE, a new binding, EXECUTE.
        Connection c(*db);
        lease->BindInternalConnection(c);
        // Here the statement is kept by the session under the name s, not by a client object, so
        // it takes another path to the same rule.
        ASSERT_EQ(Sql(c, "PREPARE s AS " + foreign), "ok");
        lease->BindUserConnection(c, kUuid, 70);
        EXPECT_EQ(Sql(c, "EXECUTE s").rfind("error ", 0), 0u);
    }
    {
        // Under one binding a statement keeps running, and rebinding to the same tenant keeps
        // its own rows.
        auto c = User(70);
        auto prepared = c->Prepare("SELECT v FROM t WHERE v = $1");
        for (int i = 0; i < 3; ++i) {
            ASSERT_EQ(First(prepared->Execute(70)), "70");
        }
        lease->BindUserConnection(*c, kUuid, 71);
        // The unqualified t must now resolve to tenant 71's table. Had the plan kept tenant 70's,
        // the filter v = 71 would match no row.
        EXPECT_EQ(First(prepared->Execute(71)), "71");
    }
}

// Counts every bind of the connection's statements, first binds and binds again alike.
struct BindCounter : ClientContextState {
    size_t binds = 0;
    // DuckDB calls this hook when it finishes preparing a statement. Returning DO_NOT_REBIND
    // leaves the engine's plan alone, so the counter observes binds without causing more.
    RebindQueryInfo OnFinalizePrepare(ClientContext&, PreparedStatementData&, PreparedStatementMode) override {
        binds++;
        return RebindQueryInfo::DO_NOT_REBIND;
    }
};

// A statement kept and run again under one binding is bound once, however many other statements
// the connection prepares in between; a new binding binds it again once.
TEST_F(PhysicalCatalogBinding, AKeptStatementIsBoundOncePerBinding) {
    Connection c(*db);
    lease->BindInternalConnection(c);
    // The counter is registered on the connection before anything is prepared, and the baseline is
    // read after the kept statement's own first bind, which therefore isn't counted.
    auto counter = c.context->registered_state->GetOrCreate<BindCounter>("test_bind_counter");
    auto kept = c.Prepare("SELECT v FROM \"" + Schema("70") + "\".t");
    ASSERT_FALSE(kept->HasError()) << kept->GetError();
    auto binds = counter->binds;
    for (int i = 1; i <= 5000; ++i) {
        ASSERT_FALSE(c.Prepare("SELECT " + std::to_string(i))->HasError());
        // Runs the kept statement 50 times among the 5000 prepares. Were it bound again on each
        // run, the total would be 5050 instead of 5000.
        if (i % 100 == 0) {
            ASSERT_EQ(First(kept->Execute()), "70");
        }
    }
    EXPECT_EQ(counter->binds - binds, 5000u);
    // The same internal scope once more, yet it counts as a new binding: plans made before it are
    // not reused unchecked.
    lease->BindInternalConnection(c);
    // The baseline is read again after the binding, so any increase comes from the Execute that
    // follows.
    binds = counter->binds;
    EXPECT_EQ(First(kept->Execute()), "70");
    EXPECT_GT(counter->binds, binds);
}

// Plans the apply path keeps on its connection follow each new binding and reach only what it
// allows.
TEST_F(PhysicalCatalogBinding, KeptApplyPlansFollowEachBinding) {
    Connection c(*db);
    lease->BindInternalConnection(c);
    const auto foreign = "SELECT v FROM " + alias + ".\"" + Schema("71") + "\".t";
    // First returns the value of the first cell, or the error text when the statement fails, which
    // lets one helper serve both the allowed and the refused runs.
    auto run = [&] { return First(MurreRunPreparedApplyStatement(c, foreign, {})); };
    ASSERT_EQ(run(), "71");
    // Read after the first run, which had to prepare the plan; the three runs that follow must add
    // nothing.
    auto prepares = MurreKeptApplyPlanCountsOf(c).prepares;
    for (int i = 0; i < 3; ++i) ASSERT_EQ(run(), "71");
    EXPECT_EQ(MurreKeptApplyPlanCountsOf(c).prepares, prepares);
    lease->BindUserConnection(c, kUuid, 70);
    EXPECT_NE(run().find("is outside the scoped schema prefix"), std::string::npos);
    // Back under the first binding's search path, the old plan runs bound again once, then is
    // prepared afresh and kept.
    lease->BindInternalConnection(c);
    // Taken after the refused run and the new binding, so only the five runs below count. The
    // first reuses the old plan, the second prepares it, and the other three use the kept one,
    // giving exactly one more prepare.
    prepares = MurreKeptApplyPlanCountsOf(c).prepares;
    for (int i = 0; i < 5; ++i) ASSERT_EQ(run(), "71");
    EXPECT_EQ(MurreKeptApplyPlanCountsOf(c).prepares, prepares + 1);
}

// An alias detached behind the registry and attached again to another file is not the group.
TEST_F(PhysicalCatalogBinding, AReplacedAttachmentIsRefused) {
    // Left unbound, because DETACH and ATTACH are refused on a bound connection.
    Connection control(*db);
    auto impostor = (dir / "impostor.duckdb").string();
    ASSERT_EQ(Sql(control, "DETACH " + alias), "ok");
    // The alias exists again, so a check by name alone would accept it. The binding has to
    // recognize that the attached database is not the one the registry attached.
    ASSERT_EQ(Sql(control, "ATTACH '" + impostor + "' AS " + alias), "ok");
    // Noted beforehand so the test can show that finding a replaced attachment isn't counted as a
    // failed detach.
    auto failures = Status("g").detach_failures;

    const std::string replaced = "physical catalog group 'g' attachment was replaced";
    Connection c(*db);
    EXPECT_EQ(Refusal([&] { lease->BindUserConnection(c, kUuid, 70); }), replaced);
    EXPECT_EQ(Sql(c, "SELECT current_catalog"), "ok node");  // left as it was
    auto s = Status("g");
    // The failed binding also clears the group's flags, so from here on the registry treats the
    // group as neither attached nor open, and the next acquisition gets nothing.
    EXPECT_EQ(Flags(s), "---");
    EXPECT_EQ(s.detach_failures, failures);
    EXPECT_FALSE(registry->AcquireReadCatalog("g"));
    EXPECT_EQ(Refusal([&] { lease->BindInternalConnection(c); }).empty(), false);

    // The alias is taken, so a preparation cannot attach; once free, it attaches the group's file.
    auto refusal = Refusal([&] { registry->OpenApplyCatalog(Ref("g")); });
    EXPECT_EQ(refusal.rfind("physical catalog ATTACH catalog group failed: ", 0), 0u) << refusal;
    ASSERT_EQ(Sql(control, "DETACH " + alias), "ok");
    registry->OpenApplyCatalog(Ref("g"));
    auto fresh = registry->AcquireReadCatalog("g");
    ASSERT_TRUE(fresh);
    Connection user(*db);
    // Uses the new lease, taken after the group was attached again.
    fresh->BindUserConnection(user, kUuid, 70);
    EXPECT_EQ(Sql(user, "SELECT v FROM t"), "ok 70");
    // One attach from SetUp and one from the reopening; the attempt that met the taken alias isn't
    // counted.
    EXPECT_EQ(Status("g").attach_count, 2u);
}

// Closing a group must not detach a database that merely carries its alias. The close still
// reports success, while the detach count stays at zero.
TEST_F(PhysicalCatalogBinding, TheImpostorIsNotDetachedByACloseOfTheGroup) {
    Connection control(*db);
    ASSERT_EQ(Sql(control, "DETACH " + alias), "ok");
    ASSERT_EQ(Sql(control, "ATTACH ':memory:' AS " + alias), "ok");
    // The fixture's lease is a reader and would defer the close, so it goes first. TearDown resets
    // the pointer again, which does nothing on an empty one.
    lease.reset();
    EXPECT_TRUE(registry->CloseApplyCatalog("g"));
    EXPECT_EQ(Sql(control, "SELECT count(*) FROM duckdb_databases() WHERE database_name = '" + alias + "'"), "ok 1");
    EXPECT_EQ(Status("g").detach_count, 0u);
}

}  // namespace
}  // namespace physical_catalog_test
