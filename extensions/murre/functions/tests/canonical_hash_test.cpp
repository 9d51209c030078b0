// The canonical table hash against the independent peer over a fixture of every supported type,
// its independence of row order, its refusals, and how it finds the table's catalog.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>

#include <nlohmann/json.hpp>

#include "duckdb.hpp"
#include "engine/tests/tenant_test_support.hpp"
#include "extensions/murre/functions/canonical_hash_writer.hpp"

namespace {

using namespace tenant_test;

const std::string kFixture = QM_SOURCE_DIR "/extensions/murre/functions/tests/fixtures/canonical_hash_tables.json";

std::map<std::string, std::string> PeerDigests(const std::string& fixture = kFixture) {
    auto command = std::string(MURRE_PYTHON3) + " " + MURRE_PEERS_DIR + "/canonical_hash.py " + fixture;
    std::map<std::string, std::string> digests;
    auto pipe = popen(command.c_str(), "r");
    if (!pipe) return digests;
    char line[4096];
    while (fgets(line, sizeof line, pipe)) {
        std::string text(line);
        while (!text.empty() && text.back() == '\n') text.pop_back();
        auto space = text.rfind(' ');
        digests[text.substr(0, space)] = text.substr(space + 1);
    }
    pclose(pipe);
    return digests;
}

std::string Quoted(const std::string& text) {
    return duckdb::KeywordHelper::WriteQuoted(text, '\'');
}

std::string HashSql(const std::string& schema, const std::string& table) {
    return "SELECT murre_canonical_table_hash(" + Quoted(schema) + ", " + Quoted(table) + ")";
}

TEST(CanonicalHash, FixtureTablesEqualThePeer) {
    auto peer = PeerDigests();
    std::ifstream in(kFixture);
    auto fixture = nlohmann::json::parse(in);
    ASSERT_EQ(peer.size(), fixture["tables"].size());
    for (auto& table : fixture["tables"]) {
        auto name = table["name"].get<std::string>();
        duckdb::DuckDB db(nullptr);
        duckdb::Connection con(db);
        for (auto& sql : table["sql"]) ASSERT_EQ(Error(con, sql.get<std::string>()), "") << sql;
        EXPECT_EQ(One(con, HashSql("main", name)), peer[name]) << name;
    }
    // Two stored field orders of one VARIANT object hash alike.
    duckdb::DuckDB db(nullptr);
    duckdb::Connection con(db);
    for (auto& sql : {"CREATE VIEW a AS SELECT {'x': 1, 'y': 's'}::VARIANT AS v",
                      "CREATE VIEW b AS SELECT {'y': 's', 'x': 1}::VARIANT AS v"}) {
        ASSERT_EQ(Error(con, sql), "");
    }
    EXPECT_EQ(One(con, HashSql("main", "a")), One(con, HashSql("main", "b")));
}

TEST(CanonicalHash, RowOrderColumnsAndTypes) {
    duckdb::DuckDB db(nullptr);
    duckdb::Connection con(db);
    for (auto& sql : {"CREATE TABLE t(a INTEGER, b VARCHAR)", "INSERT INTO t VALUES (1,'a'),(2,NULL),(NULL,'b')",
                      "CREATE TABLE r(a INTEGER, b VARCHAR)", "INSERT INTO r VALUES (NULL,'b'),(2,NULL),(1,'a')",
                      "CREATE TABLE renamed(a INTEGER, c VARCHAR)", "INSERT INTO renamed SELECT * FROM t",
                      "CREATE TABLE swapped(b VARCHAR, a INTEGER)", "INSERT INTO swapped SELECT b, a FROM t",
                      "CREATE TABLE wider(a BIGINT, b VARCHAR)", "INSERT INTO wider SELECT * FROM t",
                      "CREATE TABLE doubled(a INTEGER, b VARCHAR)", "INSERT INTO doubled SELECT * FROM t",
                      "INSERT INTO doubled VALUES (1, 'a')"}) {
        ASSERT_EQ(Error(con, sql), "") << sql;
    }
    auto t = One(con, HashSql("main", "t"));
    EXPECT_EQ(t.size(), 64u);
    EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(One(con, HashSql("main", "r")), t);
    for (auto other : {"renamed", "swapped", "wider", "doubled"})
        EXPECT_NE(One(con, HashSql("main", other)), t) << other;
}

// Chunks are digested on as many threads as the instance runs; the digest is the one thread's.
TEST(CanonicalHash, ThreadsGiveTheOneThreadDigest) {
    duckdb::DuckDB db(nullptr);
    duckdb::Connection con(db);
    ASSERT_EQ(Error(con,
                    "CREATE TABLE big AS SELECT i::BIGINT AS a, lpad(i::VARCHAR, 16, 'x') AS b, i / 7.0 AS c, "
                    "CASE WHEN i % 5 = 0 THEN NULL ELSE [i, i + 1] END AS l, {'k': i % 3} AS s "
                    "FROM range(300000) r(i)"),
              "");
    ASSERT_EQ(Error(con, "SET threads = 1"), "");
    auto one = One(con, HashSql("main", "big"));
    ASSERT_EQ(Error(con, "SET threads = 8"), "");
    EXPECT_EQ(One(con, HashSql("main", "big")), one);
    // A refusal in a late chunk on a worker reaches the caller, and the connection goes on. (The
    // engine's JSON reader refuses the deep document before the hash would.)
    auto deep = std::string(20000, '[') + "1" + std::string(20000, ']');
    ASSERT_EQ(Error(con, "CREATE VIEW late AS SELECT i, CASE WHEN i = 250000 THEN json('" + deep +
                             "')::VARIANT ELSE i::VARIANT END AS v FROM range(300000) r(i)"),
              "");
    EXPECT_TRUE(Contains(Error(con, HashSql("main", "late")), "nested deeper than"));
    EXPECT_EQ(One(con, HashSql("main", "big")), one);
}

// Enough rows for several digest blocks, with runs of repeated rows (one of 60,000 copies):
// sorted and merged as the peer sorts them, on one thread and on several.
TEST(CanonicalHash, ManyRowsEqualThePeer) {
    nlohmann::json rows = nlohmann::json::array();
    for (int i = 0; i < 200000; ++i) {
        if (i >= 140000) {
            rows.push_back({0, "same"});
        } else if (i % 7 == 0) {
            rows.push_back({i % 50000, nullptr});
        } else {
            rows.push_back({i % 50000, "v" + std::to_string(i % 1000)});
        }
    }
    using nlohmann::json;
    auto column = [](const char* name, int id, const char* text) {
        return json::array({name, json{{"id", id}, {"text", text}}});
    };
    json table = {{"name", "many"}, {"rows", rows}};
    table["columns"] = json::array({column("a", 13, "INTEGER"), column("b", 25, "VARCHAR")});
    json fixture = {{"tables", json::array({table})}};
    char path[] = "/tmp/murre-hash-many-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    std::ofstream(path) << fixture.dump();
    auto peer = PeerDigests(path);
    std::remove(path);
    ASSERT_EQ(peer.count("many"), 1u);
    duckdb::DuckDB db(nullptr);
    duckdb::Connection con(db);
    ASSERT_EQ(Error(con,
                    "CREATE TABLE many AS SELECT CASE WHEN i >= 140000 THEN 0 ELSE i % 50000 END::INTEGER AS a, "
                    "CASE WHEN i >= 140000 THEN 'same' WHEN i % 7 = 0 THEN NULL ELSE 'v' || (i % 1000) END AS b "
                    "FROM range(200000) r(i)"),
              "");
    for (auto threads : {"1", "8"}) {
        ASSERT_EQ(Error(con, std::string("SET threads = ") + threads), "");
        EXPECT_EQ(One(con, HashSql("main", "many")), peer["many"]) << threads << " threads";
    }
}

TEST(CanonicalHash, Refusals) {
    duckdb::DuckDB db(nullptr);
    duckdb::Connection con(db);
    EXPECT_TRUE(Contains(Error(con, HashSql("main", "nope")),
                         "canonical table hash query failed in catalog memory: Catalog Error: Table with name nope"));
    // A name that would break out of a string literal or an identifier is only a name.
    EXPECT_TRUE(Contains(Error(con, HashSql("main", "x' OR '1'='1")), "canonical table hash query failed"));
    EXPECT_TRUE(Contains(Error(con, HashSql("main", "t\"; DROP TABLE x; --")), "canonical table hash query failed"));
    // A VARIANT nested deeper than the hash recurses is refused, not a crash of the process (here
    // by the engine's JSON reader, before the hash).
    auto deep = std::string(40000, '[') + "1" + std::string(40000, ']');
    ASSERT_EQ(Error(con, "CREATE VIEW deep AS SELECT json('" + deep + "')::VARIANT AS v"), "");
    EXPECT_TRUE(Contains(Error(con, HashSql("main", "deep")), "nested deeper than"));
    EXPECT_EQ(One(con, "SELECT 42"), "42");
    // A NULL of a type the hash does not take is encoded; a value of it is refused.
    duckdb::MurreCanonicalHashState state;
    EXPECT_NO_THROW(duckdb::MurreCanonicalHashWriteValue(state, duckdb::Value(duckdb::LogicalType::POINTER)));
    try {
        duckdb::MurreCanonicalHashWriteValue(state, duckdb::Value::POINTER(1));
        ADD_FAILURE() << "a POINTER value was hashed";
    } catch (duckdb::InvalidInputException& e) {
        EXPECT_TRUE(Contains(e.what(), "canonical table hash does not yet support type: POINTER")) << e.what();
    }
}

TEST(CanonicalHash, CatalogResolution) {
    duckdb::DuckDB db(nullptr);
    duckdb::Connection con(db);
    for (auto& sql : {"ATTACH ':memory:' AS p1", "ATTACH ':memory:' AS p2", "CREATE TABLE p1.main.only_p1(a INTEGER)",
                      "INSERT INTO p1.main.only_p1 VALUES (1)", "CREATE TABLE main.both(a INTEGER)",
                      "INSERT INTO main.both VALUES (2)", "CREATE TABLE p1.main.both(a INTEGER)",
                      "CREATE TABLE p1.main.twice(a INTEGER)", "CREATE TABLE p2.main.twice(a INTEGER)",
                      "CREATE TABLE main.here(a INTEGER)", "INSERT INTO main.here VALUES (1)"}) {
        ASSERT_EQ(Error(con, sql), "") << sql;
    }
    // Found only in p1: hashed there, as the same rows in the default database hash.
    EXPECT_EQ(One(con, HashSql("main", "only_p1")), One(con, HashSql("main", "here")));
    // The default database wins over another catalog.
    ASSERT_EQ(Error(con, "INSERT INTO main.here VALUES (1)"), "");
    EXPECT_NE(One(con, HashSql("main", "both")), One(con, "SELECT murre_canonical_table_hash('main', 'only_p1')"));
    ASSERT_EQ(Error(con, "CREATE TABLE main.two(a INTEGER)"), "");
    ASSERT_EQ(Error(con, "INSERT INTO main.two VALUES (2)"), "");
    EXPECT_EQ(One(con, HashSql("main", "both")), One(con, HashSql("main", "two")));
    EXPECT_TRUE(Contains(Error(con, HashSql("main", "twice")),
                         "canonical table hash is ambiguous for main.twice across 2 catalogs"));
    // The caller's default database, not the instance's, is the default: p1 then wins.
    ASSERT_EQ(Error(con, "USE p1"), "");
    EXPECT_EQ(Error(con, HashSql("main", "twice")), "");
    EXPECT_EQ(One(con, HashSql("main", "both")), One(con, HashSql("main", "twice")));
}

// The writer's bytes for a few values, checked by hand against the encoding.
TEST(CanonicalHash, WriterBytes) {
    auto digest_of = [](const duckdb::Value& value) {
        duckdb::MurreCanonicalHashState state;
        duckdb::MurreCanonicalHashWriteValue(state, value);
        return state.Finish();
    };
    auto digest_of_bytes = [](const std::string& bytes) {
        duckdb::MurreCanonicalHashState state;
        state.Append(bytes.data(), bytes.size());
        return state.Finish();
    };
    auto u64 = [](uint64_t v) {
        std::string out(8, '\0');
        for (int i = 0; i < 8; ++i) out[i] = char(v >> (8 * i));
        return out;
    };
    auto bytes = [&](const std::string& s) { return u64(s.size()) + s; };
    auto type = [&](uint32_t id, const std::string& text) {
        return bytes("type") + std::string{char(id), 0, 0, 0} + bytes(text);
    };
    EXPECT_EQ(digest_of(duckdb::Value::INTEGER(-2)),
              digest_of_bytes(bytes("value") + type(13, "INTEGER") + "\x01" + std::string("\xfe\xff\xff\xff", 4)));
    EXPECT_EQ(digest_of(duckdb::Value(duckdb::LogicalType::INTEGER)),
              digest_of_bytes(bytes("value") + type(13, "INTEGER") + std::string(1, '\0')));
    EXPECT_EQ(digest_of(duckdb::Value::DECIMAL(int16_t(-5), 4, 1)),
              digest_of_bytes(bytes("value") + type(21, "DECIMAL(4,1)") + "\x01\x04\x01" + u64(uint64_t(-5)) +
                              u64(~uint64_t(0))));
    EXPECT_NE(digest_of(duckdb::Value::DOUBLE(0.0)), digest_of(duckdb::Value::DOUBLE(-0.0)));
}

}  // namespace
