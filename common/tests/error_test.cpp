/*
 * Checks that QM_TRY leaves a function at its first failed call and hands the error up unchanged,
 * message and code 7 included, through int and void results alike.
 */
#include "common/error.hpp"

#include <gtest/gtest.h>

namespace {

qm::Result<int> parse_digit(char c) {
    if (c < '0' || c > '9') return qm::fail(std::string("not a digit: ") + c, 7);
    return c - '0';
}

qm::Result<void> check(char c) {
    QM_TRY(parse_digit(c));
    return {};
}

qm::Result<int> sum(char a, char b) {
    QM_TRY(auto x, parse_digit(a));
    QM_TRY(int y, parse_digit(b));
    // Here the macro is the unbraced body of an if, so its one-argument form has to act as a
    // single statement.
    if (x == 0) QM_TRY(check(b));
    return x + y;
}

}  // namespace

TEST(Error, TryPassesValuesOnAndReturnsTheFirstErrorWithItsCode) {
    EXPECT_EQ(sum('2', '3').value(), 5);
    EXPECT_EQ(check('4').has_value(), true);
    for (auto [a, b, message] : {std::tuple{'x', '1', "not a digit: x"}, std::tuple{'1', 'y', "not a digit: y"},
                                 std::tuple{'0', 'z', "not a digit: z"}}) {
        auto r = sum(a, b);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, message);
        EXPECT_EQ(r.error().code, 7);
    }
    EXPECT_EQ(qm::Error::wrap("open", qm::Error("gone")).message, "open: gone");
}
