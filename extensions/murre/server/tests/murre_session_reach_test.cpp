// What a remote session reaches besides its statements' functions: the databases its host has
// attached, the names its schemas may take, what the host's export and import keep of its stored
// SQL, and the serving process's output.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "extensions/murre/server/tests/murre_server_test_support.hpp"

namespace session_reach_test {

using namespace murre_server_test;
namespace fs = std::filesystem;

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

std::string HostError(Connection& con, const std::string& sql) {
    auto result = con.Query(sql);
    return result->HasError() ? result->GetError() : "";
}

std::string HostOne(Connection& con, const std::string& sql) {
    auto result = con.Query(sql);
    if (result->HasError()) return "ERROR " + result->GetError();
    return result->RowCount() ? result->GetValue(0, 0).ToString() : "<none>";
}

struct Folder {
    explicit Folder(const std::string& name)
        : path(fs::temp_directory_path() / (name + "-" + std::to_string(getpid()))) {
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~Folder() { fs::remove_all(path); }
    std::string operator/(const std::string& name) const { return (path / name).string(); }
    fs::path path;
};

// The host has attached a database outside the served folder (and one more after the session
// connected): for the session neither is there. Whatever names them fails as for a name nobody
// attached, no listing shows them, and the host's own work goes on.
TEST(SessionConfinement, DatabasesTheHostAttachedAreNotThereForASession) {
    Folder dir("murre-host-attachments");
    fs::create_directories(dir.path / "served");
    DuckDB db(dir / "served/s.db");
    Connection host(db);
    ASSERT_EQ(HostError(host, "ATTACH '" + (dir / "hostdb.db") + "' AS hostdb"), "");
    ASSERT_EQ(HostError(host, "CREATE TABLE hostdb.main.hsecret AS SELECT 'HOST_SECRET' AS s"), "");
    DirectSession direct(db);
    ASSERT_EQ(HostError(host, "ATTACH ':memory:' AS later"), "");
    ASSERT_EQ(HostError(host, "CREATE TABLE later.main.lsecret AS SELECT 'LATER_SECRET' AS s"), "");

    const std::string exported = dir / "served/exp";
    for (const std::string& sql : std::vector<std::string>{
             "SELECT * FROM @.main.hsecret",
             "SELECT * FROM @.hsecret",
             "SELECT * FROM @.main.lsecret",
             "INSERT INTO @.main.hsecret VALUES ('x')",
             "UPDATE @.main.hsecret SET s = 'x'",
             "DELETE FROM @.main.hsecret",
             "DROP TABLE @.main.hsecret",
             "CREATE TABLE @.main.planted (i INTEGER)",
             "CREATE SCHEMA @.planted",
             "CREATE VIEW leak AS SELECT * FROM @.main.hsecret",
             "USE @",
             "SET search_path = '@.main'",
             "CHECKPOINT @",
             "DESCRIBE @.main.hsecret",
             "SELECT * FROM pragma_table_info('@.main.hsecret')",
             "COPY FROM DATABASE @ TO s",
             "EXPORT DATABASE @ TO '" + exported + "'",
         }) {
        for (auto name : {"hostdb", "later"}) {
            auto refused = direct.Run(StringUtil::Replace(sql, "@", name));
            auto missing = direct.Run(StringUtil::Replace(sql, "@", "nosuchdb"));
            EXPECT_NE(refused, "") << sql << " of " << name;
            EXPECT_EQ(refused, StringUtil::Replace(missing, "nosuchdb", name)) << sql << " of " << name;
            EXPECT_FALSE(Contains(refused, "SECRET")) << refused;
        }
    }
    EXPECT_EQ(direct.One("SELECT string_agg(database_name, ',' ORDER BY database_name) FROM duckdb_databases()"),
              "s,system,temp");
    for (auto listing : {
             "SELECT string_agg(database_name || '.' || table_name, ',') FROM duckdb_tables()",
             "SELECT string_agg(database_name || '.' || table_name, ',') FROM duckdb_columns()",
             "SELECT string_agg(database_name || '.' || schema_name, ',') FROM duckdb_schemas()",
             "SELECT string_agg(table_catalog || '.' || table_name, ',') FROM information_schema.tables",
             "SELECT string_agg(catalog_name, ',') FROM information_schema.schemata",
             "SELECT string_agg(table_catalog, ',') FROM information_schema.columns",
             "SELECT string_agg(datname, ',') FROM pg_catalog.pg_database",
             "SELECT string_agg(relname, ',') FROM pg_catalog.pg_class",
             "SELECT string_agg(name, ',') FROM pragma_database_list",
             "SELECT string_agg(database_name, ',') FROM pragma_database_size()",
             "SELECT string_agg(\"database\" || '.' || name, ',') FROM (SHOW ALL TABLES)",
             "SELECT string_agg(database_name, ',') FROM (SHOW DATABASES)",
         }) {
        auto shown = direct.One(listing);
        EXPECT_FALSE(Contains(shown, "ERROR")) << listing << ": " << shown;
        for (auto hidden : {"hostdb", "hsecret", "later", "lsecret"}) {
            EXPECT_FALSE(Contains(shown, hidden)) << listing << ": " << shown;
        }
    }
    // Its own database, the engine's system catalog and its temporary tables stay the session's.
    EXPECT_EQ(direct.Run("CREATE TABLE mine AS SELECT 42 AS v"), "");
    EXPECT_EQ(direct.One("SELECT v FROM s.main.mine"), "42");
    EXPECT_EQ(direct.Run("CREATE TEMP TABLE scratch (i INTEGER); INSERT INTO temp.main.scratch VALUES (1)"), "");
    EXPECT_EQ(direct.One("SELECT count(*) > 0 FROM system.main.duckdb_functions()"), "true");
    EXPECT_EQ(direct.Run("CHECKPOINT"), "");

    EXPECT_EQ(HostOne(host, "SELECT string_agg(s, ',') FROM hostdb.main.hsecret"), "HOST_SECRET");
    EXPECT_EQ(HostOne(host, "SELECT count(*) FROM duckdb_tables() WHERE table_name = 'planted'"), "0");
    EXPECT_EQ(HostError(host, "CHECKPOINT hostdb"), "");
    EXPECT_FALSE(fs::exists(exported));
}

class SessionOfAServedFolder : public ::testing::Test {
   protected:
    Folder dir{"murre-session-reach"};
    DuckDB db{dir / "s.db"};
    Connection host{db};
};

// A session's schema takes no name that the host's two-part names would read as a catalog or as
// the engine's own schemas, so the host's statements and its export keep working.
TEST_F(SessionOfAServedFolder, SchemasUnderTheNamesOfCatalogsAreRefused) {
    ASSERT_EQ(HostError(host, "ATTACH ':memory:' AS other"), "");
    DirectSession direct(db);
    for (auto sql :
         {"CREATE SCHEMA system", "CREATE SCHEMA IF NOT EXISTS System", "CREATE SCHEMA temp", "CREATE SCHEMA s",
          "CREATE SCHEMA other", "CREATE SCHEMA \"OTHER\"", "CREATE SCHEMA information_schema",
          "CREATE SCHEMA pg_catalog", "SELECT 1; CREATE SCHEMA system"}) {
        auto error = direct.Run(sql);
        EXPECT_TRUE(Contains(error, "is not allowed in a remote Murre session")) << sql << " -> " << error;
    }
    EXPECT_EQ(direct.Run("CREATE SCHEMA reports; CREATE TABLE reports.t AS SELECT 1 AS i"), "");
    EXPECT_EQ(HostError(host, "EXPORT DATABASE '" + (dir / "exp") + "'"), "");
    EXPECT_EQ(HostOne(host, "SELECT i FROM s.reports.t"), "1");
}

// A session's progress bar would print on the serving process's own output: it cannot turn the
// printing on, and the progress bar it may turn on prints nothing.
TEST_F(SessionOfAServedFolder, ProgressBarsPrintNothingOnTheServersOutput) {
    DirectSession direct(db);
    for (auto sql : {"SET enable_progress_bar_print = true", "RESET enable_progress_bar_print",
                     "SET SESSION enable_progress_bar_print = true", "PRAGMA enable_print_progress_bar",
                     "SELECT 1; PRAGMA ENABLE_PRINT_PROGRESS_BAR"}) {
        EXPECT_TRUE(Contains(direct.Run(sql), "is not allowed in a remote Murre session")) << sql;
    }
    testing::internal::CaptureStdout();
    auto answer = direct.One(
        "SET enable_progress_bar = true; SET progress_bar_time = 0; "
        "SELECT count(*) FROM range(200000000) a WHERE a.range % 7 = 0");
    auto printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(answer, "28571429");
    EXPECT_EQ(printed, "");
}

// What a session stored keeps its owner's rules through the host's EXPORT DATABASE and IMPORT
// DATABASE: restored, its macros read none of the host's files or settings for the host, while
// the host's own macros keep the host's rights and pure SQL runs as before.
TEST_F(SessionOfAServedFolder, StoredSqlKeepsItsOwnerThroughExportAndImport) {
    {
        DirectSession direct(db);
        for (auto sql : {"CREATE MACRO host_line(p := '/etc/hostname') AS (SELECT content FROM read_text(p))",
                         "CREATE MACRO setting() AS TABLE SELECT current_setting('temp_directory') AS s",
                         "CREATE MACRO twice(a) AS a * 2", "CREATE VIEW doubled AS SELECT twice(21) AS n",
                         "CREATE TABLE checked (n INTEGER CHECK (n > 0), s VARCHAR DEFAULT (lower('X')))"}) {
            ASSERT_EQ(direct.Run(sql), "") << sql;
        }
    }
    ASSERT_EQ(HostError(host, "CREATE MACRO host_setting() AS TABLE SELECT current_setting('threads') AS s"), "");
    ASSERT_EQ(HostError(host, "EXPORT DATABASE '" + (dir / "exp") + "'"), "");

    DuckDB restored_db(dir / "restored.db");
    Connection restored(restored_db);
    ASSERT_EQ(HostError(restored, "IMPORT DATABASE '" + (dir / "exp") + "'"), "");
    const std::string refused = "is not allowed in SQL a remote Murre session stored";
    EXPECT_TRUE(Contains(HostError(restored, "SELECT host_line()"), "read_text " + refused))
        << HostError(restored, "SELECT host_line()");
    EXPECT_TRUE(Contains(HostError(restored, "SELECT * FROM setting()"), "current_setting " + refused));
    EXPECT_EQ(HostOne(restored, "SELECT n FROM doubled"), "42");
    EXPECT_EQ(HostError(restored, "INSERT INTO checked (n) VALUES (1)"), "");
    EXPECT_EQ(HostError(restored, "SELECT * FROM host_setting()"), "");
    // What the restoring connection creates itself afterwards is its own.
    EXPECT_EQ(HostError(restored, "CREATE MACRO later_setting() AS TABLE SELECT current_setting('threads') AS s"), "");
    EXPECT_EQ(HostError(restored, "SELECT * FROM later_setting()"), "");
}

}  // namespace session_reach_test
