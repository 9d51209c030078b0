// The SQL surface after load, against a fixture of every registration position.
#include <map>
#include <set>

#include "extensions/murre/loader/tests/murre_test_support.hpp"

namespace {

using namespace murre_test;

// Each test gets its own in-memory database. The connection is declared after the database it
// uses, so it is built second and destroyed first.
class MurreCatalog : public ::testing::Test {
   protected:
    duckdb::DuckDB db{nullptr};
    duckdb::Connection con{db};
};

// Reduces both the fixture and the live catalog to signature strings and compares them in both
// directions. A multiset keeps repeated signatures, so an overload registered twice does not pass
// for one.
TEST_F(MurreCatalog, FunctionsMatchTheFixture) {
    // Each overload as "type(arguments)->return stability", per name.
    std::map<std::string, std::multiset<std::string>> expected, actual;
    for (auto& row : LoadFixture()) {
        // Table functions have no return type or stability in the catalog, and the query below
        // turns those into the text NULL, so the fixture side uses the same word.
        auto returns = row.type == "table" ? std::string("NULL") : row.returns;
        auto stability = row.type == "table" ? std::string("NULL") : row.stability;
        expected[row.name].insert(row.type + "(" + row.arguments + ")->" + returns + " " + stability);
    }
    // DuckDB lists a table function's named parameters along with its positional ones, which it
    // calls col0, col1 and so on. The filter keeps just the positional ones for table functions,
    // so murre_identify, with five named parameters and no positional ones, becomes "table()->NULL
    // NULL".
    for (auto& line :
         Rows(con,
              "SELECT function_name, function_type, "
              "coalesce(array_to_string(list_transform(list_filter(list_zip(parameters, parameter_types), p -> "
              "function_type <> 'table' OR regexp_matches(p[1], '^col[0-9]+$')), p -> p[2]), ','), ''), "
              "coalesce(return_type, 'NULL'), coalesce(stability, 'NULL') FROM duckdb_functions() "
              "WHERE function_name LIKE 'murre%'")) {
        std::vector<std::string> c;
        std::stringstream s(line);
        // An empty argument list still yields a cell, so "f|table||NULL|NULL" splits into five
        // with c[2] empty. The last column is never empty thanks to its coalesce, which matters
        // because getline would drop an empty final cell.
        for (std::string cell; std::getline(s, cell, '|');) c.push_back(cell);
        actual[c[0]].insert(c[1] + "(" + c[2] + ")->" + c[3] + " " + c[4]);
    }
    // Counts distinct names, not overloads. It must run before the next loop, where actual[name]
    // inserts an empty entry for a missing function and would raise the size.
    EXPECT_EQ(actual.size(), 239u);
    for (auto& [name, overloads] : expected) EXPECT_EQ(actual[name], overloads) << name;
    for (auto& [name, overloads] : actual) EXPECT_TRUE(expected.count(name)) << "unexpected " << name;
}

TEST_F(MurreCatalog, ExtensionSettingsAndMacro) {
    EXPECT_EQ(One(con, "SELECT description FROM duckdb_extensions() WHERE extension_name='murre'"),
              "The DuckDB 'Murre' Client/Server Protocol");
    // The total covers both prefixes, so adding or removing a setting under either one means
    // updating this number.
    EXPECT_EQ(One(con, "SELECT count(*) FROM duckdb_settings() WHERE name LIKE 'murre%' OR name LIKE 'whoami%'"), "37");
    EXPECT_EQ(One(con, "SELECT function_type FROM duckdb_functions() WHERE function_name = 'whoami'"), "table_macro");
    struct Case {
        const char* name;
        const char* value;
        const char* description;
    };
    // A sample of settings checked for exact default and description, joined with a bar so that
    // one query compares both.
    for (auto& c : std::initializer_list<Case>{
             {"murre_authentication_function", "murre_check_token", "Name of a callback function for authentication"},
             {"murre_enable_test_probes", "false",
              "Enable unsafe test-only probe functions (run arbitrary SQL / inject into consensus); test/dev only"},
             {"murre_fetch_batch_chunks", "12", "Maximum number of DataChunks returned per FETCH response"},
             {"murre_typed_mutation_max_in_flight_per_lane", "1",
              "Maximum conflicting typed Raft mutations admitted per tenant/catalog lane at once before retryable "
              "overload"},
             {"murre_replicated_apply_retention_entries", "100000",
              "Committed Raft log-index window retained in murre_internal.result_cache"},
             {"murre_http_request_timeout_ms", "10000",
              "Milliseconds a request's headers and body may take to arrive before the server resets its stream "
              "(held to 100..3600000)"},
             {"whoami_name", "", "Human-readable name for this node"},
             {"whoami_meta", "{}", "Provider-specific metadata as JSON"},
         }) {
        EXPECT_EQ(One(con, std::string("SELECT value || '|' || description FROM duckdb_settings() WHERE name = '") +
                               c.name + "'"),
                  std::string(c.value) + "|" + c.description)
            << c.name;
    }
    // The value column of duckdb_settings() is text, so the declared type has to be checked
    // through current_setting.
    EXPECT_EQ(One(con, "SELECT typeof(current_setting('murre_fetch_batch_chunks'))"), "UBIGINT");
    // Both sides are in microseconds, so the load time must lie within 60 seconds of now.
    EXPECT_EQ(One(con, "SELECT abs(current_setting('murre_loaded_at_us') - epoch_us(current_timestamp)) < 60000000"),
              "true");
}

}  // namespace
