// A process started without the test-probe variable: every knob refuses with the process text
// before it reads an argument, even with the setting on.
#include <gtest/gtest.h>

#include <cstdlib>

#include "extensions/murre/loader/tests/murre_test_support.hpp"

namespace {

using namespace murre_test;

TEST(knobs_gate, EveryKnobRefusesInAProcessStartedWithoutTheVariable) {
    unsetenv("MURRE_ENABLE_TEST_PROBES");
    duckdb::DuckDB db(nullptr);
    duckdb::Connection con(db);
    ASSERT_EQ(Error(con, "SET murre_enable_test_probes = true"), "");
    int knobs = 0;
    for (auto& row : LoadFixture()) {
        if (row.position < 142 || row.position > 213) continue;
        ++knobs;
        auto sql = Call(row);
        EXPECT_TRUE(Contains(Error(con, sql), kProcessText)) << sql << "\n  got: " << Error(con, sql);
    }
    EXPECT_EQ(knobs, 72);
}

}  // namespace
