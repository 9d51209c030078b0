// Every function and setting of the engine has a class; one that has none is refused wherever
// confinement applies.
#include <gtest/gtest.h>

#include "duckdb.hpp"
#include "duckdb/main/extension/extension_loader.hpp"
#include "engine/confinement/function_classes.hpp"
#include "engine/tests/tenant_test_support.hpp"

namespace {

using namespace tenant_test;

TEST(FunctionClasses, EveryFunctionAndSettingOfTheLoadedEngineHasAClass) {
    duckdb::DuckDB db(nullptr);
    duckdb::Connection con(db);
    auto functions = Rows(con, "SELECT DISTINCT lower(function_name) FROM duckdb_functions() ORDER BY 1");
    // Every linked extension is loaded: our own three among them.
    ASSERT_GT(functions.size(), 1000u);
    for (auto* family : {"murre_serve", "quillmarsh_login", "read_tantivy", "json_execute_serialized_sql"})
        EXPECT_NE(std::find(functions.begin(), functions.end(), family), functions.end()) << family;
    std::string unclassified;
    for (auto& name : functions)
        if (!duckdb::ClassifyFunction(name)) unclassified += name + " ";
    EXPECT_EQ(unclassified, "");
    std::string unclassified_settings;
    for (auto& name : Rows(con, "SELECT lower(name) FROM duckdb_settings() ORDER BY 1"))
        if (!duckdb::ClassifySetting(name)) unclassified_settings += name + " ";
    EXPECT_EQ(unclassified_settings, "");
}

// What may be replicated is pure, and of the pure functions only those of no clock, random source,
// setting, sort order or build.
TEST(FunctionClasses, ReplicaStableFunctionsArePure) {
    duckdb::DuckDB db(nullptr);
    duckdb::Connection con(db);
    std::string impure;
    for (auto& name : Rows(con, "SELECT DISTINCT lower(function_name) FROM duckdb_functions() ORDER BY 1"))
        if (duckdb::IsReplicaStableFunction(name) && duckdb::ClassifyFunction(name) != duckdb::FunctionClass::PURE)
            impure += name + " ";
    EXPECT_EQ(impure, "");
    for (auto* name : {"now", "random", "uuid", "current_setting", "list_sort", "version", "make_timestamptz"})
        EXPECT_FALSE(duckdb::IsReplicaStableFunction(name)) << name;
    for (auto* name : {"lower", "LOWER", "+", "||", "json_extract", "date_part"})
        EXPECT_TRUE(duckdb::IsReplicaStableFunction(name)) << name;
}

// An extension's function registered after this build was classified: tenants may not call it,
// neither by name nor inside a macro or a condition; the administrator may.
TEST(FunctionClasses, AFunctionWithoutAClassIsRefusedToTenants) {
    duckdb::DuckDB db(nullptr);
    duckdb::Connection admin(db);
    duckdb::ExtensionLoader loader(*db.instance, "later");
    loader.RegisterFunction(duckdb::ScalarFunction(
        "a_later_function", {}, duckdb::LogicalType::INTEGER,
        [](duckdb::DataChunk&, duckdb::ExpressionState&, duckdb::Vector& out) { out.Reference(duckdb::Value(7)); }));
    EXPECT_FALSE(duckdb::ClassifyFunction("a_later_function"));
    ExpectConns(db, R"(
adm: SELECT a_later_function()
att: SET quillmarsh.tenant_id = 'attacker'
att: SELECT a_later_function()
att: CREATE MACRO wrapped() AS a_later_function() + 1
att: SELECT x FROM (SELECT 1 AS x) WHERE x < a_later_function()
adm: SELECT a_later_function() * 2
)",
                {"adm|7", "att! a_later_function is not allowed for tenant connections",
                 "att! a_later_function is not allowed for tenant connections",
                 "att! a_later_function is not allowed for tenant connections", "adm|14"});
}

}  // namespace
