#include <gtest/gtest.h>

#include <set>
#include <string>

#include "sessionferry/src/auth/password.hpp"
#include "sessionferry/src/auth/totp.hpp"

namespace {

using namespace sessionferry::auth;

// RFC 6238's SHA-512 seed (64 ASCII bytes) in base32, without padding.
constexpr const char* kRfcSecret =
    "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNA";

TEST(Totp, Rfc6238Sha512Vectors) {
    const std::pair<std::int64_t, const char*> cases[] = {
        {59, "693936"}, {1111111109, "091201"}, {1234567890, "441116"}, {20000000000, "863826"}};
    for (auto [t, code] : cases) {
        auto got = totp::totp_at(kRfcSecret, t);
        ASSERT_TRUE(got) << got.error().message;
        EXPECT_EQ(*got, code) << "T=" << t;
    }
}

TEST(Totp, CodeIsStableWithinAStepAndChangesAcrossIt) {
    EXPECT_EQ(*totp::totp_at(kRfcSecret, 60), *totp::totp_at(kRfcSecret, 89));
    EXPECT_NE(*totp::totp_at(kRfcSecret, 89), *totp::totp_at(kRfcSecret, 90));
}

TEST(Base32, DecodesUnpaddedUpperCase) {
    auto as_text = [](const char* s) {
        auto v = totp::decode_base32(s);
        EXPECT_TRUE(v) << s;
        return v ? std::string(v->begin(), v->end()) : std::string();
    };
    EXPECT_EQ(as_text(""), "");
    EXPECT_EQ(as_text("MY"), "f");
    EXPECT_EQ(as_text("MZXQ"), "fo");
    EXPECT_EQ(as_text("MZXW6"), "foo");
    EXPECT_EQ(as_text("MZXW6YQ"), "foob");
    EXPECT_EQ(as_text("MZXW6YTB"), "fooba");
    EXPECT_EQ(as_text("MZXW6YTBOI"), "foobar");
}

TEST(Base32, RefusalTable) {
    const char* refused[] = {
        "mzxw6ytboi",        // a valid secret in lower case
        "MzXW6YTBOI",        // one lower-case letter
        "MZXW6YTBOI======",  // "=" padding
        "MY======",          // padding on a short one
        "MZXW6YTB1",         // "1" is not in the alphabet
        "MZXW0YTB",          // nor is "0"
        "MZXW8YTB",          // nor "8"
        "MZXW 6YTB",         // white space
        "M",                 // 1 character: no whole byte
        "MZX",               // 3 characters
        "MZXW6Y",            // 6 characters
        "MZ",                // trailing bits not zero ("MY" is the valid "f")
        "MZXR",              // same with 4 characters
        "MZXW6YTBOJ",        // same with 10 characters
    };
    for (const char* s : refused) {
        auto r = totp::decode_base32(s);
        ASSERT_FALSE(r) << s;
        EXPECT_EQ(r.error().message, "Invalid base32 secret") << s;
        auto code = totp::generate_totp(s);
        ASSERT_FALSE(code) << s;
        EXPECT_EQ(code.error().message, "Invalid base32 secret");
    }
}

TEST(Totp, CurrentCodeHasSixDigits) {
    auto code = totp::generate_totp(kRfcSecret);
    ASSERT_TRUE(code);
    ASSERT_EQ(code->size(), 6u);
    for (char c : *code) EXPECT_TRUE(c >= '0' && c <= '9');
}

// A clock whose sleeps advance it, so the waits of generate_fresh_totp can be counted.
struct FakeClock {
    std::int64_t now;
    int sleeps = 0;
    totp::Clock clock() {
        return {[this] { return now; },
                [this](std::chrono::seconds d) {
                    now += d.count();
                    ++sleeps;
                }};
    }
};

TEST(Totp, FreshCodeWaitsForTheNextStep) {
    FakeClock one_before{1111111109 / 30 * 30 + 29};
    auto code = totp::generate_fresh_totp(kRfcSecret, one_before.clock());
    ASSERT_TRUE(code);
    EXPECT_EQ(one_before.sleeps, 1);
    EXPECT_EQ(*code, *totp::totp_at(kRfcSecret, one_before.now));
    EXPECT_NE(*code, *totp::totp_at(kRfcSecret, one_before.now - 1));

    FakeClock just_after{1111111109 / 30 * 30};
    ASSERT_TRUE(totp::generate_fresh_totp(kRfcSecret, just_after.clock()));
    EXPECT_EQ(just_after.sleeps, 30);
}

TEST(Totp, FreshCodeRefusesABadSecretWithoutWaiting) {
    FakeClock c{0};
    auto r = totp::generate_fresh_totp("abc", c.clock());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Invalid base32 secret");
    EXPECT_EQ(c.sleeps, 0);
}

TEST(Password, TenThousandPasswordsKeepTheRules) {
    std::string alphabet = std::string(kPasswordLetters) + std::string(kPasswordDigits) + std::string(kPasswordSymbols);
    ASSERT_EQ(alphabet.size(), 76u);
    std::set<std::string> seen;
    std::set<char> used;
    for (int i = 0; i < 10000; ++i) {
        std::string pw = generate_password().value();
        ASSERT_EQ(pw.size(), 36u) << pw;
        int digits = 0, symbols = 0;
        for (char c : pw) {
            ASSERT_NE(alphabet.find(c), std::string::npos) << pw;
            digits += kPasswordDigits.find(c) != std::string_view::npos;
            symbols += kPasswordSymbols.find(c) != std::string_view::npos;
            used.insert(c);
        }
        ASSERT_GE(digits, 2) << pw;
        ASSERT_GE(symbols, 2) << pw;
        seen.insert(pw);
    }
    EXPECT_EQ(seen.size(), 10000u);  // no repeats
    EXPECT_EQ(used.size(), 76u);     // every character can turn up
}

TEST(Password, GuaranteedDigitsAndSymbolsAreShuffled) {
    // Unshuffled, every password would start digit, symbol, digit, symbol.
    auto is_digit = [](char c) { return kPasswordDigits.find(c) != std::string_view::npos; };
    auto is_symbol = [](char c) { return kPasswordSymbols.find(c) != std::string_view::npos; };
    int fixed_prefix = 0;
    for (int i = 0; i < 2000; ++i) {
        std::string pw = generate_password().value();
        fixed_prefix += is_digit(pw[0]) && is_symbol(pw[1]) && is_digit(pw[2]) && is_symbol(pw[3]);
    }
    EXPECT_LT(fixed_prefix, 20);
}

}  // namespace
