// TOTP codes and secret decoding, server URL rules, and account.json.
#include <gtest/gtest.h>

#include <fstream>

#include "common/testing/scoped.hpp"
#include "common/totp.hpp"
#include "src/account/account_file.hpp"
#include "src/account/mfa.hpp"
#include "src/account/server_url.hpp"

namespace ca = commands::account;

namespace {

// Written without "=" padding, which the decoder refuses as an invalid symbol.
const char* kRfcSecret =
    "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNA";

TEST(Totp, MatchesRfc6238Sha512VectorsInTheirLastSixDigits) {
    struct Case {
        // The last case, 20000000000, does not fit in 32 bits, so the time must stay 64 bits wide
        // on its way through.
        std::uint64_t t;
        const char* code;
    } cases[] = {{59, "693936"},         {1111111109, "091201"}, {1111111111, "943326"},
                 {1234567890, "441116"}, {2000000000, "618901"}, {20000000000, "863826"}};
    for (auto c : cases) EXPECT_EQ(ca::totp_code_at(kRfcSecret, c.t).value(), c.code) << c.t;
}

TEST(Totp, StepsAreThirtySecondsFromTheEpoch) {
    // Seconds 0 and 29 both divide down to step 0, while 30 begins step 1.
    EXPECT_EQ(ca::totp_code_at(kRfcSecret, 0).value(), ca::totp_code_at(kRfcSecret, 29).value());
    EXPECT_NE(ca::totp_code_at(kRfcSecret, 29).value(), ca::totp_code_at(kRfcSecret, 30).value());
}

// The variants put spaces at the start, in the middle and at the end, both ASCII and Unicode ones,
// and must give the code of the plain secret. Upper-casing can lengthen a secret: the four
// characters of the mapping check become I, S, SS and FI, six letters.
TEST(Totp, NormalisationDropsUnicodeSpaceAndUpperCases) {
    std::string plain = "JBSWY3DPEHPK3PXP";
    auto want = ca::totp_code_at(plain, 1000).value();
    for (const char* variant : {"jbsw y3dp ehpk 3pxp",
                                "JBSW\tY3DP\nEHPK\u00A0"
                                "3PXP\u3000",
                                "\u2028jbswy3dpehpk3pxp"})
        EXPECT_EQ(ca::totp_code_at(variant, 1000).value(), want) << variant;
    // Full upper-case mapping: dotless i, long s, sharp s and ligatures become letters.
    EXPECT_EQ(qm::totp::normalise_secret("\u0131\u017F\u00DF\uFB01"), "ISSSFI");
    EXPECT_TRUE(ca::totp_code_at("", 1000).has_value());  // an empty secret is an empty key
}

// Positions count from 0. Nine symbols leave one over after a group of eight, too few bits for a
// byte, so the length error points at 8, where the odd symbol stands. "jb sw 1" becomes JBSW1,
// which puts the 1 at 4 rather than 6. In JBSWY3DPEB the last two symbols carry ten bits for one
// byte, and B (value 1) leaves 01 in the two spare bits, hence the refusal at 9.
TEST(Totp, RefusalsNameReasonAndPosition) {
    struct Case {
        const char* secret;
        const char* error;
    } cases[] = {
        {"JBSWY3DPE", "invalid base32 TOTP secret: invalid length at 8"},
        {"JBSWY3DP1", "invalid base32 TOTP secret: invalid length at 8"},  // length is checked first
        {"JBSWY3D1", "invalid base32 TOTP secret: invalid symbol at 7"},
        {"JBSWY3D0", "invalid base32 TOTP secret: invalid symbol at 7"},
        {"JBSWY3DPEHPK3PX=", "invalid base32 TOTP secret: invalid symbol at 15"},
        {"jb sw 1", "invalid base32 TOTP secret: invalid symbol at 4"},  // offset after normalising
        {"JBSWY3DPEB", "invalid base32 TOTP secret: non-zero trailing bits at 9"},
        {"\u00E9AAAAAA", "invalid base32 TOTP secret: invalid symbol at 0"},
    };
    for (auto c : cases) {
        auto r = ca::totp_code_at(c.secret, 0);
        ASSERT_FALSE(r.has_value()) << c.secret;
        EXPECT_EQ(r.error(), c.error) << c.secret;
    }
}

TEST(ServerUrl, OnlyHttpsOrLoopbackHttpWithoutUserInfo) {
    struct Case {
        const char* url;
        bool ok;
        // The shared messages are stored through data(), so those constants must end in a NUL.
        const char* error = "";
    } cases[] = {
        {"https://accounts.example.test", true},
        {"HTTPS://ACCOUNTS.EXAMPLE.TEST/x", true},
        {"http://localhost", true},
        {"http://localhost:8080", true},
        {"http://localhost/api", true},
        {"HTTP://LOCALHOST:8080/x", true},
        {"http://127.0.0.1:9000", true},
        {"http://[::1]:9000", true},
        {"http://localhostile.example", false, ca::kHttpsOnly.data()},
        {"http://127.0.0.1.evil.example", false, ca::kHttpsOnly.data()},
        {"http://0x7f.0.0.1", false, ca::kHttpsOnly.data()},
        {"http://example.test", false, ca::kHttpsOnly.data()},
        {"ftp://localhost", false, ca::kHttpsOnly.data()},
        {"wss://localhost", false, ca::kHttpsOnly.data()},
        {"http://localhost:1@evil.example", false, ca::kNoUserInfo.data()},
        {"https://user:pw@accounts.example.test", false, ca::kNoUserInfo.data()},
        {"https://", false, ca::kHttpsOnly.data()},
        {"https://exa mple.test", false, ca::kHttpsOnly.data()},
    };
    for (auto c : cases) {
        auto r = ca::check_server_url(c.url);
        EXPECT_EQ(r.has_value(), c.ok) << c.url;
        // error() may be read only on a refusal; a URL wrongly accepted has already failed the
        // check above.
        if (!c.ok && !r) {
            EXPECT_EQ(r.error(), c.error) << c.url;
        }
    }
}

TEST(AccountFile, ReadsOnlyWhatMapsOntoTheRecord) {
    qm::testing::TempDir dir("qm-account");
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // next load reads it.
    auto write = [&](const std::string& text) { std::ofstream(dir.path() / "account.json") << text; };
    // Nothing has been written yet: a missing file loads as an empty record.
    EXPECT_EQ(ca::load_account_file(dir.path()), ca::AccountFile{});
    struct Case {
        const char* text;
        ca::AccountFile want;
    } cases[] = {
        {R"({"email":"a@example.test","other":1})", {std::nullopt, "a@example.test"}},
        {R"({"server_url":"https://s","email":null})", {"https://s", std::nullopt}},
        {R"({"email":"a@example.test",})", {}},
        {R"({"email":5})", {}},
        {R"({"email":"a","email":"b"})", {}},
        {R"({"email":"a"} x)", {}},
        {"{\"email\":\"\xff\"}", {}},
    };
    // Opening the stream truncates the file, so no case sees the text of the one before. An
    // unknown member is passed over, but a wrong type, a repeated key, trailing text or bad UTF-8
    // empties the whole record.
    for (auto& c : cases) {
        write(c.text);
        EXPECT_EQ(ca::load_account_file(dir.path()), c.want) << c.text;
    }
}

TEST(AccountFile, SavesPrettyWithNullsAndBaseUrlFallsBack) {
    qm::testing::TempDir dir("qm-account");
    auto sub = dir.path() / "a" / "b";
    // Neither "a" nor "b" exists yet, so saving has to create the directories.
    ASSERT_TRUE(ca::save_account_file(sub, {std::nullopt, "a@example.test"}).has_value());
    std::ifstream in(sub / "account.json");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, "{\n  \"server_url\": null,\n  \"email\": \"a@example.test\"\n}");
    // Outer spaces go first, then the trailing slashes they hid; when nothing is left, as with
    // "///", the default URL is used.
    EXPECT_EQ(ca::effective_server_url("  https://s.example//  "), "https://s.example");
    EXPECT_EQ(ca::effective_server_url("///"), ca::default_base_url());
    EXPECT_EQ(ca::effective_server_url("   "), ca::default_base_url());
}

}  // namespace
