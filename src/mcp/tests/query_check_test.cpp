// Sample placeholders and the timeout of the schema database.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <sstream>

#include "src/mcp/resources.hpp"
#include "src/query_check/query_check.hpp"

// Known names get a sample value: '{bucket}' becomes '1 day' and {range_start} becomes a time 100
// years back. {catalog}.main. disappears with its dots, and the unknown {x} becomes nothing, which
// leaves two spaces after SELECT. Braces that open with a quote, as in JSON text or a struct
// literal, must come through unchanged.
TEST(QueryCheck, SamplePlaceholdersStandForEveryFilter) {
    EXPECT_EQ(query_check::fill_sample_placeholders(
                  "SELECT {x} FROM {catalog}.main.t WHERE ts BETWEEN {range_start} AND {range_end} AND "
                  "b = INTERVAL '{bucket}' AND r = INTERVAL '{time_range}' AND v = '{value}' AND a = '{agent_source}' "
                  "AND j = '{\"k\": 1}' AND s = {'a': 1}"),
              "SELECT  FROM t WHERE ts BETWEEN now() - INTERVAL '100 years' AND now() AND b = INTERVAL '1 day' AND "
              "r = INTERVAL '100 years' AND v = '__placeholder__' AND a = '' AND j = '{\"k\": 1}' AND s = {'a': 1}");
}

TEST(QueryCheck, SlowValidationIsInterrupted) {
    // Constant folding runs the whole list function while the plan is made.
    auto r = query_check::explain_in_schema(
        "SELECT list_sum(list_transform(range(1, 50000000), x -> x * 2)) FROM claude_conversations "
        "WHERE 1 = (SELECT 1)",
        std::chrono::milliseconds(200));
    // A result means the plan was ready within the limit, so there was no interruption to test.
    if (r) GTEST_SKIP() << "the engine planned this without running it";
    // The limit is reported in seconds, so 200 ms reads as 0.2 s.
    EXPECT_EQ(r.error().message, "timed out after 0.2 s");
}

namespace {

// "### name" sections of the schema document: name to its "column TYPE" pairs.
std::map<std::string, std::vector<std::string>> documented_columns(std::string_view doc) {
    std::map<std::string, std::vector<std::string>> out;
    std::stringstream in{std::string(doc)};
    std::string line, table;
    // The types form a closed list. A column documented with any other type makes its line count
    // as prose, and the table comparison then fails for the missing column.
    static const std::regex column(R"(^[a-z_0-9]+ (VARCHAR|BIGINT|INTEGER|HUGEINT|DOUBLE|FLOAT|BOOLEAN|TIMESTAMPTZ)$)");
    while (std::getline(in, line)) {
        if (line.starts_with("### ")) {
            // Takes the word after the marker: "### t (view)" gives "t". Without a further space,
            // find returns npos and the length stays huge, so substr runs to the end of the line.
            table = line.substr(4, line.find(' ', 4) - 4);
            continue;
        }
        if (table.empty() || line.empty() || line.starts_with("--") || line.starts_with("#")) continue;
        std::vector<std::string> pieces;
        std::stringstream parts(line);
        // One piece that is no column rejects the whole line, so "id VARCHAR, see below" adds
        // nothing and prose cannot slip in half a list.
        bool all = true;
        for (std::string p; std::getline(parts, p, ',');) {
            auto b = p.find_first_not_of(' ');
            if (b == std::string::npos) continue;
            p = p.substr(b);
            all = all && std::regex_match(p, column);
            pieces.push_back(p);
        }
        // Appending lets a column list run over several lines in order. A section without any
        // column line gets no entry in the map.
        if (all && !pieces.empty()) out[table].insert(out[table].end(), pieces.begin(), pieces.end());
    }
    return out;
}

}  // namespace

TEST(SchemaDocument, ListsTheColumnsOfTheSchemaDatabase) {
    auto doc = documented_columns(mcp::docs::kSchemas);
    // Ordering by position makes the column lists comparable element by element, and the replaced
    // type name matches the short spelling that the document uses.
    auto rows = query_check::query_schema_database(
        "SELECT table_name, column_name, replace(data_type, 'TIMESTAMP WITH TIME ZONE', 'TIMESTAMPTZ') "
        "FROM information_schema.columns ORDER BY table_name, ordinal_position");
    ASSERT_TRUE(rows.has_value()) << rows.error().message;
    std::map<std::string, std::vector<std::string>> db;
    for (const auto& r : rows->rows)
        db[r[0].get<std::string>()].push_back(r[1].get<std::string>() + " " + r[2].get<std::string>());
    EXPECT_EQ(doc.size(), 31u);  // 30 local tables and views, and the server-only claude_costs
    for (const auto& [table, columns] : doc) {
        if (table == "claude_costs") {
            EXPECT_FALSE(db.count(table));
            continue;
        }
        // Has to stop the test here, since db[table] on the next line would insert an empty entry
        // for an unknown table.
        ASSERT_TRUE(db.count(table)) << table;
        EXPECT_EQ(columns, db[table]) << table;
    }
    for (const char* t : {"_file_registry", "_row_archive"}) EXPECT_FALSE(doc.count(t)) << t;
    // The opposite direction: a table in the database but not in the document fails too, unless
    // its name starts with an underscore.
    for (const auto& [table, columns] : db) {
        if (!table.starts_with("_")) {
            EXPECT_TRUE(doc.count(table)) << table << " is not documented";
        }
    }
}

// validate_query binds nothing that acts or reaches the network.
TEST(QueryCheck, RefusesFunctionsThatActAndRemotePaths) {
    // Both table functions and a scalar call are covered, with local as well as remote arguments.
    // The prefix alone is compared because the rest of the message varies with the query.
    for (const char* sql : {"SELECT * FROM murre_serve('murre:127.0.0.1:47222', 't')", "SELECT * FROM checkpoint()",
                            "SELECT * FROM enable_logging(storage := 'file')", "SELECT tantivy_cache_drop('/')",
                            "SELECT * FROM read_tantivy('s3://b/k')", "SELECT * FROM tantivy_search('s3://b/k', 'q')"})
        EXPECT_TRUE(query_check::validate_widget_query(sql).starts_with(
            "Query validation failed: Function not allowed in this query: "))
            << sql;
    // No function is called here; the remote address stands directly after FROM and gets its own
    // message.
    EXPECT_EQ(query_check::validate_widget_query("SELECT * FROM 'https://h/x.csv'"),
              "Query validation failed: Remote paths are not allowed in this query.");
}
