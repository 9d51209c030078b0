/*
 * Checks quoted strings in three escape styles, first against a table and then, for JSON, against
 * the JSON library.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/string_escape.hpp"

using namespace std::string_literals;
namespace esc = qm::string_escape;

TEST(StringEscape, StylesSpellControlCharactersTheirOwnWay) {
    struct Case {
        std::string in;
        std::string json;
        std::string toml;
        std::string debug;
    };
    const Case cases[] = {
        {"", R"("")", R"("")", R"("")"},
        {"plain é ✓", R"("plain é ✓")", R"("plain é ✓")", R"("plain é ✓")"},
        {R"(a"b\c)", R"("a\"b\\c")", R"("a\"b\\c")", R"("a\"b\\c")"},
        {"\n\r\t", R"("\n\r\t")", R"("\n\r\t")", R"("\n\r\t")"},
        {"\b\f", R"("\b\f")", R"("\b\f")", R"("\u{8}\u{c}")"},
        {"\0x"s, R"("\u0000x")", R"("\u0000x")", R"("\0x")"},
        {"\x1f\x01", R"("\u001f\u0001")", R"("\u001F\u0001")", R"("\u{1f}\u{1}")"},
        {"\x7f", "\"\x7f\"", R"("\u007F")", R"("\u{7f}")"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(esc::quoted(c.in, esc::json), c.json) << c.json;
        EXPECT_EQ(esc::quoted(c.in, esc::toml_basic), c.toml) << c.toml;
        EXPECT_EQ(esc::quoted(c.in, esc::debug), c.debug) << c.debug;
    }
}

TEST(StringEscape, JsonMatchesTheJsonLibraryForEveryAsciiByte) {
    std::string all;
    // Stops before 0x80 because a lone higher byte is not valid UTF-8 and the library's dump would
    // throw.
    for (int c = 0; c < 0x80; ++c) {
        const std::string one(1, static_cast<char>(c));
        EXPECT_EQ(esc::quoted(one, esc::json), nlohmann::json(one).dump()) << c;
        // The x puts plain text between the escapes, so the long string also tests switching
        // between the two.
        all += one + "x";
    }
    std::string out = "[";
    esc::append_quoted(out, all, esc::json);
    EXPECT_EQ(out, "[" + nlohmann::json(all).dump());
}
