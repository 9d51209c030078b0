/*
 * Covers reading bundles from S3, from parsing the URL and choosing client options to opening an
 * object, reading ranges and reporting errors. Most tests run against an in-process fake that can
 * be scripted to fail, while the last one uses a real s3rver process with a bundle uploaded
 * through boto3. Each test that builds a client sets up a controlled AWS environment first, since
 * whatever the settings leave open is taken from those variables. Error texts are compared closely
 * because they carry the settings in use.
 */
#include <gtest/gtest.h>

#include <memory>

#include "common/s3/testing/clean_env.hpp"
#include "common/s3/testing/s3_fake.hpp"
#include "common/testing/scoped.hpp"
#include "tantivy-client/src/cache/footer.hpp"
#include "tantivy-client/src/ram_cache.hpp"
#include "tantivy-client/src/s3_source.hpp"
#include "tantivy-client/tests/support.hpp"

using namespace tantivy_client;
using namespace tantivy_client::s3_source;
using namespace tc_test;
using qm::s3::testing::S3Fake;
using qm::testing::ScopedEnv;
using FK = S3Fake::FaultKind;

namespace {

using CleanAws = qm::s3::testing::CleanAwsEnv;

// Leaves the session token and `use_ssl` at their defaults, so the endpoint should carry its own
// scheme unless the caller sets `use_ssl` afterwards.
S3Config settings_for(const std::string& endpoint, std::string key = "AKID", std::string secret = "secret") {
    S3Config c;
    c.key_id = std::move(key);
    c.secret = std::move(secret);
    c.region = "us-east-1";
    c.endpoint = endpoint;
    c.url_style = "path";
    return c;
}

}  // namespace

TEST(S3Location, Parse) {
    using P = std::optional<std::pair<std::string, std::string>>;
    const std::pair<const char*, P> cases[] = {
        {"s3://lake/indexes/part-1.bundle", P{{"lake", "indexes/part-1.bundle"}}},
        {"s3://lake//x", P{{"lake", "/x"}}},
        {"s3://lake/", std::nullopt},
        {"s3://lake", std::nullopt},
        {"s3:///part-1.bundle", std::nullopt},
        {"s3://", std::nullopt},
        {"S3://lake/x", std::nullopt},
        {"s3:/", std::nullopt},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(parse_s3_url(in), want) << in;
}

// Which endpoint, addressing and credentials the client gets, with and without settings.
TEST(S3Settings, Precedence) {
    // The environment holds a full set of competing credentials and a region, so the checks below
    // fail if any of them wins over the settings.
    CleanAws aws;
    aws.set("AWS_ACCESS_KEY_ID", "ENVKEY");
    aws.set("AWS_SECRET_ACCESS_KEY", "envsecret");
    aws.set("AWS_REGION", "eu-west-3");
    struct Case {
        const char* name;
        std::optional<std::string> endpoint, url_style;
        std::optional<bool> use_ssl;
        std::optional<std::string> want_endpoint;
        bool want_path;
    };
    const Case cases[] = {
        {"path", "h:1", "path", std::nullopt, "https://h:1", true},
        {"PATH", "h:1", "PATH", std::nullopt, "https://h:1", false},
        {"vhost", "h:1", "vhost", true, "https://h:1", false},
        {"empty style", "h:1", "", false, "http://h:1", false},
        {"absent style", "h:1", std::nullopt, false, "http://h:1", false},
        {"verbatim http", "http://h:2", "path", true, "http://h:2", true},
        {"verbatim https", "https://h:3", "path", false, "https://h:3", true},
        {"empty endpoint", "", "path", false, std::nullopt, true},
        {"absent endpoint", std::nullopt, std::nullopt, std::nullopt, std::nullopt, false},
    };
    for (const auto& c : cases) {
        // Filled by position: key, secret, session token, region, endpoint, URL style, SSL.
        // Several neighbours have the same type, so reordering the fields could swap values
        // without a compile error.
        S3Config s{"k", "s", std::nullopt, "us-west-1", c.endpoint, c.url_style, c.use_ssl};
        auto o = client_options(&s);
        EXPECT_EQ(o.endpoint_url, c.want_endpoint) << c.name;
        EXPECT_EQ(o.path_style, c.want_path) << c.name;
        EXPECT_EQ(o.region, "us-west-1") << c.name;
        EXPECT_EQ(o.credentials->access_key_id, "k") << c.name;
        EXPECT_EQ(o.credentials->provider, "duckdb-secret-manager") << c.name;
        EXPECT_FALSE(o.credentials->session_token) << c.name;
    }
    // Settings with an empty endpoint keep the chain's endpoint.
    aws.set("AWS_ENDPOINT_URL", "http://127.0.0.9:9");
    S3Config s{"", "", std::string(""), "r", std::string(""), std::nullopt, std::nullopt};
    auto o = client_options(&s);
    EXPECT_EQ(o.endpoint_url, "http://127.0.0.9:9");
    // With settings present, the URL style alone decides: the endpoint comes from the environment,
    // yet path style stays off.
    EXPECT_FALSE(o.path_style);
    EXPECT_EQ(o.credentials->session_token, "");  // an empty token is still a token
    // No settings: the chain, path style whenever AWS_ENDPOINT_URL is set, even empty.
    auto chain = client_options(nullptr);
    EXPECT_EQ(chain.credentials->access_key_id, "ENVKEY");
    EXPECT_EQ(chain.region, "eu-west-3");
    EXPECT_TRUE(chain.path_style);
    aws.set("AWS_ENDPOINT_URL", "");
    EXPECT_TRUE(client_options(nullptr).path_style);
    // Passing null removes the variable, unlike the empty string above, which still counts as set.
    aws.set("AWS_ENDPOINT_URL", nullptr);
    EXPECT_FALSE(client_options(nullptr).path_style);
    EXPECT_FALSE(client_options(nullptr).endpoint_url);
}

TEST(S3Source, OpenReadAndErrorTexts) {
    CleanAws aws;
    S3Fake fake;
    // The digits start at offset 300, so the expected text of each range can be read off directly:
    // offset 305 is '5'.
    const std::string etag = fake.put("lake", "k.bundle", std::string(300, 'a') + "0123456789");
    auto cfg = settings_for(fake.endpoint());
    auto src = S3Source::open("lake", "k.bundle", &cfg);
    ASSERT_TRUE(src) << src.error().message;
    EXPECT_EQ((*src)->len(), 310u);
    EXPECT_EQ((*src)->etag(), etag);
    EXPECT_EQ((*src)->debug(), "S3Source(s3://lake/k.bundle, 310 bytes)");
    EXPECT_EQ(text(*(*src)->read_range(300, 305)), "01234");
    // `read_range` excludes its end while the HTTP Range header includes it, so 300 to 305 is sent
    // as 300-304.
    EXPECT_EQ(fake.requests().back().range, "bytes=300-304");
    // An empty range is answered without a request, so the GET count must not move.
    auto before = fake.count("GET");
    EXPECT_TRUE((*src)->read_range(7, 7)->empty());
    EXPECT_EQ(fake.count("GET"), before);
    // A range running past the end gives what the object has.
    EXPECT_EQ(text(*(*src)->read_range(305, 400)), "56789");

    struct Case {
        const char* name;
        S3Fake::Fault fault;
        int times;
        std::string want;
    };
    // 403 and 404 are scripted once, which shows they are not retried: a second attempt would have
    // succeeded. A 500 or a cut-off body is retried, so the fault has to be scripted three times
    // to use up every attempt.
    const Case cases[] = {
        {"403", {FK::Status, "GET", 403, "AccessDenied", 0}, 1, "S3 GET range failed: service error"},
        {"404", {FK::Status, "GET", 404, "NoSuchKey", 0}, 1, "S3 GET range failed: service error"},
        {"500 three times", {FK::Status, "GET", 500, "InternalError", 0}, 3, "S3 GET range failed: service error"},
        {"reset three times", {FK::Truncate, "GET", 0, "", 2}, 3, "S3 body read: transfer closed"},
    };
    for (const auto& c : cases) {
        fake.script(c.fault, c.times);
        auto r = (*src)->read_range(0, 10);
        ASSERT_FALSE(r) << c.name;
        // Only the start of the message is compared, as details may follow it.
        EXPECT_EQ(r.error().message.substr(0, c.want.size()), c.want) << c.name << ": " << r.error().message;
        EXPECT_TRUE((*src)->read_range(0, 10)) << c.name;  // the source stays usable
    }
    // The object replaced after opening: no mixed reads.
    fake.put("lake", "k.bundle", std::string(310, 'b'));
    auto changed = (*src)->read_range(0, 10);
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().message, "S3 GET range failed: object changed since it was opened");
}

TEST(S3Source, HeadFailuresDescribeTheSettings) {
    CleanAws aws;
    S3Fake fake;
    fake.put("lake", "there", "x");
    // The empty key shows up as has_key=false in the message.
    auto cfg = settings_for(fake.endpoint(), "");
    auto r = S3Source::open("lake", "missing", &cfg);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message,
              "S3 HEAD failed for bucket=lake key=missing [region=us-east-1 endpoint=" + fake.endpoint() +
                  " has_key=false has_session_token=false]: service error | caused by: HTTP 404 Not Found");
    // The request goes to the endpoint from the environment, but the message describes the
    // settings as passed in, hence "(none)". Nothing is expected to listen on port 1, so the
    // connection fails before any HTTP status exists, giving "dispatch failure" where the 404
    // above gave "service error".
    S3Config no_endpoint{"k", "s", std::string("t"), "", std::nullopt, std::nullopt, std::nullopt};
    aws.set("AWS_ENDPOINT_URL", "http://127.0.0.1:1");
    r = S3Source::open("lake", "x", &no_endpoint);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find(
                  "[region= endpoint=(none) has_key=true has_session_token=true]: dispatch failure | caused by: "),
              std::string::npos)
        << r.error().message;
    // With no settings there are no values to list, so the message names the environment default
    // instead.
    r = S3Source::open("lake", "x", nullptr);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("[config=env-default]: dispatch failure"), std::string::npos) << r.error().message;
    // A HEAD answer without a length gives a source of length 0, too small for a footer.
    aws.set("AWS_ENDPOINT_URL", fake.endpoint().c_str());
    fake.script({FK::NoLength, "HEAD", 0, "", 0});
    auto zero = S3Source::open("lake", "there", nullptr);
    ASSERT_TRUE(zero) << zero.error().message;
    EXPECT_EQ((*zero)->len(), 0u);
    EXPECT_EQ(cache::read_bundle_footer(*zero).error().message,
              "bundle too small (0 bytes), need at least 65536 for footer");
}

// s3rver: the bundle is put with boto3 and read back through our client and the RAM cache.
TEST(S3Source, AgainstS3rver) {
    CleanAws aws;
    S3rver peer;
    qm::testing::TempDir dir("s3rver");
    write_file(dir / "b.bundle", make_bundle({{"meta.json", "{}"}, {"seg", std::string(10000, 's')}}));
    std::string put = peer.boto_put("indexes/b.bundle", dir / "b.bundle");
    // The endpoint has no scheme here, so `use_ssl` must be switched off below or the client would
    // speak https to a plain http server.
    auto cfg = settings_for("127.0.0.1:" + std::to_string(peer.port()), "S3RVER", "S3RVER");
    cfg.use_ssl = false;
    auto src = S3Source::open("lake", "indexes/b.bundle", &cfg);
    ASSERT_TRUE(src) << src.error().message;
    // boto3's own view of the object, "<etag> <length>", has to agree with what our HEAD request
    // found.
    EXPECT_EQ(put, *(*src)->etag() + " " + std::to_string((*src)->len()));
    auto ram = std::make_shared<ram_cache::ByteRangeCache>(ram_cache::RamCacheConfig{1 << 20, 4096, 8, 0});
    // Wraps the source so that the footer and the member are both read through the RAM cache under
    // this URL.
    auto cached = std::make_shared<ram_cache::CachingByteSource>(*src, "s3://lake/indexes/b.bundle", ram);
    auto footer = cache::read_bundle_footer(cached);
    ASSERT_TRUE(footer) << footer.error().message;
    // The footer gives offset and length, while `read_range` wants a start and an exclusive end,
    // so the two are added for the end.
    auto seg = footer->files->at("seg");
    EXPECT_EQ(cached->read_range(seg.offset, seg.offset + seg.length)->size(), 10000u);

    // An unknown access key is refused by the server.
    auto bad = settings_for("http://127.0.0.1:" + std::to_string(peer.port()), "NOBODY", "x");
    auto r = S3Source::open("lake", "indexes/b.bundle", &bad);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("service error | caused by: HTTP 403 Forbidden"), std::string::npos)
        << r.error().message;
    EXPECT_EQ(r.error().message.find("secret"), std::string::npos);
    auto missing = S3Source::open("lake", "nope.bundle", &cfg);
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().message.find("HTTP 404"), std::string::npos);
}
