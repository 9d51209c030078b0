// The two trees behind JsonNode read alike, and the compact text of a value is the tree
// library's own, byte for byte.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "common/json_strict.hpp"
#include "src/ingest/json_node.hpp"
#include "src/ingest/tests/sync_test_support.hpp"

using ingest::JsonLineParser;
using ingest::JsonNode;

namespace {

// One line parsed by both libraries. A simdjson element only points into its parser's memory and
// goes stale at the next parse, so the parser is kept beside it and a fresh Both is used for each
// line.
struct Both {
    simdjson::dom::parser parser;
    simdjson::dom::element element;
    nlohmann::json tree;
    JsonNode tape() const { return JsonNode(element); }
    JsonNode library() const { return JsonNode(tree); }
};

// Returns true only if both parsers accept the line, and only then may both trees be read. A line
// that simdjson alone refuses returns false without failing the test, because JsonLineParser falls
// back to the library for those.
bool parse_both(std::string_view line, Both& out) {
    auto tree = qm::json::try_parse(line);
    bool tape_ok = out.parser.parse(line.data(), line.size()).get(out.element) == simdjson::SUCCESS;
    if (!tree) {
        // The opposite case must fail: a line that simdjson accepts is not handed to the library,
        // so anything it takes wrongly would get through.
        EXPECT_FALSE(tape_ok) << "only simdjson takes: " << line;
        return false;
    }
    out.tree = std::move(*tree);
    return tape_ok;
}

}  // namespace

TEST(JsonNode, FixtureLinesGiveTheLibrarysCompactText) {
    int lines = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(ingest_test::fixture_dir())) {
        if (!entry.is_regular_file()) continue;
        const auto ext = entry.path().extension();
        // Files ending in .json are also read line by line. Fragments of a document spread over
        // several lines are skipped when they don't parse on their own.
        if (ext != ".jsonl" && ext != ".json") continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::string line;
        while (std::getline(in, line)) {
            Both b;
            if (!parse_both(line, b)) continue;
            ++lines;
            EXPECT_EQ(b.tape().compact(), b.library().compact()) << entry.path() << ": " << line;
            // Walks from the message to its content and joins the input of each block, so nested
            // lookups are compared as well as the text of the whole line.
            auto input = [](JsonNode n) {
                std::string out;
                n.member("message").member("content").each(
                    [&](JsonNode block) { out += block.member("input").compact(); });
                return out;
            };
            EXPECT_EQ(input(b.tape()), input(b.library()));
        }
    }
    // Without this the test would pass even if the directory were empty or every line had been
    // skipped.
    EXPECT_GT(lines, 20);
}

TEST(JsonNode, EdgeValuesReadAlike) {
    struct Case {
        const char* line;
        const char* key;
    };
    // The numbers include the largest signed 64-bit integer and the one after it. The key order
    // matters too: nlohmann::json sorts keys, so "b" must print y before z although the line has z
    // first. For a repeated key nlohmann::json keeps the last value while a simdjson lookup finds
    // the first, so the tape side has to look further to agree.
    const Case cases[] = {
        {R"({"a":-0})", "a"},
        {R"({"a":1.0})", "a"},
        {R"({"a":-1E2})", "a"},
        {R"({"a":9223372036854775807})", "a"},
        {R"({"a":9223372036854775808})", "a"},
        {R"({"a":0.1,"b":{"z":1,"y":[true,null,"\u00e9\n"]}})", "b"},
        {R"({"a":1,"a":"last"})", "a"},
        {R"({"a":{"x":1},"a":null})", "a"},
        {R"({"a":"nul\u0000byte \ud83d\ude00 \/"})", "a"},
        {R"({"a":true})", "missing"},
        {R"([1,2])", "a"},
    };
    for (const auto& c : cases) {
        Both b;
        ASSERT_TRUE(parse_both(c.line, b)) << c.line;
        // The last two cases look up a key that is absent and a key on an array. The accessors are
        // still called on the result, so they must cope with a node that holds nothing.
        JsonNode n = b.tape().member(c.key), lib = b.library().member(c.key);
        EXPECT_EQ(static_cast<bool>(n), static_cast<bool>(lib)) << c.line;
        EXPECT_EQ(n.string(), lib.string()) << c.line;
        EXPECT_EQ(n.integer(), lib.integer()) << c.line;
        EXPECT_EQ(n.number(), lib.number()) << c.line;
        EXPECT_EQ(n.boolean(), lib.boolean()) << c.line;
        EXPECT_EQ(n.is_object(), lib.is_object()) << c.line;
        EXPECT_EQ(n.compact(), lib.compact()) << c.line;
        EXPECT_EQ(b.tape().compact(), b.library().compact()) << c.line;
    }
}

// Lines simdjson refuses are read by the tree library, which has the last word.
TEST(JsonLineParser, FallsBackToTheLibrary) {
    // One parser serves all the lines below, so each result also shows that the lines before it
    // left nothing behind.
    JsonLineParser parser;
    // The number is 2 to the power of 64, one more than an unsigned 64-bit integer can hold. The
    // line is kept and its other members stay readable; only integer() has no value to give.
    auto big = parser.parse(R"({"n":18446744073709551616,"t":"kept"})");
    ASSERT_TRUE(big);
    EXPECT_EQ(big->member("t").string(), "kept");
    EXPECT_EQ(big->member("n").integer(), std::nullopt);
    // Half of a surrogate pair is no character, so it is replaced by U+FFFD, the three bytes EF BF
    // BD, and repaired() reports the change.
    auto lone = parser.parse(R"({"a":"\ud800"})");
    ASSERT_TRUE(lone);
    EXPECT_TRUE(parser.repaired());
    EXPECT_EQ(lone->member("a").string(), "\xEF\xBF\xBD");
    // The repair covers only the broken escape: the same text with a trailing comma is still
    // refused.
    EXPECT_FALSE(parser.parse(R"({"a":"\ud800",})"));
    EXPECT_FALSE(parser.parse(R"({"a":1} x)"));
    // One level more than kMaxDepth must be refused. At exactly kMaxDepth the test asks only for
    // the same verdict as the library's.
    std::string deep = std::string(qm::json::kMaxDepth + 1, '[') + std::string(qm::json::kMaxDepth + 1, ']');
    EXPECT_FALSE(parser.parse(deep));
    std::string limit = std::string(qm::json::kMaxDepth, '[') + std::string(qm::json::kMaxDepth, ']');
    EXPECT_EQ(static_cast<bool>(parser.parse(limit)), qm::json::try_parse(limit).has_value());
    // A plain line still parses after the refusals above.
    EXPECT_EQ(parser.parse(R"({"ok":1})")->member("ok").integer(), 1);
}
