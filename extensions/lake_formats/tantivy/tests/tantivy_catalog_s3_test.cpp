// INSERT into an attached "s3://" bundle, on the s3rver peer and on the scripted S3 server: the
// bundle's documents stay, a bundle that cannot be read is never replaced by the statement's rows
// alone, READ_ONLY holds, another writer's upload is not overwritten, and a transaction uploads
// at COMMIT only.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/s3/testing/s3_fake.hpp"
#include "duckdb.hpp"
#include "extensions/lake_formats/tantivy/tests/engine_test_support.hpp"
#include "tantivy-client/tests/support.hpp"

namespace {

class TantivyCatalogS3 : public ::testing::Test {
   protected:
    tc_test::S3rver peer;
    duckdb::DuckDB db{nullptr};
    duckdb::Connection con{db};

    std::string secret() const {
        return "CREATE SECRET s (TYPE s3, KEY_ID 'S3RVER', SECRET 'S3RVER', ENDPOINT '127.0.0.1:" +
               std::to_string(peer.port()) + "', URL_STYLE 'path', USE_SSL false)";
    }
    void SetUp() override { run(secret()); }
    void run(const std::string& sql, duckdb::Connection* c = nullptr) { tantivy_test::expect_ok(c ? *c : con, sql); }
    std::string one(const std::string& sql, duckdb::Connection* c = nullptr) {
        return tantivy_test::first_value(c ? *c : con, sql);
    }
};

TEST_F(TantivyCatalogS3, InsertKeepsTheBundlesDocuments) {
    run("COPY (SELECT range AS id, 'doc ' || range AS body FROM range(100)) TO 's3://lake/i.bundle' "
        "(FORMAT tantivy, text_fields 'body')");
    run("ATTACH 's3://lake/i.bundle' AS docs (TYPE tantivy)");
    EXPECT_EQ(one("INSERT INTO docs.main.main SELECT range + 100, 'doc ' || (range + 100) FROM range(50)"), "50");
    EXPECT_EQ(one("SELECT count(*) FROM tantivy_search('docs', 'doc 7')"), "150");
    duckdb::DuckDB other(nullptr);
    duckdb::Connection c2(other);
    run(secret(), &c2);
    EXPECT_EQ(one("SELECT count(*) FROM read_tantivy('s3://lake/i.bundle')", &c2), "150");
    // Tokenized fields stay tokenized after the rewrite.
    EXPECT_EQ(one("SELECT id FROM read_tantivy('s3://lake/i.bundle') WHERE id = 7", &c2), "7");
    EXPECT_EQ(one("SELECT count(*) FROM tantivy_search('s3://lake/i.bundle', 'body:doc', 1000)", &c2), "150");
}

TEST_F(TantivyCatalogS3, AMissingBundleIsNotAnEmptyOne) {
    run("COPY (SELECT range AS id, 'doc ' || range AS body FROM range(10)) TO 's3://lake/gone.bundle' "
        "(FORMAT tantivy, text_fields 'body')");
    run("ATTACH 's3://lake/gone.bundle' AS docs (TYPE tantivy)");
    EXPECT_EQ(one("SELECT count(*) FROM docs.main.main"), "10");
    auto del = "python3 -c \"import boto3; boto3.client('s3', endpoint_url='" + peer.endpoint() +
               "', aws_access_key_id='S3RVER', aws_secret_access_key='S3RVER', region_name='us-east-1')"
               ".delete_object(Bucket='lake', Key='gone.bundle')\"";
    ASSERT_EQ(std::system(del.c_str()), 0);
    auto e = one("INSERT INTO docs.main.main (id) VALUES (1)");
    EXPECT_NE(e.find("full-text index at 's3://lake/gone.bundle' not found"), std::string::npos) << e;
    // An ATTACH of a bundle that is not there gives views that fail as read_tantivy does.
    run("ATTACH 's3://lake/none.bundle' AS none (TYPE tantivy)");
    EXPECT_EQ(one("SELECT count(*) FROM duckdb_views() WHERE database_name = 'none'"), "2");
    EXPECT_NE(one("SELECT count(*) FROM none.main.main").find("error: "), std::string::npos);
}

// A 100-document bundle at s3://lake/i.bundle on the scripted S3 server.
class TantivyCatalogOnFake : public ::testing::Test {
   protected:
    qm::s3::testing::S3Fake fake;
    duckdb::DuckDB db{nullptr};
    duckdb::Connection con{db};

    void SetUp() override {
        run("CREATE SECRET s (TYPE s3, KEY_ID 'k', SECRET 's', ENDPOINT '127.0.0.1:" + std::to_string(fake.port()) +
            "', URL_STYLE 'path', USE_SSL false)");
        run("COPY (SELECT range AS id, 'doc ' || range AS body FROM range(100)) TO 's3://lake/i.bundle' "
            "(FORMAT tantivy, text_fields 'body')");
    }
    void run(const std::string& sql) {
        auto r = con.Query(sql);
        ASSERT_FALSE(r->HasError()) << sql << ": " << r->GetError();
    }
    std::string q(const std::string& sql) {
        auto r = con.Query(sql);
        return r->HasError() ? "error: " + r->GetError() : r->GetValue(0, 0).ToString();
    }
};

// READ_ONLY holds for a bundle too: the refusal comes before anything is read or uploaded.
TEST_F(TantivyCatalogOnFake, AccessModes) {
    const auto before = *fake.object("lake", "i.bundle");
    run("ATTACH 's3://lake/i.bundle' AS ro (TYPE tantivy, READ_ONLY)");
    fake.reset_counts();
    auto e = q("INSERT INTO ro.main.main (id) VALUES (1)");
    EXPECT_NE(e.find("read-only mode"), std::string::npos) << e;
    EXPECT_EQ(fake.count("PUT"), 0u);
    EXPECT_EQ(fake.object("lake", "i.bundle"), before);
    EXPECT_EQ(q("SELECT count(*) FROM ro.main.main"), "100");

    run("ATTACH 's3://lake/i.bundle' AS rw (TYPE tantivy, READ_WRITE)");
    EXPECT_EQ(q("INSERT INTO rw.main.main (id) VALUES (1)"), "1");
    EXPECT_EQ(fake.count("PUT"), 1u);
    EXPECT_EQ(q("SELECT count(*) FROM rw.main.main"), "101");
    EXPECT_EQ(q("SELECT count(*) FROM ro.main.main"), "101");
}

// A transaction's INSERTs go up together, in one upload at COMMIT; a rolled-back one uploads
// nothing.
TEST_F(TantivyCatalogOnFake, TransactionsUploadAtCommit) {
    run("ATTACH 's3://lake/i.bundle' AS docs (TYPE tantivy)");
    const auto before = *fake.object("lake", "i.bundle");
    fake.reset_counts();
    run("BEGIN");
    run("INSERT INTO docs.main.main (id, body) VALUES (1000, 'gone')");
    run("ROLLBACK");
    EXPECT_EQ(fake.count("PUT"), 0u);
    EXPECT_EQ(fake.object("lake", "i.bundle"), before);
    run("BEGIN");
    run("INSERT INTO docs.main.main (id, body) VALUES (1001, 'kept')");
    run("INSERT INTO docs.main.docs (id, body) VALUES (1002, 'kept')");
    EXPECT_EQ(q("SELECT count(*) FROM docs.main.main"), "100");
    EXPECT_EQ(fake.count("PUT"), 0u);
    run("COMMIT");
    EXPECT_EQ(fake.count("PUT"), 1u);
    EXPECT_EQ(q("SELECT count(*) FROM read_tantivy('s3://lake/i.bundle')"), "102");
    EXPECT_EQ(q("SELECT count(*) FROM tantivy_search('docs', 'kept')"), "2");
}

// Another writer's bundle landing between the INSERT's read and its upload stays: the upload
// is conditional on the ETag read.
TEST_F(TantivyCatalogOnFake, ABundleReplacedDuringTheInsertIsKept) {
    run("COPY (SELECT range AS id, 'theirs ' || range AS body FROM range(7)) TO 's3://lake/other.bundle' "
        "(FORMAT tantivy, text_fields 'body')");
    run("ATTACH 's3://lake/i.bundle' AS docs (TYPE tantivy)");
    const auto theirs = *fake.object("lake", "other.bundle");
    fake.before_next_put([&] { fake.put("lake", "i.bundle", theirs); });
    auto e = q("INSERT INTO docs.main.main SELECT range + 100, 'doc' FROM range(50)");
    EXPECT_NE(e.find("s3://lake/i.bundle: object changed during INSERT"), std::string::npos) << e;
    EXPECT_EQ(fake.object("lake", "i.bundle"), theirs);
    auto puts = fake.requests();
    ASSERT_FALSE(puts.empty());
    EXPECT_EQ(puts.back().method, "PUT");
    EXPECT_FALSE(puts.back().if_match.empty());

    // Undisturbed, the conditional upload goes through over the bundle now there.
    EXPECT_EQ(q("INSERT INTO docs.main.main SELECT range + 100, 'doc' FROM range(50)"), "50");
    EXPECT_EQ(q("SELECT count(*) FROM read_tantivy('s3://lake/i.bundle')"), "57");
}

// A copy of the bundle that cannot be completed fails the INSERT before anything is uploaded;
// a copy cut off once starts again from the beginning and the INSERT lands, its upload signed
// over the very body sent (the server checks).
TEST_F(TantivyCatalogOnFake, FailedCopiesUploadNothing) {
    using FK = qm::s3::testing::S3Fake::FaultKind;
    using Fault = qm::s3::testing::S3Fake::Fault;
    run("ATTACH 's3://lake/i.bundle' AS docs (TYPE tantivy)");
    EXPECT_EQ(q("SELECT count(*) FROM docs.main.main"), "100");
    const auto before = *fake.object("lake", "i.bundle");
    // The read of the bundle's table, with its meta.json, comes first and passes unharmed.
    const Fault pass{FK::Short, "GET", 0, "", std::size_t{1} << 30};
    std::string meta_less = "abc" + std::string(R"({"version":1,"footer_size":65536,"files":[)") +
                            R"({"name":"a.idx","offset":0,"length":3}]})";
    meta_less.resize(3 + 65536, '\0');
    struct Case {
        const char* name;
        std::vector<Fault> faults;
        std::string object;
        std::string error;
    } cases[] = {
        {"refused", {pass, {FK::Status, "GET", 403, "AccessDenied", 0}}, "", "HTTP 403"},
        {"short", {pass, {FK::Short, "GET", 0, "", 1000}}, "", "read 1000 of "},
        {"no meta.json", {}, meta_less, "full-text index at 's3://lake/i.bundle' not found"},
    };
    for (const auto& c : cases) {
        if (!c.object.empty()) fake.put("lake", "i.bundle", c.object);
        for (const auto& f : c.faults) fake.script(f);
        fake.reset_counts();
        auto e = q("INSERT INTO docs.main.main (id) VALUES (1)");
        EXPECT_NE(e.find(c.error), std::string::npos) << c.name << ": " << e;
        EXPECT_EQ(fake.count("PUT"), 0u) << c.name;
        EXPECT_EQ(fake.object("lake", "i.bundle"), c.object.empty() ? before : c.object) << c.name;
        fake.put("lake", "i.bundle", before);
    }
    for (const auto& f : {pass, Fault{FK::Truncate, "GET", 0, "", 1000}}) fake.script(f);
    fake.reset_counts();
    EXPECT_EQ(q("INSERT INTO docs.main.main (id, body) VALUES (1, 'fresh')"), "1");
    EXPECT_EQ(fake.count("GET"), 3u);
    EXPECT_EQ(q("SELECT count(*) FROM read_tantivy('s3://lake/i.bundle')"), "101");
}

}  // namespace
