#include <gtest/gtest.h>

#include "common/white_space.hpp"

using namespace qm::text;

TEST(WhiteSpace, TrimVariants) {
    struct Case {
        std::string_view in;
        std::string_view unicode;
        std::string_view ascii;
        std::string_view ows;
    };
    const Case cases[] = {
        {"", "", "", ""},
        {" \t x y \r\n", "x y", "x y", "x y \r\n"},
        {"\v\fx\v", "x", "x", "\v\fx\v"},
        // NEL, no-break space, ideographic space, line separator: Unicode white space only.
        {"\xC2\x85\xC2\xA0x\xE3\x80\x80\xE2\x80\xA8", "x", "\xC2\x85\xC2\xA0x\xE3\x80\x80\xE2\x80\xA8",
         "\xC2\x85\xC2\xA0x\xE3\x80\x80\xE2\x80\xA8"},
        {"\xE2\x80\x8A"
         "x"
         "\xE2\x80\xAF\xE2\x81\x9F\xE1\x9A\x80",
         "x",
         "\xE2\x80\x8A"
         "x"
         "\xE2\x80\xAF\xE2\x81\x9F\xE1\x9A\x80",
         "\xE2\x80\x8A"
         "x"
         "\xE2\x80\xAF\xE2\x81\x9F\xE1\x9A\x80"},
        // Zero-width space (U+200B) and the BOM are not white space.
        {"\xE2\x80\x8Bx\xEF\xBB\xBF", "\xE2\x80\x8Bx\xEF\xBB\xBF", "\xE2\x80\x8Bx\xEF\xBB\xBF",
         "\xE2\x80\x8Bx\xEF\xBB\xBF"},
        // Invalid UTF-8 stops the Unicode trim: a lone continuation byte, a cut sequence, an
        // overlong space.
        {" \x85 ", "\x85", "\x85", "\x85"},
        {"x\xE2\x80", "x\xE2\x80", "x\xE2\x80", "x\xE2\x80"},
        {"\xC0\xA0x", "\xC0\xA0x", "\xC0\xA0x", "\xC0\xA0x"},
        // A four-byte character at the end is text.
        {" \xF0\x9F\x98\x80 ", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"\r\n", "", "", "\r\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(trim(c.in), c.unicode) << c.in;
        EXPECT_EQ(trim_ascii(c.in), c.ascii) << c.in;
        EXPECT_EQ(trim_ows(c.in), c.ows) << c.in;
    }
    EXPECT_EQ(trim_start(" x "), "x ");
    EXPECT_EQ(trim_end(" x\xC2\xA0"), " x");
    EXPECT_EQ(white_space_at("a\xE3\x80\x80", 1), 3u);
    EXPECT_EQ(white_space_at("a", 1), 0u);
}
