/*
 * Pins how a Murre URI text is split into host, port and address family, and which texts are
 * refused with which message. The first two tests call MurreUri directly, with accepted forms and
 * then refused ones. The last goes through the SQL function murre_uri_parser, which must give the
 * same results and messages and adds rules for NULL and non-constant arguments. Messages are
 * compared in full, so rewording one means changing the tables here.
 */
#include <gtest/gtest.h>

#include "duckdb.hpp"
#include "extensions/murre/wire/murre_uri.hpp"
#include "extensions/murre/wire/tests/murre_wire_test_util.hpp"

using namespace duckdb;

TEST(MurreUri, AcceptedForms) {
    struct Case {
        const char* text;
        const char* host;
        uint16_t port;
        bool ipv6;
        const char* canonical;
    };
    // The port defaults to 9494 and is written out in the canonical form, where "//" disappears.
    // Brackets mark IPv6 and are not part of host. Five digits are accepted even with leading
    // zeros, so 00080 is 80, while six are refused in the next test.
    Case cases[] = {
        {"murre:localhost", "localhost", 9494, false, "murre:localhost:9494"},
        {"  murre://node-a:7000\t", "node-a", 7000, false, "murre:node-a:7000"},
        {"murre:[::1]", "::1", 9494, true, "murre:[::1]:9494"},
        {"murre:[::1]:9000", "::1", 9000, true, "murre:[::1]:9000"},
        {"murre:[fe80::1:ab]:1", "fe80::1:ab", 1, true, "murre:[fe80::1:ab]:1"},
        {"murre:[::ffff:10.0.0.1]", "::ffff:10.0.0.1", 9494, true, "murre:[::ffff:10.0.0.1]:9494"},
        {"murre:h:0", "h", 0, false, "murre:h:0"},
        {"murre:h:65535", "h", 65535, false, "murre:h:65535"},
        {"murre:h:00080", "h", 80, false, "murre:h:80"},
        {"murre:my_host.example-1.org", "my_host.example-1.org", 9494, false, "murre:my_host.example-1.org:9494"},
    };
    for (auto& c : cases) {
        MurreUri uri(c.text, true);
        EXPECT_EQ(uri.host, c.host) << c.text;
        EXPECT_EQ(uri.port, c.port) << c.text;
        EXPECT_EQ(uri.ipv6, c.ipv6) << c.text;
        EXPECT_EQ(uri.CanonicalUri(), c.canonical) << c.text;
        // text keeps the input apart from the outer white space; it is not the canonical form.
        EXPECT_EQ(uri.text, MurreTrimSpace(c.text)) << c.text;
    }
    // A host of 256 characters passes whole, so a length limit or a fixed buffer below that would
    // fail here.
    std::string long_host(256, 'h');
    EXPECT_EQ(MurreUri("murre:" + long_host + ":1", false).Http(), "http://" + long_host + ":1");

    MurreUri v6("murre:[::1]", true);
    EXPECT_EQ(v6.Http(), "https://[::1]:9494");
    MurreUri copy(MurreUri("murre://node-a", false), 1234);
    EXPECT_EQ(copy.text, "murre:node-a:1234");
    EXPECT_FALSE(copy.ssl);
    EXPECT_FALSE(copy.ipv6);
    EXPECT_EQ(MurreUri(MurreUri("murre:[::1]", true), 5).Http(), "https://[::1]:5");
}

TEST(MurreUri, RefusedTexts) {
    const char* scheme = "Invalid DuckDB Murre RPC URI, needs to start with 'murre:'";
    struct Case {
        std::string text;
        std::string failure;
    };
    // Without brackets the port is everything after the first colon of the rest, so "node-a:1:2"
    // has the port "1:2". "murre:::1" leaves an empty host and the port ":1", and the port is what
    // gets reported, so it is parsed before the host is checked. An empty port has a shorter
    // message without the range. A host refused inside brackets is quoted without them.
    Case cases[] = {
        {"MURRE:h", scheme},
        {"http://h", scheme},
        {"localhost", scheme},
        {"murre:", "Missing hostname"},
        {"murre://", "Missing hostname"},
        {"murre::9494", "Missing hostname"},
        {"murre:[::1", "Invalid IPv6 URL, missing ']'"},
        {"murre:[]:9000", "Missing IPv6 Address"},
        {"murre:node-a:", "Invalid Port \"\""},
        {"murre:[::1]:", "Invalid Port \"\""},
        {"murre:h:abc", "Invalid Port \"abc\" - must be between 0 and 65535"},
        {"murre:h:65536", "Invalid Port \"65536\" - must be between 0 and 65535"},
        {"murre:h:-1", "Invalid Port \"-1\" - must be between 0 and 65535"},
        {"murre:h:+1", "Invalid Port \"+1\" - must be between 0 and 65535"},
        {"murre:h: 1", "Invalid Port \" 1\" - must be between 0 and 65535"},
        {"murre:h:000080", "Invalid Port \"000080\" - must be between 0 and 65535"},
        {"murre:::1", "Invalid Port \":1\" - must be between 0 and 65535"},
        // Read leniently, these named another endpoint than the one meant.
        {"murre:node-a:80x", "Invalid Port \"80x\" - must be between 0 and 65535"},
        {"murre:node-a:1:2", "Invalid Port \"1:2\" - must be between 0 and 65535"},
        {"murre:h:1=x", "Invalid Port \"1=x\" - must be between 0 and 65535"},
        // Hosts that would change where the client connects.
        {"murre:user@evil", "Invalid hostname \"user@evil\""},
        {"murre:a@b", "Invalid hostname \"a@b\""},
        {"murre:h/x", "Invalid hostname \"h/x\""},
        {"murre:h#", "Invalid hostname \"h#\""},
        {"murre:h x", "Invalid hostname \"h x\""},
        {"murre:h%41", "Invalid hostname \"h%41\""},
        {"murre:h\xc3\xa9", "Invalid hostname \"h\xc3\xa9\""},
        {"murre:[::1]x", "Invalid hostname \"[::1]x\""},
        {"murre:[::1]x:80", "Invalid hostname \"[::1]x:80\""},
        {"murre:[fe80::1%eth0]", "Invalid hostname \"fe80::1%eth0\""},
        {"murre:[::1/64]", "Invalid hostname \"::1/64\""},
        {"murre:[h]", "Invalid hostname \"h\""},
    };
    for (auto& c : cases) {
        auto failure = murre_test::FailureOf([&] { MurreUri(c.text, false); });
        EXPECT_EQ(failure.type, ExceptionType::INVALID_INPUT) << c.text;
        EXPECT_EQ(failure.message, c.failure) << c.text;
    }
}

// Uses an in-memory database and runs no LOAD first, so the function has to be there as soon as
// the database opens.
TEST(MurreUri, TheSqlFunction) {
    DuckDB db(nullptr);
    Connection con(db);
    auto r = con.Query("SELECT murre_uri_parser('murre:[::1]:7000', true) AS u");
    ASSERT_FALSE(r->HasError()) << r->GetError();
    EXPECT_EQ(r->GetValue(0, 0).ToString(),
              "{'host': '::1', 'port': 7000, 'ipv6': true, 'ssl': true, 'url': 'https://[::1]:7000'}");
    // typeof pins the field names, their order and their types; USMALLINT is the unsigned 16-bit
    // type that holds the whole port range up to 65535.
    r = con.Query("SELECT (murre_uri_parser('murre:node-a', false)).url, typeof(murre_uri_parser('murre:a', false))");
    ASSERT_FALSE(r->HasError()) << r->GetError();
    EXPECT_EQ(r->GetValue(0, 0).ToString(), "http://node-a:9494");
    EXPECT_EQ(r->GetValue(1, 0).ToString(),
              "STRUCT(host VARCHAR, port USMALLINT, ipv6 BOOLEAN, ssl BOOLEAN, url VARCHAR)");
    r = con.Query("SELECT murre_uri_parser(NULL, true) IS NULL");
    EXPECT_EQ(r->GetValue(0, 0), Value::BOOLEAN(true));

    struct Case {
        const char* sql;
        const char* failure;
    };
    // The last query reads its URI from a two-row table, so the argument is a column and not a
    // constant. Both URIs are valid, which leaves the constant rule as the one broken.
    Case cases[] = {
        {"SELECT murre_uri_parser('murre:node-a:80x', true)",
         "Invalid Input Error: Invalid Port \"80x\" - must be between 0 and 65535"},
        {"SELECT murre_uri_parser('murre:a@b', true)", "Invalid Input Error: Invalid hostname \"a@b\""},
        {"SELECT murre_uri_parser(u, true) FROM (VALUES ('murre:a'), ('murre:b')) t(u)",
         "Invalid Input Error: murre_uri_parser expects all arguments to be constant"},
    };
    for (auto& c : cases) {
        auto failed = con.Query(c.sql);
        ASSERT_TRUE(failed->HasError()) << c.sql;
        // GetError carries the "Invalid Input Error: " prefix, unlike the raw message that
        // FailureOf returns in the test above.
        EXPECT_EQ(failed->GetError(), c.failure) << c.sql;
    }
    // A refused URI is an ordinary error: the database goes on.
    EXPECT_FALSE(con.Query("SELECT 1")->HasError());
}
