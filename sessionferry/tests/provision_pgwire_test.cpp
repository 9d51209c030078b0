// Provisioning against the scripted pgwire peer (statement order, quoting, harmless and
// real failures) and the connection-string rules.
#include <gtest/gtest.h>

#include "common/logging.hpp"
#include "flight_test_support.hpp"
#include "sessionferry/src/provision/provision.hpp"

using namespace sf_delivery_test;
using namespace sessionferry::provision;

namespace {

std::string dsn(int port, const std::string& password = "s3cret-pw") {
    return "postgresql://admin:" + password + "@127.0.0.1:" + std::to_string(port) + "/quill__marsh";
}

std::vector<json> queries(const Peer& p) {
    return p.events("query");
}

Peer pgwire(const TempDir& t, const json& rules, const std::string& name = "pg") {
    write_file(t / (name + ".rules.json"), rules.dump());
    return Peer("pgwire-peer", {"--rules", (t / (name + ".rules.json")).string(), "--password", "s3cret-pw"},
                t / (name + ".log"));
}

}  // namespace

TEST(ProvisionPgwire, SendsTheStatementSequenceWithQuotesDoubled) {
    TempDir t;
    auto peer = pgwire(t, json::array({{{"match", "ALTER TABLE claude_tool_calls"}, {"error", "no fts here"}}}));
    qm::log::Capture cap("info");
    auto r = provision_with_multilake(dsn(peer.port()), "it's \"x\"", false);
    ASSERT_TRUE(r) << r.error().message;
    auto q = queries(peer);
    ASSERT_EQ(q.size(), 3u + 11u + 9u);
    EXPECT_EQ(q[0]["sql"], R"(PRAGMA quillmarsh_create_ducklake('it''s "x"');)");
    EXPECT_EQ(q[1]["sql"], R"(ATTACH 'ducklake:it''s "x"' AS "it's ""x""";)");
    EXPECT_EQ(q[2]["sql"], R"(USE "it's ""x""";)");
    EXPECT_EQ(q[0]["id"], 1);
    EXPECT_EQ(q[1]["id"], 2);  // a fresh connection after the catalog exists
    for (int i = 3; i < 14; ++i)
        EXPECT_EQ(q[i]["sql"].get<std::string>().rfind("CREATE TABLE IF NOT EXISTS claude_", 0), 0u) << q[i];
    EXPECT_EQ(q[3]["sql"].get<std::string>().rfind("CREATE TABLE IF NOT EXISTS claude_conversations (", 0), 0u);
    EXPECT_EQ(q[14]["sql"],
              "ALTER TABLE claude_conversations SET (tantivy_enabled = true, tantivy_text_fields = "
              "'content_text,project_path,git_branch');");
    EXPECT_EQ(r->multilake_created, "it's \"x\"");
    EXPECT_EQ(r->table_report.tables_created.size(), 11u);
    EXPECT_EQ(r->table_report.fulltext_enabled.size(), 8u);
    ASSERT_EQ(r->table_report.errors.size(), 1u);
    EXPECT_EQ(r->table_report.errors[0].first, "claude_tool_calls_tantivy");
    EXPECT_NE(r->table_report.errors[0].second.find("no fts here"), std::string::npos);
    EXPECT_TRUE(cap.contains("Reconnecting to vend credentials for new catalog..."));
    for (auto& l : cap.lines()) EXPECT_EQ(l.find("s3cret-pw"), std::string::npos) << l;
}

TEST(ProvisionPgwire, HarmlessFailuresAndAFailedUse) {
    TempDir t;
    auto dup = pgwire(t,
                      json::array({{{"match", "PRAGMA"}, {"error", "duplicate catalog"}},
                                   {{"match", "ATTACH"}, {"error", "database already attached"}},
                                   {{"match", "CREATE TABLE"}, {"error", "table already exists"}}}),
                      "dup");
    qm::log::Capture cap("info");
    auto r = provision_with_multilake(dsn(dup.port()), "tallyglass", false);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->multilake_created);
    EXPECT_EQ(r->table_report.tables_skipped.size(), 11u);
    EXPECT_EQ(r->table_report.tables_skipped.front(), "claude_conversations");
    EXPECT_TRUE(cap.contains("Multilake 'tallyglass' already exists"));
    EXPECT_TRUE(cap.contains("Multilake already attached"));

    auto nouse =
        pgwire(t, json::array({{{"match", "USE "}, {"error", "Catalog \"tallyglass\" does not exist"}}}), "nouse");
    auto u = provision_with_multilake(dsn(nouse.port()), "tallyglass", true);
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error().message.rfind("Failed to USE multilake: ", 0), 0u) << u.error().message;
    auto q = queries(nouse);
    ASSERT_EQ(q.size(), 2u);  // with the skip flag no PRAGMA; after the failed USE no CREATE
    EXPECT_EQ(q[0]["sql"].get<std::string>().rfind("ATTACH", 0), 0u);
    EXPECT_EQ(nouse.events("connect").size(), 2u);
}

TEST(ProvisionPgwire, CommandReadsTheStringFromTheEnvironmentAndNeverShowsThePassword) {
    TempDir t;
    auto peer = pgwire(t, json::array());
    auto wrong = pgwire(t, json::array(), "wrong");
    make_home(t / "home", 1, "", false);
    auto run = run_program(t / "home", {"provision", "env:QM_TEST_PG"}, 60s, {{"QM_TEST_PG", dsn(peer.port())}});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("Provisioning Report:"), std::string::npos);
    EXPECT_NE(run.out.find("  Multilake created: tallyglass"), std::string::npos);
    EXPECT_NE(run.out.find("  Tables created: [\"claude_conversations\", \"claude_tool_calls\""), std::string::npos);
    EXPECT_EQ(peer.events("connect").at(0)["password"], "s3cret-pw");

    auto bad = run_program(t / "home", {"provision", dsn(wrong.port(), "not-the-pw")});
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.err.find("password authentication failed"), std::string::npos) << bad.err;
    for (const auto& text : {run.out, run.err, bad.out, bad.err}) {
        EXPECT_EQ(text.find("s3cret-pw"), std::string::npos);
        EXPECT_EQ(text.find("not-the-pw"), std::string::npos);
    }
}

TEST(ProvisionConninfo, TlsIsRequiredOffThisMachineUnlessTheStringSaysOtherwise) {
    struct Case {
        std::string in, out;
    };
    std::vector<Case> cases = {
        {"postgresql://u:p@db.example.com:5432/d", "postgresql://u:p@db.example.com:5432/d?sslmode=require"},
        {"postgresql://u:p@db.example.com/d?connect_timeout=5",
         "postgresql://u:p@db.example.com/d?connect_timeout=5&sslmode=require"},
        {"host=db.example.com user=u password=p", "host=db.example.com user=u password=p sslmode='require'"},
        {"host=db.example.com sslmode=disable", "host=db.example.com sslmode=disable"},
        {"postgresql://u@db.example.com/d?sslmode=verify-full", "postgresql://u@db.example.com/d?sslmode=verify-full"},
        {"host=localhost port=5432 dbname=d", "host=localhost port=5432 dbname=d"},
        {"postgresql://u:p@127.0.0.1:5432/d", "postgresql://u:p@127.0.0.1:5432/d"},
        {"host=127.0.0.1,db.example.com", "host=127.0.0.1,db.example.com sslmode='require'"},
    };
    ::unsetenv("PGSSLMODE");
    for (const auto& k : cases) {
        auto r = effective_conninfo(k.in);
        ASSERT_TRUE(r) << k.in;
        EXPECT_EQ(*r, k.out);
    }
    auto bad = effective_conninfo("postgresql://u:p%zzsecret@h/d");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message.find("secret"), std::string::npos) << bad.error().message;
    ::setenv("QM_PG_X", "host=h", 1);
    EXPECT_EQ(*resolve_connection_string("env:QM_PG_X"), "host=h");
    EXPECT_FALSE(resolve_connection_string("env:QM_PG_UNSET_X"));
    EXPECT_EQ(*resolve_connection_string("host=h"), "host=h");
}
