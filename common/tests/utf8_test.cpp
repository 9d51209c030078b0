#include <gtest/gtest.h>

#include "common/utf8.hpp"

using namespace qm::utf8;

TEST(Utf8, FirstInvalidAndLossy) {
    struct Case {
        std::string in;
        std::optional<std::size_t> invalid;
        std::string lossy;
    };
    const Case cases[] = {
        {"plain", std::nullopt, "plain"},
        {"h\xC3\xA9llo", std::nullopt, "h\xC3\xA9llo"},
        {"a\xFF"
         "b",
         1,
         "a\xEF\xBF\xBD"
         "b"},
        {"\xE2\x82", 0, "\xEF\xBF\xBD"},                              // truncated 3-byte sequence: one replacement
        {"\xED\xA0\x80", 0, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
        {"\xC0\xAF", 0, "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
        {"\xF0\x9F\x98\x80", std::nullopt, "\xF0\x9F\x98\x80"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(first_invalid(c.in), c.invalid) << c.in;
        EXPECT_EQ(lossy(c.in), c.lossy) << c.in;
    }
}

// The scan reads ASCII eight bytes at a time: a bad byte or a sequence is found at every
// position relative to those words.
TEST(Utf8, FirstInvalidAtEveryOffsetOfAWord) {
    for (std::size_t at = 0; at < 20; ++at) {
        const std::string ascii(at, 'a');
        EXPECT_EQ(first_invalid(ascii + "\xFF" + std::string(9, 'b')), at) << at;
        EXPECT_EQ(first_invalid(ascii + "\xC3\xA9" + std::string(9, 'b')), std::nullopt) << at;
        EXPECT_EQ(first_invalid(ascii + "\xE2\x82"), at) << at;  // cut short at the end
    }
}

TEST(Utf8, TruncationKeepsCharacterBoundaries) {
    std::string s = "a\xC3\xA9\xF0\x9F\x98\x80z";  // a é 😀 z
    EXPECT_EQ(truncate_bytes(s, 2), "a");
    EXPECT_EQ(truncate_bytes(s, 3), "a\xC3\xA9");
    EXPECT_EQ(truncate_bytes(s, 100), s);
    EXPECT_EQ(truncate_chars(s, 3), "a\xC3\xA9\xF0\x9F\x98\x80");
    EXPECT_EQ(char_count(s), 4u);
}
