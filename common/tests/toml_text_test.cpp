/*
 * Checks how configuration text becomes typed values or exact error messages, and that escaped
 * strings survive a trip through the parser. The helper read() parses a text, walks its tables and
 * folds the outcome into one string: a summary of the values, or the message of the first step
 * that failed. Both tests work by comparing such strings.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/toml_text.hpp"

using namespace qm::toml_text;

namespace {

// A small configuration read the way the programs read theirs: the values, or the error.
std::string read(const std::string& text) {
    auto doc = Document::parse(text);
    if (!doc) return doc.error().message;
    Table root = doc->root();
    std::string note = "-", url = "-";
    std::optional<std::string> catalog;
    // These starting values are what an absent key or table leaves in place, so a text without
    // `port` reports 9876.
    std::uint16_t port = 9876;
    if (auto r = root.text("note", note); !r) return r.error().message;
    auto server = root.table("server", "struct ServerConfig");
    if (!server) return server.error().message;
    // There are two levels of result: the outer one fails when `server` is not a table, the inner
    // one is empty when it is absent. The required `url` is therefore demanded only if the table
    // exists.
    if (*server) {
        if (auto r = (*server)->required_text("url", url); !r) return r.error().message;
        if (auto r = (*server)->text("catalog", catalog); !r) return r.error().message;
    }
    auto collector = root.table("collector", "struct CollectorConfig");
    if (!collector) return collector.error().message;
    if (*collector) {
        if (auto r = (*collector)->unsigned_int("port", port, "u16"); !r) return r.error().message;
    }
    return fmt::format("note={} url={} catalog={} port={}", note, url, catalog.value_or("-"), port);
}

}  // namespace

TEST(TomlText, TypedReadingWithPreciseErrors) {
    struct Case {
        const char* toml;
        const char* result;  // the whole result, or its beginning when it ends in "..."
    };
    // Columns count from 1 and point at the value, not the key: in `port = 70000` the value starts
    // at column 8. A missing field has no value to point at, so its position is that of the
    // enclosing table.
    const Case cases[] = {
        {"", "note=- url=- catalog=- port=9876"},
        {"note = \"n\"\n[server]\nurl = \"u\"\ncatalog = \"c\"\nextra = [1]\n[collector]\nport = 65535\n[other]\nx = "
         "1\n",
         "note=n url=u catalog=c port=65535"},
        {"server = { url = \"inline\" }\n", "note=- url=inline catalog=- port=9876"},
        {"[server]\ncatalog = \"c\"\n", "TOML parse error at line 1, column 1: missing field `url` for key `server`"},
        {"[collector]\nport = 70000\n",
         "TOML parse error at line 2, column 8: invalid value: integer `70000`, expected u16 for key `collector.port`"},
        {"[collector]\nport = -1\n",
         "TOML parse error at line 2, column 8: invalid value: integer `-1`, expected u16 for key `collector.port`"},
        {"[collector]\nport = \"9876\"\n",
         "TOML parse error at line 2, column 8: invalid type: string, expected u16 for key `collector.port`"},
        {"[collector]\nport = 1.5\n",
         "TOML parse error at line 2, column 8: invalid type: float, expected u16 for key `collector.port`"},
        {"server = 3\n",
         "TOML parse error at line 1, column 10: invalid type: integer, expected struct ServerConfig for key `server`"},
        {"note = 1979-05-27\n",
         "TOML parse error at line 1, column 8: invalid type: date-time, expected a string for key `note`"},
        {"[server]\nurl = [\"a\"]\n",
         "TOML parse error at line 2, column 7: invalid type: sequence, expected a string for key `server.url`"},
        {"[server\n", "TOML parse error at line 1, column 8: ..."},
        {"[server]\nurl = \"a\"\nurl = \"b\"\n", "TOML parse error at line 3, column 7: ..."},
    };
    for (const auto& c : cases) {
        std::string want = c.result, got = read(c.toml);
        // Syntax errors end in the parser library's own wording, so those cases check only the
        // position before the three dots.
        if (want.ends_with("..."))
            EXPECT_TRUE(got.starts_with(want.substr(0, want.size() - 3))) << c.toml << "\n" << got;
        else
            EXPECT_EQ(got, want) << c.toml;
    }
}

TEST(TomlText, BasicStringsReadBack) {
    // The samples cover the empty string, quotes, backslashes, control characters and multi-byte
    // text. Each must come back from the parser unchanged, which shows that the escapes written
    // are ones TOML reads as the same characters.
    for (std::string s : {"", "plain", "tok\"en", "back\\slash", "tab\tnl\nff\fcr\rbs\b", "\x01\x7f", "é ✓"}) {
        std::string text = "[server]\nurl = " + basic_string(s) + "\n";
        EXPECT_EQ(read(text), fmt::format("note=- url={} catalog=- port=9876", s)) << text;
    }
    EXPECT_EQ(basic_string("a\"\x01"), R"("a\"\u0001")");
}
