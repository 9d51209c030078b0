/*
 * Loads prepared conversations into a test database, runs the enrichment pass and reads back the
 * cost and price version it stored. The first test fixes the amount for each kind of request, the
 * second shows which rows a later pass prices again, and the third checks the price table itself.
 * The tests look up rows by the message ids in cost_cases.sql, so that file and the expectations
 * here must change together.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "src/ingest/cost_model.hpp"
#include "src/ingest/tests/enrichment_test_db.hpp"

namespace {

using enrichment_test::Db;
using ingest::orchestrator::PRICE_VERSION;
using ingest::orchestrator::PRICE_VERSION_FALLBACK;

struct CostCase {
    std::string message_uuid;
    // Empty when the message has no model; the column must then be NULL and not an empty text.
    std::optional<std::string> normalized;
    double cost;
    // Selects which version stamp is expected. It does not imply a cost of zero: codex-mixed is
    // stamped as fallback and still costs 0.005.
    bool fallback;
};

TEST(EnrichmentCost, PricesEveryCaseFromTheTable) {
    Db db;
    db.load("cost_cases.sql");
    db.enrich();

    const CostCase cases[] = {
        // 200,000 x 0.000003 + 50,000 x 0.000006 + 1,000 x 0.000015
        {"long-context-dated", "claude-sonnet-4-5", 0.915, false},
        {"fast-opus", "claude-opus-4-6", 0.15, false},
        {"priority-tier", "claude-opus-4-6", 0.15, false},
        {"dated-unpriced", "claude-3-7-sonnet", 0.0, true},
        {"dotted-name", "claude-opus-4-5", 0.005, false},
        {"sol-alias", "gpt-5.6-sol", 0.005, false},
        // 6,000 x 0.00000375 + 4,000 x 0.000003 x 2
        {"cache-split", "claude-sonnet-4-5", 0.0465, false},
        {"cache-1h-over", "claude-sonnet-4-5", 0.018, false},
        {"no-model", std::nullopt, 0.0, true},
        // above 272,000: 200,000 x 0.00001 + 100,000 x 0.000001 + 1,000 x 0.000045
        {"codex-long", "gpt-5.5", 2.145, false},
        {"codex-short", "gpt-5.5", 0.83, false},
        {"codex-implicit-cache", "gpt-5-pro", 0.015, false},
        {"codex-mixed", "gpt-5.5", 0.005, true},
        {"codex-no-events", "gpt-5-mini", 0.00225, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message_uuid);
        auto r = db.rows(
            "SELECT model_normalized, estimated_cost_usd, cost_price_version FROM claude_conversations "
            "WHERE message_uuid = '" +
            c.message_uuid + "'");
        // Stops here unless exactly one row has the id, since the next line takes row 0.
        ASSERT_EQ(r.rows.size(), 1u);
        const auto& row = r.rows[0];
        if (c.normalized) {
            EXPECT_EQ(row[0], *c.normalized);
        } else {
            EXPECT_TRUE(row[0].is_null());
        }
        // A row that could not be priced holds the number 0 and not NULL.
        ASSERT_TRUE(row[1].is_number());
        EXPECT_NEAR(row[1].get<double>(), c.cost, 1e-12);
        EXPECT_EQ(row[2], std::string(c.fallback ? PRICE_VERSION_FALLBACK : PRICE_VERSION));
    }
}

TEST(EnrichmentCost, RepricesOnlyRowsWhoseCostIsMissingOrOutdated) {
    Db db;
    db.load("cost_cases.sql");
    db.enrich();
    // A changed token count alone does not reprice; a lost version or cost does.
    db.exec("UPDATE claude_conversations SET output_tokens = 2000 WHERE message_uuid = 'fast-opus'");
    // The tokens change here as well, so the new cost proves that the amount was worked out again
    // and not just stamped.
    db.exec(
        "UPDATE claude_conversations SET cost_price_version = NULL, output_tokens = 2000 "
        "WHERE message_uuid = 'priority-tier'");
    db.exec("UPDATE claude_conversations SET cost_price_version = 'old-prices' WHERE message_uuid = 'dotted-name'");
    // The tokens stay as they were, so pricing again must bring back the same 0.0465.
    db.exec("UPDATE claude_conversations SET estimated_cost_usd = NULL WHERE message_uuid = 'cache-split'");
    db.enrich();

    auto cost = [&](const std::string& uuid) {
        return db.value("SELECT estimated_cost_usd FROM claude_conversations WHERE message_uuid = '" + uuid + "'")
            .get<double>();
    };
    // Priced again, 2,000 output tokens would give 0.30; staying at 0.15 shows that the row was
    // left alone.
    EXPECT_NEAR(cost("fast-opus"), 0.15, 1e-12);
    // Twice the output at 0.00015 a token: 2,000 x 0.00015 = 0.30.
    EXPECT_NEAR(cost("priority-tier"), 0.30, 1e-12);
    EXPECT_NEAR(cost("cache-split"), 0.0465, 1e-12);
    EXPECT_EQ(db.value("SELECT cost_price_version FROM claude_conversations WHERE message_uuid = 'dotted-name'"),
              std::string(PRICE_VERSION));
}

TEST(EnrichmentCost, PriceTableHasEveryModelOnce) {
    Db db;
    db.enrich();
    // The plain count and the distinct count must agree, which rules out a model listed twice. A
    // new price changes this number here, in the two checks below and in enrichment_pass_test.cpp.
    EXPECT_EQ(db.value("SELECT count(*) FROM model_prices"), 135);
    EXPECT_EQ(db.value("SELECT count(DISTINCT model) FROM model_prices"), 135);
    EXPECT_EQ(ingest::orchestrator::model_price_row_count(), 135u);
    // Spot checks of the long-context tier and the Codex threshold.
    auto r = db.rows(
        "SELECT input_above_200k_cost_per_token, long_context_threshold, cache_read_explicit "
        "FROM model_prices WHERE model = 'gpt-5.4'");
    ASSERT_EQ(r.rows.size(), 1u);
    // Prices are compared as doubles, to within a few units in the last place, while the threshold
    // and the flag must match exactly.
    EXPECT_DOUBLE_EQ(r.rows[0][0].get<double>(), 0.000005);
    EXPECT_EQ(r.rows[0][1], 272000);
    EXPECT_EQ(r.rows[0][2], true);
}

}  // namespace
