/*
 * Checks which extensions a freshly opened DuckDB database carries and how it names its platform.
 * Each test opens its own in-memory database and compares the engine's C++ functions or its SQL
 * catalogue with fixed strings, so a change to the linked list or the platform has to be repeated
 * here.
 */
#include <gtest/gtest.h>

#include "duckdb.hpp"
#include "duckdb/common/platform.hpp"
#include "duckdb/main/extension/generated_extension_loader.hpp"
#include "duckdb/main/extension_helper.hpp"

namespace {

// Sorted by name, so the answer says which extensions are loaded and nothing of the order they
// were loaded in.
std::vector<std::string> loaded(duckdb::Connection& con) {
    auto r = con.Query("SELECT extension_name FROM duckdb_extensions() WHERE loaded ORDER BY 1");
    std::vector<std::string> out;
    for (duckdb::idx_t i = 0; i < r->RowCount(); ++i) out.push_back(r->GetValue(0, i).ToString());
    return out;
}

}  // namespace

TEST(LinkedExtensions, EveryDatabaseLoadsTheListInOrder) {
    // This list is in load order, with quillmarsh_http first and core_functions last; the one from
    // SQL below is alphabetical.
    EXPECT_EQ(duckdb::LinkedExtensions(),
              (duckdb::vector<std::string>{"quillmarsh_http", "json", "parquet", "icu", "quillmarsh", "tantivy",
                                           "murre", "core_functions"}));
    duckdb::DuckDB db(nullptr);
    duckdb::Connection con(db);
    EXPECT_EQ(loaded(con), (std::vector<std::string>{"core_functions", "icu", "json", "murre", "parquet", "quillmarsh",
                                                     "quillmarsh_http", "tantivy"}));
    auto version = con.Query("SELECT extension_version FROM duckdb_extensions() WHERE extension_name = 'quillmarsh'");
    EXPECT_EQ(version->GetValue(0, 0).ToString(), "fd9937a");
    auto r = con.Query("SELECT install_mode FROM duckdb_extensions() WHERE extension_name = 'json'");
    EXPECT_EQ(r->GetValue(0, 0).ToString(), "STATICALLY_LINKED");
    // icu is what makes this setting work.
    EXPECT_FALSE(con.Query("SET TimeZone = 'UTC'")->HasError());
}

TEST(LinkedExtensions, LoadByNameIsExactAndIdempotent) {
    duckdb::DuckDB db(nullptr);
    // Opening the database has already loaded json, so this is a repeated load and must still
    // report success.
    EXPECT_EQ(duckdb::ExtensionHelper::LoadExtension(db, "json"), duckdb::ExtensionLoadResult::LOADED_EXTENSION);
    // Names are matched with their case, so JSON is not json.
    EXPECT_EQ(duckdb::ExtensionHelper::LoadExtension(db, "JSON"), duckdb::ExtensionLoadResult::NOT_LOADED);
    EXPECT_EQ(duckdb::ExtensionHelper::LoadExtension(db, "spatial"), duckdb::ExtensionLoadResult::NOT_LOADED);
    EXPECT_EQ(duckdb::ExtensionHelper::LoadExtension(db, "httpfs"), duckdb::ExtensionLoadResult::NOT_LOADED);
}

TEST(LinkedExtensions, PlatformIsOurOwn) {
    EXPECT_EQ(duckdb::DuckDBPlatform(), "osx_arm64_quillmarsh");
    duckdb::DuckDB db(nullptr);
    duckdb::Connection con(db);
    EXPECT_EQ(con.Query("SELECT platform FROM pragma_platform()")->GetValue(0, 0).ToString(), "osx_arm64_quillmarsh");
}
