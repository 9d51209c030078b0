// JSON nested past the engine's depth is an error of the function that reads it, never a crash
// of the process: every function that walks a document level by level meets the bound first.
#include <gtest/gtest.h>

#include <fstream>

#include "common/testing/scoped.hpp"
#include "duckdb.hpp"

namespace {

using namespace duckdb;

constexpr const char* kTooDeep = "arrays and objects are nested deeper than 1000 levels";

std::string Error(Connection& con, const std::string& sql) {
    auto r = con.Query(sql);
    return r->HasError() ? r->GetError() : std::string();
}

// `n` arrays, `n` objects, and the structure string json_transform takes for n nested arrays.
std::string Arrays(int n) {
    return "(repeat('[', " + std::to_string(n) + ") || repeat(']', " + std::to_string(n) + "))";
}
std::string Objects(int n) {
    return "(repeat('{\"a\":', " + std::to_string(n) + ") || '1' || repeat('}', " + std::to_string(n) + "))";
}
std::string Structure(int n) {
    return "(repeat('[', " + std::to_string(n) + ") || '\"JSON\"' || repeat(']', " + std::to_string(n) + "))";
}

// Every way in, for documents `n` levels deep: the functions that recurse per level, those that
// copy or print a document, the casts, and the SQL (de)serializer. json_group_structure wraps its
// inputs in one array, so its documents are a level less deep.
std::vector<std::string> Reads(int n) {
    const auto a = Arrays(n), o = Objects(n), s = Structure(n - 1), g = Arrays(n - 1);
    return {
        "SELECT json_structure(" + a + ") IS NOT NULL",
        "SELECT json_structure(" + o + ") IS NOT NULL",
        "SELECT json_group_structure(j::JSON) IS NOT NULL FROM (SELECT " + g + " AS j)",
        "SELECT json_contains(" + a + ", " + a + ")",
        "SELECT json_contains(" + o + ", '1')",
        "SELECT json_merge_patch(" + o + ", " + o + ") IS NOT NULL",
        "SELECT json_merge_patch('{}', " + o + ") IS NOT NULL",
        "SELECT json_pretty(" + a + ") IS NOT NULL",
        "SELECT count(*) FROM json_tree(" + a + ")",
        "SELECT count(*) FROM json_each(" + a + ")",
        "SELECT json_transform(" + a + ", '\"JSON\"') IS NOT NULL",
        "SELECT json_transform('[]', " + s + ") IS NOT NULL",
        "SELECT from_json(" + a + ", '\"JSON\"') IS NOT NULL",
        "SELECT json_keys(" + o + ")",
        "SELECT json_extract(" + a + ", '$[0]') IS NOT NULL",
        "SELECT json_extract_string(" + o + ", '$.a') IS NOT NULL",
        "SELECT json_type(" + a + ")",
        "SELECT json_array_length(" + a + ")",
        "SELECT json_object('k', " + a + "::JSON) IS NOT NULL",
        "SELECT to_json(" + a + "::JSON) IS NOT NULL",
        "SELECT " + a + "::JSON IS NOT NULL",
        "SELECT " + a + "::JSON[] IS NOT NULL",
        "SELECT json_deserialize_sql(" + a + ") IS NOT NULL",
    };
}

TEST(JsonNesting, DeepDocumentsAreRefusedByEveryFunctionAndTheProcessLives) {
    DuckDB db(nullptr);
    Connection con(db);
    for (auto& sql : Reads(100000)) {
        auto error = Error(con, sql);
        EXPECT_NE(error.find(kTooDeep), std::string::npos) << sql << " -> " << error.substr(0, 300);
        EXPECT_EQ(error.find("INTERNAL"), std::string::npos) << sql;
    }
    // A document that is valid yet too deep is not one the engine accepts.
    EXPECT_EQ(con.Query("SELECT json_valid(" + Arrays(100000) + ")")->GetValue(0, 0).ToString(), "false");
    // Through a table the rows are read on the engine's worker threads.
    ASSERT_EQ(Error(con, "CREATE TABLE deep AS SELECT " + Arrays(100000) + " AS j FROM range(4)"), "");
    EXPECT_NE(Error(con, "SELECT json_structure(j) FROM deep").find(kTooDeep), std::string::npos);
    EXPECT_NE(Error(con, "SELECT j::JSON::VARIANT FROM deep").find(kTooDeep), std::string::npos);
    EXPECT_EQ(con.Query("SELECT 42")->GetValue(0, 0).ToString(), "42");
}

TEST(JsonNesting, DocumentsAtTheBoundStillWork) {
    DuckDB db(nullptr);
    Connection con(db);
    for (auto& sql : Reads(1000)) {
        if (sql.find("json_deserialize_sql") != std::string::npos) continue;  // not a statement, whatever its depth
        EXPECT_EQ(Error(con, sql), "") << sql;
    }
    EXPECT_EQ(con.Query("SELECT json_valid(" + Arrays(1000) + ")")->GetValue(0, 0).ToString(), "true");
    EXPECT_EQ(Error(con, "SELECT " + Arrays(1000) + "::JSON::VARIANT IS NOT NULL"), "");
    // The error says where the document went too deep.
    auto error = Error(con, "SELECT json_structure(" + Arrays(1001) + ")");
    EXPECT_NE(error.find("at byte 1000"), std::string::npos) << error;
}

TEST(JsonNesting, ReadJsonRefusesDeepRecordsNamingTheFile) {
    qm::testing::TempDir dir;
    auto path = (dir.path() / "deep.json").string();
    std::ofstream(path) << std::string(100000, '[') << std::string(100000, ']') << "\n";
    auto objects = (dir.path() / "deep.ndjson").string();
    {
        std::ofstream out(objects);
        out << "{\"ok\": 1}\n";
        for (int i = 0; i < 100000; ++i) out << "{\"a\":";
        out << "1" << std::string(100000, '}') << "\n";
    }
    DuckDB db(nullptr);
    Connection con(db);
    for (auto& sql :
         {"SELECT count(*) FROM read_json('" + path + "')",
          "SELECT count(*) FROM read_json('" + path + "', format = 'array')",
          "SELECT count(*) FROM read_json('" + objects + "')", "SELECT count(*) FROM read_ndjson('" + objects + "')",
          "SELECT * FROM read_json('" + objects + "', columns = {'a': 'JSON'})"}) {
        auto error = Error(con, sql);
        EXPECT_NE(error.find(kTooDeep), std::string::npos) << sql << " -> " << error.substr(0, 300);
    }
    // With ignore_errors the deep record is skipped and the rest is read.
    EXPECT_EQ(con.Query("SELECT count(ok) FROM read_ndjson('" + objects + "', ignore_errors = true)")
                  ->GetValue(0, 0)
                  .ToString(),
              "1");
}

}  // namespace
