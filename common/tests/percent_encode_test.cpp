/*
 * Checks percent encoding byte by byte: letters, digits and -_.~ stay, as do characters listed in
 * keep, and others become % with two uppercase hex digits. So é, two bytes in UTF-8, becomes
 * %C3%A9.
 */
#include <gtest/gtest.h>

#include "common/percent_encode.hpp"

using namespace std::string_literals;

TEST(PercentEncode, OnlyUnreservedAndKeptCharactersStay) {
    struct Case {
        std::string in;
        std::string keep;
        std::string out;
    };
    const Case cases[] = {
        {"", "", ""},
        {"INV-42_a.b~Z9", "", "INV-42_a.b~Z9"},
        {"../x?y", "", "..%2Fx%3Fy"},
        {"a b%#&=+", "", "a%20b%25%23%26%3D%2B"},
        {"/home/a b/é", "/", "/home/a%20b/%C3%A9"},
        {"-x\0y"s, "", "-x%00y"},
        {"\x7f\xff", "", "%7F%FF"},
    };
    for (const auto& c : cases) EXPECT_EQ(qm::url::percent_encode(c.in, c.keep), c.out) << c.out;
}
