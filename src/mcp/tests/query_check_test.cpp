// Sample placeholders and the timeout of the schema database.
#include <gtest/gtest.h>

#include "src/query_check/query_check.hpp"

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
    if (r) GTEST_SKIP() << "the engine planned this without running it";
    EXPECT_EQ(r.error().message, "timed out after 0.2 s");
}
