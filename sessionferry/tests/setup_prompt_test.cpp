#include <gtest/gtest.h>

#include <sstream>

#include "sessionferry/src/setup.hpp"

namespace {

using namespace sessionferry::setup;

TEST(SetupPrompt, ShowsDefaultAndTrimsTheAnswer) {
    struct Case {
        const char* input;
        const char* dflt;
        const char* want;
    } cases[] = {
        {"  https://qm.example:8443 \n", "https://localhost:443", "https://qm.example:8443"},
        {"\n", "https://localhost:443", "https://localhost:443"},
        {"   \t\n", "x", "x"},
        {"", "grpc://localhost:50051", "grpc://localhost:50051"},  // end of input
        {"last line without newline", "", "last line without newline"},
    };
    for (const auto& c : cases) {
        std::istringstream in(c.input);
        std::ostringstream out;
        auto r = prompt(in, out, "  Label", c.dflt);
        ASSERT_TRUE(r);
        EXPECT_EQ(*r, c.want) << c.input;
        EXPECT_EQ(out.str(), std::string("  Label [") + c.dflt + "]: ");
    }
}

TEST(SetupConfirm, YesWhenTheAnswerStartsWithY) {
    struct Case {
        const char* input;
        bool dflt;
        bool want;
    } cases[] = {
        {"Y\n", false, true}, {"yes\n", false, true}, {"yep\n", false, true}, {"  yES \n", false, true},
        {"n\n", true, false}, {"no\n", true, false},  {"x\n", true, false},   {"\n", true, true},
        {"\n", false, false}, {"", true, true},       {"", false, false},
    };
    for (const auto& c : cases) {
        std::istringstream in(c.input);
        std::ostringstream out;
        auto r = confirm(in, out, "Go?", c.dflt);
        ASSERT_TRUE(r);
        EXPECT_EQ(*r, c.want) << '"' << c.input << "\" default " << c.dflt;
        EXPECT_EQ(out.str(), c.dflt ? "Go? [Y/n]: " : "Go? [y/N]: ");
    }
}

TEST(SetupPgwire, SplitsAtTheLastColon) {
    struct Case {
        const char* answer;
        const char* host;
        std::uint16_t port;
    } cases[] = {
        {"localhost:5432", "localhost", 5432},
        {"localhost", "localhost", 5432},
        {"localhost:", "localhost", 5432},
        {"localhost:abc", "localhost", 5432},
        {"localhost:70000", "localhost", 5432},
        {"db.example:6543", "db.example", 6543},
        {"[::1]:6543", "[::1]", 6543},
        {"a:b:0", "a:b", 0},
        {"host:-1", "host", 5432},
    };
    for (const auto& c : cases) {
        auto a = split_pgwire(c.answer);
        EXPECT_EQ(a.host, c.host) << c.answer;
        EXPECT_EQ(a.port, c.port) << c.answer;
    }
}

TEST(SetupServer, OnlyLocalhostAndLoopbackAddressAreLocal) {
    struct Case {
        const char* url;
        bool local;
    } cases[] = {
        {"https://localhost:443", true},
        {"https://127.0.0.1:8443/api", true},
        {"http://localhost", true},
        {"https://qm.example.com/localhost", false},   // only in the path
        {"https://localhost.example.com:443", false},  // longer host name
        {"https://mylocalhost:443", false},
        {"https://127.0.0.2:443", false},
        {"https://[::1]:443", false},
        {"localhost:443", false},  // no scheme: "localhost" is not a host here
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_local_server(c.url), c.local) << c.url;
}

TEST(SetupServer, LoopbackHostsNeedNoInsecureWarning) {
    for (const char* h : {"localhost", "127.0.0.1", "127.1.2.3", "[::1]", "::1"}) EXPECT_TRUE(is_loopback_host(h)) << h;
    for (const char* h : {"qm.example.com", "10.0.0.1", "128.0.0.1", "[::2]", "localhost.example", ""})
        EXPECT_FALSE(is_loopback_host(h)) << h;
}

TEST(SetupInvite, TakesTheTextAfterTheLastInviteKey) {
    struct Case {
        const char* answer;
        const char* code;
    } cases[] = {
        {"https://app.example/join?invite=INV-42", "INV-42"},
        {"INV-42", "INV-42"},
        {"  INV-42  ", "INV-42"},
        {"https://app.example/join?invite=", ""},
        {"a?invite=first&invite=second", "second"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(invite_code(c.answer), c.code) << c.answer;
}

}  // namespace
