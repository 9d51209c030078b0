// Write-ahead logs whose replay binds a table's defaults again: every ALTER of a table whose
// default calls a function, in the database a program opens first and in one it attaches.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include "common/testing/scoped.hpp"
#include "duckdb.hpp"
#include "engine/tests/sql_answer.hpp"

namespace {

namespace fs = std::filesystem;

using engine_tests::Sql;
using qm::testing::TempDir;

TEST(WalReplay, AnAlterOfATableWithAFunctionDefaultReplays) {
    const char* const alters[] = {
        "ALTER TABLE t ADD COLUMN w INTEGER DEFAULT (7)",
        "ALTER TABLE t DROP COLUMN id",
        "ALTER TABLE t RENAME COLUMN v TO v2",
        "ALTER TABLE t ALTER COLUMN v SET DEFAULT 'e'",
        "ALTER TABLE t RENAME TO t2",
    };
    for (bool attached : {false, true}) {
        for (auto* alter : alters) {
            SCOPED_TRACE(std::string(alter) + (attached ? " (attached)" : ""));
            TempDir scratch("wal-replay");
            // Both passes keep the file under test at this path. The first opens it as the main
            // database, the second attaches it as "a" to an in-memory one.
            const auto path = (scratch / "w.db").string();
            const std::string name = attached ? "a." : "";
            auto statement = std::string(alter);
            // The first " t" is the altered table, since TABLE is in capitals: "ALTER TABLE t
            // RENAME TO t2" becomes "ALTER TABLE a.t RENAME TO t2", with the new name left
            // unqualified.
            if (attached) statement.replace(statement.find(" t"), 2, " a.t");
            {
                duckdb::DuckDB db(attached ? nullptr : path.c_str());
                duckdb::Connection con(db);
                if (attached) { ASSERT_EQ(Sql(con, "ATTACH '" + path + "' AS a"), ""); }
                // Without this, closing the database could checkpoint the changes into the file,
                // and the reopening below would have no log to replay.
                ASSERT_EQ(Sql(con, "PRAGMA disable_checkpoint_on_shutdown"), "");
                ASSERT_EQ(Sql(con, "CREATE TABLE " + name +
                                       "t (v VARCHAR DEFAULT 'd', n INTEGER DEFAULT (1 + 2), id BIGINT, UNIQUE (v))"),
                          "");
                ASSERT_EQ(Sql(con, "INSERT INTO " + name + "t (id) VALUES (1)"), "1;");
                ASSERT_EQ(Sql(con, statement), "");
            }
            ASSERT_TRUE(fs::exists(path + ".wal"));
            // The first instance has closed with its scope, so the log is replayed here, or by the
            // ATTACH below in the attached pass.
            duckdb::DuckDB db(attached ? nullptr : path.c_str());
            duckdb::Connection con(db);
            if (attached) { ASSERT_EQ(Sql(con, "ATTACH '" + path + "' AS a"), ""); }
            const auto table = name + (std::string(alter).find("RENAME TO") != std::string::npos ? "t2" : "t");
            // The insert gave only id, so n came from its default, 1 + 2 = 3. None of the ALTERs
            // touches n.
            EXPECT_EQ(Sql(con, "SELECT n FROM " + table), "3;");
        }
    }
}

}  // namespace
