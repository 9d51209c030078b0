/*
 * Pins down how strict the JSON helpers are. The strict parse refuses trailing text, repeated keys
 * and nesting deeper than 512, while try_parse shares the depth limit but accepts repeated keys
 * and keeps the last value. parse_reporting also accepts repeats, yet names the first one that its
 * scope and key filter count. Typed member access works on the parsed value, and two repair
 * helpers deal with text that is not valid Unicode, one on the way in and one on the way out.
 */
#include <gtest/gtest.h>

#include "common/json_strict.hpp"

TEST(JsonStrict, ParseAndTypedMembers) {
    EXPECT_FALSE(qm::json::parse("{\"a\":1} trailing"));
    EXPECT_FALSE(qm::json::parse("{\"a\":"));
    auto j = qm::json::parse(R"({"s":"x","i":5,"b":true,"n":null,"f":1.5})");
    ASSERT_TRUE(j);
    EXPECT_EQ(qm::json::opt_string(*j, "s").value(), "x");
    EXPECT_EQ(qm::json::opt_string(*j, "n").value(), std::nullopt);
    EXPECT_EQ(qm::json::opt_string(*j, "missing").value(), std::nullopt);
    // A member of the wrong type is an error that names the key, whereas a null or missing member
    // is a success holding nullopt.
    auto bad = qm::json::opt_string(*j, "i");
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().message.find("\"i\""), std::string::npos);
    EXPECT_EQ(qm::json::opt_int(*j, "i").value(), 5);
    // 1.5 is refused rather than cut down to 1.
    EXPECT_FALSE(qm::json::opt_int(*j, "f"));
    EXPECT_EQ(qm::json::get_bool(*j, "b"), true);
    // The get_ form has no error to return, so a wrong type gives nullopt here, which a caller
    // cannot tell from absence.
    EXPECT_EQ(qm::json::get_string(*j, "i"), std::nullopt);
    EXPECT_FALSE(qm::json::req_string(*j, "missing"));
}

TEST(JsonStrict, DumpReplacesInvalidUtf8) {
    // The byte FF never occurs in UTF-8, so dump writes U+FFFD in its place, which is EF BF BD.
    nlohmann::json j = std::string("a\xFF");
    EXPECT_EQ(qm::json::dump(j), "\"a\xEF\xBF\xBD\"");
}

TEST(JsonStrict, LoneSurrogateEscapesAreReplaced) {
    struct Case {
        const char* in;
        // nullopt means that the text needed no repair, so a caller can go on using its input as
        // it is.
        std::optional<std::string> out;
    } cases[] = {
        {R"("\ud800")", R"("\ufffd")"},
        {R"("\uDC00x\uD83D")", R"("\ufffdx\ufffd")"},
        {R"("\ud83d\ude00")", std::nullopt},                     // a pair
        {R"("\\ud800")", std::nullopt},                          // an escaped backslash, then text
        {R"("\ud800\ud83d\ude00")", R"("\ufffd\ud83d\ude00")"},  // a lone high before a pair
        {R"("\ude00\ud83d")", R"("\ufffd\ufffd")"},              // a low then a high is no pair
        {R"("\ud8")", std::nullopt},                             // too short to be an escape
        {"plain", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(qm::json::replace_lone_surrogates(c.in), c.out) << c.in;
    auto repaired = qm::json::replace_lone_surrogates(R"({"a":"x\ud800"})");
    ASSERT_TRUE(repaired);
    EXPECT_EQ(qm::json::parse(*repaired).value()["a"], "x\xEF\xBF\xBD");
}

TEST(JsonStrict, NestingBeyondTheLimitIsRefusedByEveryParse) {
    // A depth of 3 gives [[[]]], so the limit and the first depth beyond it can be tested exactly.
    auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    const std::string at_limit = nested(qm::json::kMaxDepth);
    const std::string beyond = nested(qm::json::kMaxDepth + 1);
    EXPECT_TRUE(qm::json::parse(at_limit));
    EXPECT_TRUE(qm::json::try_parse(at_limit));
    auto refused = qm::json::parse(beyond);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message.find("nesting deeper than 512"), std::string::npos) << refused.error().message;
    EXPECT_FALSE(qm::json::try_parse(beyond));
    // Objects count as well, and a hostile line of 50,000 levels ends quickly instead of
    // overflowing a later walk.
    EXPECT_FALSE(qm::json::try_parse(std::string(50000, '[') + std::string(50000, ']')));
    std::string objects;
    // The loop includes kMaxDepth itself, so it opens kMaxDepth + 1 objects, one more than
    // allowed. The same number of closing braces follows, which leaves depth as the only reason to
    // refuse the text.
    for (std::size_t i = 0; i <= qm::json::kMaxDepth; ++i) objects += "{\"a\":";
    objects += "1" + std::string(qm::json::kMaxDepth + 1, '}');
    EXPECT_FALSE(qm::json::try_parse(objects));

    EXPECT_FALSE(qm::json::nesting_exceeds(at_limit));
    EXPECT_TRUE(qm::json::nesting_exceeds(beyond));
    // Brackets inside strings, escaped quotes included, are text.
    EXPECT_FALSE(qm::json::nesting_exceeds("{\"a\":\"\\\"" + std::string(600, '[') + "\"}"));
    EXPECT_TRUE(qm::json::nesting_exceeds(objects));
    // More openers than the limit, side by side rather than nested.
    std::string siblings = "[";
    // Each pair closes before the next one opens, so 700 of them inside the outer array never go
    // deeper than 2.
    for (int i = 0; i < 700; ++i) siblings += i % 2 ? "[]," : "{},";
    EXPECT_FALSE(qm::json::nesting_exceeds(siblings + "1]"));
}

TEST(JsonStrict, StrictParseRefusesRepeatedKeysPerObject) {
    auto dup = qm::json::parse(R"({"a":1,"b":{"a":2},"a":3})");
    ASSERT_FALSE(dup);
    EXPECT_NE(dup.error().message.find("duplicate key \"a\""), std::string::npos) << dup.error().message;
    EXPECT_FALSE(qm::json::parse(R"([{"x":1,"x":1}])"));
    // The same key in sibling and nested objects is fine.
    EXPECT_TRUE(qm::json::parse(R"({"a":{"a":1},"b":[{"a":1},{"a":2}]})"));
    // Log lines keep the last value.
    auto lenient = qm::json::try_parse(R"({"a":1,"a":2})");
    ASSERT_TRUE(lenient);
    EXPECT_EQ((*lenient)["a"], 2);
}

TEST(JsonStrict, ReportingParseNotesTheFirstRepeatedKeyItCounts) {
    using Scope = qm::json::Repeats::Scope;
    auto only_b = [](std::string_view k) { return k == "b"; };
    const struct {
        const char* text;
        // An empty filter counts every key; otherwise only the keys for which it returns true.
        // With only_b the repeated "a" is passed over and "b" is reported.
        qm::json::Repeats repeats;
        std::optional<std::string> repeated;
    } cases[] = {
        {R"({"a":1,"a":2,"b":1,"b":2})", {Scope::any, {}}, "a"},
        {R"({"a":1,"a":2,"b":1,"b":2})", {Scope::any, only_b}, "b"},
        {R"({"a":{"x":1,"x":2}})", {Scope::any, {}}, "x"},
        {R"({"a":{"x":1,"x":2}})", {Scope::top_level, {}}, std::nullopt},
        {R"([{"x":1,"x":2}])", {Scope::top_level, {}}, std::nullopt},
        {R"({"a":1,"a":2})", {Scope::none, {}}, std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = qm::json::parse_reporting(c.text, c.repeats);
        ASSERT_TRUE(r) << c.text;
        EXPECT_EQ(r->repeated_key, c.repeated) << c.text;
    }
    // The last value stays, and a syntax error after a repeat still fails with the library's text.
    EXPECT_EQ(qm::json::parse_reporting(R"({"a":1,"a":2})")->value["a"], 2);
    auto bad = qm::json::parse_reporting(R"({"a":1,"a":2,})");
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().message.find("parse error"), std::string::npos) << bad.error().message;
    // The position counts from 1: the brace after the trailing comma is the 14th byte.
    EXPECT_EQ(bad.error().byte, 14u);
    EXPECT_FALSE(qm::json::parse_reporting(std::string(600, '[') + std::string(600, ']')));
}
