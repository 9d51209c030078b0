/*
 * Checks quoting of SQL literals and identifiers: the enclosing quote character is doubled inside
 * the text, while backslashes stay as they are. A literal can keep NUL bytes, which is the
 * default, drop them or splice them in.
 */
#include <gtest/gtest.h>

#include "common/sql_quote.hpp"

using namespace std::string_literals;
using qm::sql::Nul;

TEST(SqlQuote, LiteralsAndIdentifiers) {
    struct Case {
        std::string in;
        std::string literal;
        std::string literal_without_nul;
        std::string identifier;
        // Splicing cuts the text at each NUL and joins the pieces with chr(0), in parentheses so
        // that the result stays one operand.
        std::string literal_spliced;
    };
    const Case cases[] = {
        {"", "''", "''", R"("")", "''"},
        {"plain", "'plain'", "'plain'", R"("plain")", "'plain'"},
        {"it's", "'it''s'", "'it''s'", R"("it's")", "'it''s'"},
        {"''", "''''''", "''''''", R"("''")", "''''''"},
        {R"(a"b)", R"('a"b')", R"('a"b')", R"("a""b")", R"('a"b')"},
        {"a\0'b\0"s, "'a\0''b\0'"s, "'a''b'", "\"a\0'b\0\""s, "('a' || chr(0) || '''b' || chr(0) || '')"},
        {"back\\slash", "'back\\slash'", "'back\\slash'", "\"back\\slash\"", "'back\\slash'"},
        {"'); DROP TABLE t; --", "'''); DROP TABLE t; --'", "'''); DROP TABLE t; --'", R"("'); DROP TABLE t; --")", "'''); DROP TABLE t; --'"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qm::sql::literal(c.in), c.literal);
        EXPECT_EQ(qm::sql::literal(c.in, Nul::drop), c.literal_without_nul);
        EXPECT_EQ(qm::sql::identifier(c.in), c.identifier);
        EXPECT_EQ(qm::sql::literal(c.in, Nul::splice), c.literal_spliced);
    }
    std::string out = "VALUES (";
    // Adds to the text already in out instead of replacing it.
    qm::sql::append_literal(out, "x'", Nul::drop);
    EXPECT_EQ(out, "VALUES ('x'''");
}
