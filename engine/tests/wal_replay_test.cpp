// Write-ahead logs whose replay binds a table's defaults again: every ALTER of a table whose
// default calls a function, in the database a program opens first and in one it attaches.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include "duckdb.hpp"

namespace {

namespace fs = std::filesystem;

std::string Sql(duckdb::Connection& con, const std::string& sql) {
    auto result = con.Query(sql);
    if (result->HasError()) return "error: " + result->GetError();
    std::string out;
    for (duckdb::idx_t r = 0; r < result->RowCount(); ++r) {
        for (duckdb::idx_t c = 0; c < result->ColumnCount(); ++c) {
            out += (c ? "," : "") + result->GetValue(c, r).ToString();
        }
        out += ";";
    }
    return out;
}

struct Scratch {
    fs::path dir = fs::temp_directory_path() / ("wal-replay-" + std::to_string(::getpid()));
    Scratch() {
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    ~Scratch() { fs::remove_all(dir); }
};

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
            Scratch scratch;
            const auto path = (scratch.dir / "w.db").string();
            const std::string name = attached ? "a." : "";
            auto statement = std::string(alter);
            if (attached) statement.replace(statement.find(" t"), 2, " a.t");
            {
                duckdb::DuckDB db(attached ? nullptr : path.c_str());
                duckdb::Connection con(db);
                if (attached) ASSERT_EQ(Sql(con, "ATTACH '" + path + "' AS a"), "");
                ASSERT_EQ(Sql(con, "PRAGMA disable_checkpoint_on_shutdown"), "");
                ASSERT_EQ(Sql(con, "CREATE TABLE " + name +
                                       "t (v VARCHAR DEFAULT 'd', n INTEGER DEFAULT (1 + 2), id BIGINT, UNIQUE (v))"),
                          "");
                ASSERT_EQ(Sql(con, "INSERT INTO " + name + "t (id) VALUES (1)"), "1;");
                ASSERT_EQ(Sql(con, statement), "");
            }
            ASSERT_TRUE(fs::exists(path + ".wal"));
            duckdb::DuckDB db(attached ? nullptr : path.c_str());
            duckdb::Connection con(db);
            if (attached) ASSERT_EQ(Sql(con, "ATTACH '" + path + "' AS a"), "");
            const auto table = name + (std::string(alter).find("RENAME TO") != std::string::npos ? "t2" : "t");
            EXPECT_EQ(Sql(con, "SELECT n FROM " + table), "3;");
        }
    }
}

}  // namespace
