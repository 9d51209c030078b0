/*
 * Renders tokens as text, position and byte offsets, and compares them with exact strings for the
 * default and raw tokenizers. It also checks the length limit and the registry's lookup by name.
 */
#include <gtest/gtest.h>

#include "tantivy-client/fts/tokenizer.hpp"

using namespace tantivy_client::fts;

namespace {
std::string show(const Tokenizer& t, std::string_view text) {
    std::vector<Token> out;
    t.tokenize(text, out);
    std::string s;
    for (const auto& tok : out)
        s += "[" + tok.text + "@" + std::to_string(tok.position) + ":" + std::to_string(tok.offset_from) + "-" +
             std::to_string(tok.offset_to) + "]";
    return s;
}
}  // namespace

// Offsets count bytes of the original text, not letters: "Ünïcode" has 7 letters but ends at 9, as
// two of them take two bytes.
TEST(Tokenizers, DefaultSplitsLettersAndDigitsAndLowercases) {
    DefaultTokenizer t;
    struct Case {
        std::string text, want;
    } cases[] = {
        {"", ""},
        {"  ,;  ", ""},
        {"Hello, World!", "[hello@0:0-5][world@1:7-12]"},
        {"doc 42x", "[doc@0:0-3][42x@1:4-7]"},
        {"Ünïcode ÉTÉ", "[ünïcode@0:0-9][été@1:10-15]"},
        {"a_b-c", "[a@0:0-1][b@1:2-3][c@2:4-5]"},
        {"東京 ٣٤", "[東京@0:0-6][٣٤@1:7-11]"},
        {"a\xff"
         "b",
         "[a@0:0-1][b@1:2-3]"},  // an invalid byte separates
    };
    for (const auto& c : cases) EXPECT_EQ(show(t, c.text), c.want) << c.text;
}

TEST(Tokenizers, DefaultDropsTokensOver255BytesButKeepsTheirPosition) {
    DefaultTokenizer t;
    std::string at_limit(255, 'a'), over(256, 'b');
    std::vector<Token> out;
    t.tokenize(at_limit + " " + over + " c", out);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].text.size(), 255u);
    EXPECT_EQ(out[1].text, "c");
    EXPECT_EQ(out[1].position, 2u);
    // The limit applies to the lowercased bytes: 128 two-byte letters are 256 bytes.
    std::string wide;
    for (int i = 0; i < 128; ++i) wide += "É";
    // The vector still holds two tokens from the previous call, so the empty result also shows
    // that tokenize replaces its contents.
    t.tokenize(wide, out);
    EXPECT_TRUE(out.empty());
}

TEST(Tokenizers, RawKeepsTheWholeTextAndRegistryResolvesNames) {
    TokenizerRegistry reg;
    ASSERT_NE(reg.get("raw"), nullptr);
    ASSERT_NE(reg.get("default"), nullptr);
    EXPECT_EQ(reg.get("whitespace"), nullptr);
    EXPECT_EQ(show(*reg.get("raw"), "Two Words"), "[Two Words@0:0-9]");
    // Unlike the default tokenizer, raw yields one empty token for empty text, which makes an
    // empty value searchable.
    EXPECT_EQ(show(*reg.get("raw"), ""), "[@0:0-0]");
}
