/*
 * Exercises the writer configuration in three stages: reading it from JSON, checking its bounds,
 * and deciding whether a commit is due. Reading and bounds are separate steps, so a value far
 * outside the limits still parses and only validate refuses it. The first two tests run tables of
 * inputs with the error expected for each.
 */
#include <gtest/gtest.h>

#include "tantivy-client/src/hot_writer/config.hpp"

using namespace tantivy_client::hot_writer;

namespace {
// The numbers are passed as text so that a test can place tokens such as -1, 1.5 or a quoted "1"
// in the JSON unchanged.
std::string config(const std::string& arena, const std::string& docs = "0", const std::string& secs = "0") {
    return R"({"text_fields":["body"],"arena_bytes":)" + arena + R"(,"commit_threshold_docs":)" + docs +
           R"(,"commit_threshold_secs":)" + secs + "}";
}
}  // namespace

TEST(HotWriterConfig, Reading) {
    // Whitespace after the closing brace is accepted, while any other trailing text is a syntax
    // error, as a case below shows.
    auto c = HotWriterConfig::from_json(config("20000000", "5", "7") + " \n");
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(c->text_fields, std::vector<std::string>{"body"});
    EXPECT_EQ(c->arena_bytes, 20000000u);
    EXPECT_EQ(c->commit_threshold_docs, 5u);
    EXPECT_EQ(c->commit_threshold_secs, 7u);
    // The array form assigns by position: text fields, arena, documents, seconds. The last
    // element, 2, is therefore the seconds threshold.
    auto a = HotWriterConfig::from_json(R"([["x"], 15000000, 1, 2])");
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(a->commit_threshold_secs, 2u);
    // This is 2^64 - 1, the largest u64. One more no longer fits, is read as a floating point
    // number and is refused below.
    EXPECT_TRUE(HotWriterConfig::from_json(config("18446744073709551615")));
    // An unknown key is ignored, and an arena of 1 parses although validate would refuse it.
    EXPECT_TRUE(HotWriterConfig::from_json(
        R"({"other":1,"text_fields":[],"arena_bytes":1,"commit_threshold_docs":0,"commit_threshold_secs":0})"));

    struct Case {
        std::string text, error_start;
    } bad[] = {
        {R"({"arena_bytes":1,"commit_threshold_docs":0,"commit_threshold_secs":0})", "missing field `text_fields`"},
        {R"({"text_fields":[],"arena_bytes":1,"arena_bytes":2,"commit_threshold_docs":0,"commit_threshold_secs":0})",
         "duplicate field `arena_bytes`"},
        {config("-1"), "invalid value: integer `-1`, expected u64"},
        {config("1.5"), "invalid type: floating point `1.5`, expected u64"},
        {config("18446744073709551616"), "invalid type: floating point"},
        {config("\"1\""), "invalid type: string, expected u64"},
        {config("1") + " x", "syntax error"},
        {R"([[], 1, 2])", "invalid length 3"},
        {R"("x")", "invalid type: string"},
        {R"({"text_fields":"body","arena_bytes":1,"commit_threshold_docs":0,"commit_threshold_secs":0})",
         "invalid type: string, expected a sequence"},
    };
    // The expected text may stand anywhere in the message, so added detail around it does not fail
    // a case.
    for (const auto& b : bad) {
        auto r = HotWriterConfig::from_json(b.text);
        ASSERT_FALSE(r) << b.text;
        EXPECT_NE(r.error().find(b.error_start), std::string::npos) << b.text << " -> " << r.error();
    }
}

TEST(HotWriterConfig, BoundsInOrder) {
    // The cases sit on both sides of each limit, and the limits themselves are allowed: 15000000
    // passes and 14999999 does not.
    struct Case {
        std::uint64_t arena, docs, secs;
        const char* error;  // null: accepted
    } cases[] = {
        {15'000'000, 0, 0, nullptr},
        {8'000'000'000, 10'000'000'000, 604'800, nullptr},
        {14'999'999, 0, 0, "arena_bytes (14999999) must be >= 15000000 (tantivy minimum)"},
        {8'000'000'001, 0, 0, "arena_bytes (8000000001) must be <= 8000000000 (8 GB max)"},
        {15'000'000, 10'000'000'001, 0, "commit_threshold_docs (10000000001) must be <= 10000000000"},
        {15'000'000, 0, 604'801, "commit_threshold_secs (604801) must be <= 604800 (1 week max)"},
        // Several broken limits: the first in order decides.
        {1, 10'000'000'001, 604'801, "arena_bytes (1) must be >= 15000000 (tantivy minimum)"},
        {15'000'000, 10'000'000'001, 604'801, "commit_threshold_docs (10000000001) must be <= 10000000000"},
    };
    for (const auto& c : cases) {
        HotWriterConfig cfg;
        cfg.arena_bytes = c.arena;
        cfg.commit_threshold_docs = c.docs;
        cfg.commit_threshold_secs = c.secs;
        auto r = cfg.validate();
        if (!c.error) {
            EXPECT_TRUE(r) << c.arena;
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().to_string(), std::string("An invalid argument was passed: '") + c.error + "'");
        }
    }
}

// A threshold of 0 switches its trigger off, so with both at 0 even a million documents after a
// million seconds are not due. Otherwise reaching the threshold is enough: 100 of 100 documents is
// due, 99 is not.
TEST(HotWriterConfig, CommitTrigger) {
    HotWriterConfig c;
    c.commit_threshold_docs = 0;
    c.commit_threshold_secs = 0;
    EXPECT_FALSE(commit_due(c, 1'000'000, 1'000'000));
    c.commit_threshold_docs = 100;
    EXPECT_FALSE(commit_due(c, 99, 0));
    EXPECT_TRUE(commit_due(c, 100, 0));
    // The document threshold of 100 stays set, but the counts below are 0 and 1, so only the time
    // can decide.
    c.commit_threshold_secs = 10;
    EXPECT_FALSE(commit_due(c, 0, 1'000'000));  // nothing pending
    EXPECT_FALSE(commit_due(c, 1, 9));
    EXPECT_TRUE(commit_due(c, 1, 10));
}
