/*
 * Exercises the tantivy extension inside in-memory DuckDB databases, both through SQL and by
 * calling the C++ layer under it directly. Each test opens its own database, and those that touch
 * disk build their index folders in a temporary directory of their own. That separation matters
 * because the cache of open indexes is one global object, shared by SQL functions and direct
 * library calls alike. Failures are mostly checked by a fragment of their message, so rewording an
 * error text can break a test here.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "common/testing/scoped.hpp"
#include "duckdb.hpp"
#include "duckdb/catalog/catalog_transaction.hpp"
#include "duckdb/main/secret/secret_manager.hpp"
#include "extensions/lake_formats/tantivy/tantivy_file_access.hpp"
#include "extensions/lake_formats/tantivy/tantivy_s3_settings.hpp"
#include "tantivy-client/src/multi_index/index_cache.hpp"
#include "tantivy-client/src/multi_index/resolve.hpp"

using namespace duckdb;
namespace fs = std::filesystem;
using tantivy_client::multi_index::IndexCache;

namespace {

// Writes a folder whose meta.json is an empty JSON object. That is enough for open_index and
// resolve_index_paths to succeed in these tests, but there are no segments to scan, so tests that
// need rows write an index with COPY instead.
void make_index(const fs::path& dir) {
    fs::create_directories(dir);
    std::ofstream(dir / "meta.json") << "{}";
}

// Flattens the first cell of a result to text, so that one string comparison covers every outcome:
// a failed query gives "error: " plus its message, an empty result "no rows" and a SQL NULL
// "NULL". Callers search the same string for error fragments.
std::string one(Connection& con, const std::string& sql) {
    auto r = con.Query(sql);
    if (r->HasError()) return "error: " + r->GetError();
    if (r->RowCount() == 0) return "no rows";
    return r->GetValue(0, 0).IsNull() ? "NULL" : r->GetValue(0, 0).ToString();
}

// A stand-in for the s3, r2 and gcs secret types of the HTTP layer, registered only when the
// engine has none of that name.
unique_ptr<BaseSecret> CreateTestSecret(ClientContext&, CreateSecretInput& input) {
    auto scope = input.scope.empty() ? vector<string>{input.type + "://"} : input.scope;
    auto secret = make_uniq<KeyValueSecret>(scope, input.type, input.provider, input.name);
    for (const auto& [k, v] : input.options) secret->secret_map[k] = v;
    return unique_ptr<BaseSecret>(std::move(secret));
}

// Must run before the first CREATE SECRET on the database. The type and its create function are
// registered as a pair, since a type alone could be looked up but not created.
void EnsureSecretTypes(DatabaseInstance& db) {
    auto& manager = SecretManager::Get(db);
    for (const char* name : {"s3", "r2", "gcs"}) {
        try {
            // LookupType throws for an unknown name, so the exception is the signal to register
            // and a normal return skips to the next name.
            manager.LookupType(name);
            continue;
        } catch (const std::exception&) {
        }
        // The default provider "config" has to equal the provider of the function below: the
        // statements in the tests name no PROVIDER and reach CreateTestSecret through this
        // default.
        SecretType type{name, KeyValueSecret::Deserialize<KeyValueSecret>, "config", ""};
        manager.RegisterSecretType(type);
        CreateSecretFunction fn{name, "config", CreateTestSecret, {}};
        for (const char* p : {"key_id", "secret", "session_token", "region", "endpoint", "url_style"})
            fn.named_parameters[p] = LogicalType::VARCHAR;
        // Declared as a boolean so that USE_SSL false arrives as a boolean value and not as text.
        fn.named_parameters["use_ssl"] = LogicalType::BOOLEAN;
        manager.RegisterSecretFunction(fn, OnCreateConflict::ERROR_ON_CONFLICT);
    }
}

}  // namespace

TEST(TantivyExtension, LoadsWithVolatileCacheFunctions) {
    DuckDB db(nullptr);
    Connection con(db);
    EXPECT_EQ(one(con, "SELECT count(*) FROM duckdb_extensions() WHERE extension_name = 'tantivy' AND loaded"), "1");
    auto r = con.Query(
        "SELECT function_name, stability FROM duckdb_functions() WHERE function_name LIKE 'tantivy_%' AND "
        "function_type = 'scalar' ORDER BY 1");
    ASSERT_FALSE(r->HasError()) << r->GetError();
    ASSERT_EQ(r->RowCount(), 3u);
    // GetValue takes the column first, then the row. ORDER BY 1 fixes which name stands in which
    // row.
    EXPECT_EQ(r->GetValue(0, 0).ToString(), "tantivy_cache_clear");
    EXPECT_EQ(r->GetValue(0, 1).ToString(), "tantivy_cache_drop");
    EXPECT_EQ(r->GetValue(0, 2).ToString(), "tantivy_ram_cache_stats");
    // Volatility keeps the engine from folding a call without arguments into a constant while
    // planning, which would run its side effect once or return stale statistics.
    for (idx_t i = 0; i < 3; ++i) EXPECT_EQ(r->GetValue(1, i).ToString(), "VOLATILE");
    auto stats = one(con, "SELECT tantivy_ram_cache_stats()");
    // rfind with start position 0 can match only at the beginning, so this is a prefix test.
    EXPECT_EQ(stats.rfind("{\"enabled\":", 0), 0u) << stats;
    EXPECT_NE(stats.find("\"readahead_blocks\":"), std::string::npos);
}

TEST(TantivyExtension, CacheDropEveryRowAndClearEveryCall) {
    qm::testing::TempDir dir("tantivy-ext");
    make_index(dir / "a");
    make_index(dir / "b");
    DuckDB db(nullptr);
    Connection con(db);
    auto& cache = IndexCache::global();
    // ASSERT_TRUE returns from the lambda alone; a failed open marks the test as failed but the
    // caller goes on.
    auto open = [&](const char* name) {
        ASSERT_TRUE(tantivy_client::multi_index::open_index((dir / name).string(), nullptr));
    };
    // The cache is asked by canonical path, since the temporary directory may itself lie behind a
    // symbolic link. fs::canonical throws for a missing path, so the folder must still exist.
    auto cached = [&](const char* name) { return cache.contains(fs::canonical(dir / name).string()); };

    EXPECT_EQ(one(con, "SELECT tantivy_cache_drop(NULL)"), "NULL");
    open("a");
    open("b");
    // Two different paths and a NULL in one chunk show that the function works row by row:
    // handling just the first row would leave "b" cached, and the NULL must not affect its
    // neighbours.
    auto r = con.Query("SELECT tantivy_cache_drop(p) FROM (VALUES ('" + (dir / "a").string() + "'), ('" +
                       (dir / "b").string() + "'), (NULL)) t(p)");
    ASSERT_FALSE(r->HasError()) << r->GetError();
    ASSERT_EQ(r->RowCount(), 3u);
    EXPECT_EQ(r->GetValue(0, 0).ToString(), "true");
    EXPECT_EQ(r->GetValue(0, 1).ToString(), "true");
    EXPECT_TRUE(r->GetValue(0, 2).IsNull());
    EXPECT_FALSE(cached("a"));
    EXPECT_FALSE(cached("b"));

    // A prepared clear reaches the library at every execution.
    ASSERT_FALSE(con.Query("PREPARE c AS SELECT tantivy_cache_clear()")->HasError());
    // The index is opened again in each round. If the clear had been evaluated once at PREPARE,
    // "a" would still be cached after an execution.
    for (int i = 0; i < 2; ++i) {
        open("a");
        ASSERT_TRUE(cached("a"));
        EXPECT_EQ(one(con, "EXECUTE c"), "true");
        EXPECT_FALSE(cached("a")) << "execution " << i;
    }
}

// allowed_directories applies to the library's paths, link targets included.
TEST(TantivyExtension, FileAccessFollowsTheEngineRules) {
    qm::testing::TempDir dir("tantivy-access");
    make_index(dir / "allowed" / "idx");
    make_index(dir / "outside" / "secret");
    fs::create_directory_symlink(dir / "outside" / "secret", dir / "allowed" / "link");
    DuckDB db(nullptr);
    Connection con(db);
    // The directories have to be set first, because the engine refuses to change them once
    // external access is off.
    ASSERT_FALSE(con.Query("SET allowed_directories = ['" + (dir / "allowed").string() + "']")->HasError());
    ASSERT_FALSE(con.Query("SET enable_external_access = false")->HasError());
    // The library calls below do not pass through SQL, so the connection's rules are bound to them
    // for as long as this object lives.
    tantivy_client::ScopedFileAccess scope(TantivyFileAccess(*con.context));
    namespace mi = tantivy_client::multi_index;

    auto inside = mi::resolve_index_paths((dir / "allowed" / "idx").string());
    ASSERT_TRUE(inside) << inside.error().to_string();
    EXPECT_TRUE(mi::open_index((dir / "allowed" / "idx").string(), nullptr));

    // The pattern matches both idx, which is allowed, and link, whose target is not. One refused
    // match fails the whole glob instead of being dropped from the list, and the message names the
    // target of the link.
    auto glob = mi::resolve_index_paths((dir / "allowed" / "*").string());
    ASSERT_FALSE(glob);
    EXPECT_NE(glob.error().message.find("file system operations are disabled by configuration"), std::string::npos)
        << glob.error().message;
    EXPECT_NE(glob.error().message.find((dir / "outside" / "secret").string()), std::string::npos);
    auto via_link = mi::open_index((dir / "allowed" / "link").string(), nullptr);
    ASSERT_FALSE(via_link);
    EXPECT_NE(via_link.error().message.find("cannot canonicalize path"), std::string::npos);
    auto direct = mi::resolve_index_paths((dir / "outside" / "secret").string());
    ASSERT_FALSE(direct);
    EXPECT_NE(direct.error().message.find("disabled by configuration"), std::string::npos);
    // x.bundle was never created, so the expected message also shows that access is checked before
    // existence.
    auto bundle = mi::open_index((dir / "outside" / "x.bundle").string(), nullptr);
    ASSERT_FALSE(bundle);
    EXPECT_NE(bundle.error().message.find("disabled by configuration"), std::string::npos);
    // The drop function binds the connection's rules itself and never fails.
    EXPECT_EQ(one(con, "SELECT tantivy_cache_drop('" + (dir / "outside" / "secret").string() + "')"), "true");
}

// A FIFO where a file of the index should be is refused at once, not waited on.
TEST(TantivyExtension, FifoInAnIndexIsRefused) {
    qm::testing::TempDir dir("tantivy-fifo");
    fs::create_directories(dir / "idx");
    // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here.
    ASSERT_EQ(::mkfifo((dir / "idx" / "meta.json").c_str(), 0600), 0);
    DuckDB db(nullptr);
    Connection con(db);
    const auto started = std::chrono::steady_clock::now();
    for (const std::string sql : {"SELECT count(*) FROM read_tantivy('" + (dir / "idx").string() + "')",
                                  "ATTACH '" + (dir / "idx").string() + "' AS d (TYPE tantivy)"}) {
        const auto got = one(con, sql);
        EXPECT_NE(got.find("not a regular file"), std::string::npos) << sql << ": " << got;
    }
    // Reached only after both statements have returned: it catches a wait that ends by itself,
    // while an endless one would hang the test.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

// A real index whose meta file is grown (sparse) past 64 MiB: every way of opening it refuses the
// file before reading it, instead of reading it whole.
TEST(TantivyExtension, AnOversizedMetaFileIsRefusedBeforeItIsRead) {
    qm::testing::TempDir dir("tantivy-big-meta");
    const auto idx = (dir / "idx").string();
    DuckDB db(nullptr);
    Connection con(db);
    ASSERT_EQ(one(con, "COPY (SELECT 1 AS id, 'a note' AS body) TO '" + idx + "' (FORMAT tantivy, text_fields 'body')"),
              "1");
    // One byte over the limit: 64 << 20 is 67108864, so the file becomes 67108865 bytes long. The
    // added part reads as zeros.
    fs::resize_file(dir / "idx" / "meta.json", (64u << 20) + 1);
    Connection fresh(db);
    for (const std::string sql :
         {"SELECT count(*) FROM read_tantivy('" + idx + "')",
          "SELECT count(*) FROM tantivy_search('" + idx + "', 'note')", "ATTACH '" + idx + "' AS d (TYPE tantivy)"}) {
        const auto got = one(fresh, sql);
        EXPECT_NE(got.find("meta.json is larger than 64 MiB"), std::string::npos) << sql << ": " << got;
    }
}

TEST(TantivyS3Settings, FromSecrets) {
    DuckDB db(nullptr);
    EnsureSecretTypes(*db.instance);
    Connection con(db);
    auto q = [&](const std::string& sql) {
        auto r = con.Query(sql);
        ASSERT_FALSE(r->HasError()) << sql << ": " << r->GetError();
    };
    // The secret lookup needs an active transaction. If the build throws, Commit is skipped and
    // the transaction stays open, so the failing case further down manages its own.
    auto build = [&](const std::string& path) {
        con.BeginTransaction();
        auto s = BuildTantivyS3Settings(*con.context, path);
        con.Commit();
        return s;
    };
    q("CREATE SECRET plain (TYPE s3, KEY_ID 'k', SECRET 'x', REGION 'eu-west-1', SCOPE 's3://lake')");
    auto s = build("s3://lake/a.bundle");
    ASSERT_TRUE(s.Present());
    // The record points into strings held by s, so it must not be used after s is gone.
    const TantivyS3Config* rec = s.GetRecord();
    ASSERT_NE(rec, nullptr);
    EXPECT_STREQ(rec->key_id, "k");
    EXPECT_STREQ(rec->region, "eu-west-1");
    EXPECT_EQ(rec->endpoint, nullptr);
    EXPECT_EQ(rec->url_style, nullptr);
    EXPECT_EQ(rec->session_token, nullptr);
    // Three states: -1 when the secret does not set it, 0 for false as in the nossl case below.
    // Unset text options are null pointers instead.
    EXPECT_EQ(rec->use_ssl, -1);
    // Copies point into their own strings.
    TantivyS3Settings copy = s;
    // On two char pointers EXPECT_NE compares addresses, not text. Equal addresses would leave the
    // copy dangling once s is destroyed.
    EXPECT_NE(copy.GetRecord()->key_id, rec->key_id);
    EXPECT_STREQ(copy.GetRecord()->key_id, "k");

    q("CREATE SECRET nossl (TYPE s3, KEY_ID 'k2', SECRET 'x', USE_SSL false, ENDPOINT '127.0.0.1:9', "
      "URL_STYLE 'path', SCOPE 's3://other')");
    auto n = build("s3://other/b.bundle");
    EXPECT_EQ(n.UseSsl(), 0);
    EXPECT_EQ(n.Endpoint(), "127.0.0.1:9");
    EXPECT_EQ(n.UrlStyle(), "path");
    // The secret matches the path but has no key, so a session token alone counts as no settings
    // at all and the record is null.
    q("CREATE SECRET tok (TYPE s3, SESSION_TOKEN 't', SCOPE 's3://tok')");
    EXPECT_FALSE(build("s3://tok/x").Present());
    EXPECT_EQ(build("s3://tok/x").GetRecord(), nullptr);
    q("CREATE SECRET r2s (TYPE r2, KEY_ID 'rk', SECRET 'rs', SCOPE 's3://r2only')");
    EXPECT_EQ(build("s3://r2only/x").KeyId(), "rk");
    EXPECT_EQ(build("s3://lake/x").KeyId(), "k");  // an s3 secret hides r2 ones
    for (const char* p : {"/local/path", "r2://r2only/x", "S3://lake/x"}) EXPECT_FALSE(build(p).Present()) << p;

    // Key names are found whatever their case.
    auto& manager = SecretManager::Get(*db.instance);
    // Built by hand, not with CREATE SECRET, so that the map receives the key names in exactly
    // this spelling.
    auto upper = make_uniq<KeyValueSecret>(vector<string>{"s3://upper"}, "s3", "config", "upper");
    upper->secret_map["KEY_ID"] = Value("UK");
    upper->secret_map["Secret"] = Value("US");
    con.BeginTransaction();
    manager.RegisterSecret(CatalogTransaction::GetSystemCatalogTransaction(*con.context), std::move(upper),
                           OnCreateConflict::ERROR_ON_CONFLICT, SecretPersistType::TEMPORARY);
    con.Commit();
    EXPECT_EQ(build("s3://upper/x").KeyId(), "UK");

    // A secret that holds no key-value settings is refused as bad input, and the database
    // stays usable.
    con.BeginTransaction();
    manager.RegisterSecret(CatalogTransaction::GetSystemCatalogTransaction(*con.context),
                           make_uniq<BaseSecret>(vector<string>{"s3://odd"}, "s3", "config", "odd"),
                           OnCreateConflict::ERROR_ON_CONFLICT, SecretPersistType::TEMPORARY);
    con.Commit();
    // Opened here and not through build, so that the Rollback below can end the transaction after
    // the exception; the later queries then start in a fresh one.
    con.BeginTransaction();
    try {
        BuildTantivyS3Settings(*con.context, "s3://odd/x");
        // Without this line a call that wrongly succeeds would pass unnoticed. Exceptions of
        // another type are not caught and fail the test too.
        ADD_FAILURE() << "no error";
    } catch (const InvalidInputException& e) {
        EXPECT_NE(std::string(e.what()).find("holds no key-value settings"), std::string::npos);
    }
    con.Rollback();
    EXPECT_EQ(one(con, "SELECT 42"), "42");
    auto listed = con.Query("SELECT name, type FROM duckdb_secrets() WHERE name = 'plain'");
    ASSERT_FALSE(listed->HasError()) << listed->GetError();
    EXPECT_EQ(listed->GetValue(1, 0).ToString(), "s3");
}
