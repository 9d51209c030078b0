/*
 * Runs `Client` against `S3Fake` on loopback and checks both what the client returns and what the
 * server received. A test stores objects in the fake, builds a client from `options_for`, and may
 * script faults that the next matching requests use up. Retries show in the fake's request counts.
 * Failures are told apart by `kind`, `http_status`, `code` and `during_body`, which separate a
 * request that could not be built or sent from one that was refused or broke off in the body.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>

#include "common/s3/hash.hpp"
#include "common/s3/s3_client.hpp"
#include "common/s3/testing/s3_fake.hpp"
#include "common/testing/scoped.hpp"

using namespace qm::s3;
using qm::s3::testing::S3Fake;
using Fault = S3Fake::Fault;
using FK = S3Fake::FaultKind;

namespace {

// Path style uses the fake's numeric endpoint. The other style needs a host name to put the bucket
// in front of, and `s3.localhost` is the fake's default `service_host`. That second URL is plain
// http, so a TLS test must set its own. The 1 ms delay keeps tests that use up their attempts
// fast.
ClientOptions options_for(const S3Fake& fake, bool path_style = true) {
    ClientOptions o;
    o.credentials = Credentials{"AKID", "secret", std::nullopt, "test"};
    o.endpoint_url = path_style ? fake.endpoint() : "http://s3.localhost:" + std::to_string(fake.port());
    o.path_style = path_style;
    o.retry_delay_ms = 1;
    return o;
}

Client client(ClientOptions o) {
    return Client(connection_pool().value(), std::move(o));
}

std::string text(const std::vector<std::uint8_t>& v) {
    return std::string(v.begin(), v.end());
}

}  // namespace

TEST(S3Client, PathAndVirtualHostStyle) {
    S3Fake fake;
    std::string etag = fake.put("lake", "dir/a b.bundle", "0123456789");
    for (bool path_style : {true, false}) {
        fake.reset_counts();
        auto c = client(options_for(fake, path_style));
        auto head = c.head_object("lake", "dir/a b.bundle");
        ASSERT_TRUE(head) << head.error().short_description() << head.error().causes_text();
        EXPECT_EQ(head->content_length, 10u);
        EXPECT_EQ(head->etag, etag);
        // Both ends of a range are included: `{2, 4}` over "0123456789" is the three bytes "234"
        // and goes out as `bytes=2-4`.
        auto body = c.get_object("lake", "dir/a b.bundle", ByteRange{2, 4}, etag);
        ASSERT_TRUE(body);
        EXPECT_EQ(text(*body), "234");
        auto reqs = fake.requests();
        // The HEAD is entry 0 and the GET entry 1. This holds in the second round too, because
        // `reset_counts` also drops the recorded requests.
        ASSERT_EQ(reqs.size(), 2u);
        EXPECT_EQ(reqs[1].range, "bytes=2-4");
        EXPECT_EQ(reqs[1].if_match, etag);
        EXPECT_EQ(reqs[1].authorization.rfind("AWS4-HMAC-SHA256 Credential=AKID/", 0), 0u);
        if (path_style) {
            EXPECT_EQ(reqs[1].host, "127.0.0.1:" + std::to_string(fake.port()));
            EXPECT_EQ(reqs[1].path, "/lake/dir/a b.bundle");
        } else {
            EXPECT_EQ(reqs[1].host, "lake.s3.localhost:" + std::to_string(fake.port()));
            EXPECT_EQ(reqs[1].path, "/dir/a b.bundle");
        }
    }
}

TEST(S3Client, PutThenReadBackAndTokensAndAnonymous) {
    S3Fake fake;
    auto o = options_for(fake);
    o.credentials->session_token = "session-tok";
    auto c = client(o);
    auto put = c.put_object("lake", "up.bin", std::string(3 << 20, 'z'));
    ASSERT_TRUE(put);
    EXPECT_EQ(fake.object("lake", "up.bin")->size(), 3u << 20);
    EXPECT_EQ(fake.requests().back().security_token, "session-tok");
    // `c` was built from a copy of the options, so this affects the next client alone. Without
    // credentials the request goes out unsigned, and the fake still serves it.
    o.credentials.reset();
    auto anon = client(o).get_object("lake", "up.bin", ByteRange{0, 0}, std::nullopt);
    ASSERT_TRUE(anon);
    EXPECT_EQ(fake.requests().back().authorization, "");
}

// 5xx, 429 and transport failures are tried three times; other answers once.
TEST(S3Client, Retries) {
    // `times` is how many requests take the fault, `gets` how many the client should send in all.
    // `kind` is read when the call fails, so it has no effect in rows where `ok` is true.
    struct Case {
        const char* name;
        Fault fault;
        int times;
        bool ok;
        std::uint64_t gets;
        FailureKind kind;
    };
    // Two 500s leave the third GET to succeed, so `gets` is 3; three 503s also give 3, but the
    // call fails. A 403 or 404 is final after one GET. The reset rows send 3 of the 100 bytes
    // promised, then close.
    const Case cases[] = {
        {"500 twice", {FK::Status, "GET", 500, "InternalError", 0}, 2, true, 3, FailureKind::ServiceError},
        {"503 thrice", {FK::Status, "GET", 503, "SlowDown", 0}, 3, false, 3, FailureKind::ServiceError},
        {"429 once", {FK::Status, "GET", 429, "TooManyRequests", 0}, 1, true, 2, FailureKind::ServiceError},
        {"403", {FK::Status, "GET", 403, "AccessDenied", 0}, 1, false, 1, FailureKind::ServiceError},
        {"404", {FK::Status, "GET", 404, "NoSuchKey", 0}, 1, false, 1, FailureKind::ServiceError},
        {"reset once", {FK::Truncate, "GET", 0, "", 3}, 1, true, 2, FailureKind::ResponseError},
        {"reset thrice", {FK::Truncate, "GET", 0, "", 3}, 3, false, 3, FailureKind::ResponseError},
    };
    for (const auto& c : cases) {
        S3Fake fake;
        fake.put("lake", "k", std::string(1000, 'q'));
        fake.script(c.fault, c.times);
        auto r = client(options_for(fake)).get_object("lake", "k", ByteRange{0, 99}, std::nullopt);
        EXPECT_EQ(r.has_value(), c.ok) << c.name;
        EXPECT_EQ(fake.count("GET"), c.gets) << c.name;
        if (r) {
            EXPECT_EQ(r->size(), 100u) << c.name;
        } else {
            EXPECT_EQ(r.error().kind, c.kind) << c.name;
            if (c.kind == FailureKind::ServiceError) {
                EXPECT_EQ(r.error().http_status, c.fault.status) << c.name;
                EXPECT_EQ(r.error().code, c.fault.code) << c.name;
                EXPECT_EQ(r.error().short_description(), "service error");
            } else {
                EXPECT_TRUE(r.error().during_body) << c.name;
            }
        }
    }
}

TEST(S3Client, ReplacedObjectFailsIfMatchAndShortBodiesAreReturned) {
    S3Fake fake;
    std::string old_etag = fake.put("lake", "k", "old contents");
    fake.put("lake", "k", "new contents!");
    auto c = client(options_for(fake));
    auto r = c.get_object("lake", "k", ByteRange{0, 3}, old_etag);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().http_status, 412);
    EXPECT_EQ(fake.count("GET"), 1u);
    // A body shorter than asked, with a matching length, is handed back as it came.
    fake.script({FK::Short, "GET", 0, "", 2});
    // Ten bytes are asked for and the fake sends the first two of "new contents!". The call still
    // succeeds, so a caller that needs the full range must compare sizes itself.
    auto s = c.get_object("lake", "k", ByteRange{0, 9}, std::nullopt);
    ASSERT_TRUE(s);
    EXPECT_EQ(text(*s), "ne");
    // A HEAD without a length gives no length.
    fake.script({FK::NoLength, "HEAD", 0, "", 0});
    auto h = c.head_object("lake", "k");
    ASSERT_TRUE(h);
    EXPECT_FALSE(h->content_length);
}

// Streamed bodies: a retried GET hands its sink the object again from offset 0, an error answer's
// body never reaches the sink, and a failing sink or source ends the request without a retry.
TEST(S3Client, StreamedTransfers) {
    S3Fake fake;
    auto c = client(options_for(fake));
    std::string body(3 << 20, '\0');
    // 7 and 251 share no factor, so each run of 251 bytes holds 251 different values. A block
    // misplaced by a power of two therefore shows in the comparison.
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 % 251);
    // Copies without a bounds check, so it relies on the client staying within the size given to
    // `put_object_from`. Returning true lets the transfer go on.
    auto from_body = [&](std::uint64_t offset, std::uint8_t* data, std::size_t n) {
        std::memcpy(data, body.data() + offset, n);
        return true;
    };
    auto put = c.put_object_from("lake", "s.bin", body.size(), sha256_hex(body), from_body);
    ASSERT_TRUE(put) << put.error().causes_text();
    EXPECT_EQ(fake.object("lake", "s.bin"), body);
    // The digest is passed in separately from the body, so one for other bytes can be signed. The
    // fake refuses the PUT because `check_payload_digest` is on by default.
    auto unsigned_body = c.put_object_from("lake", "u.bin", body.size(), sha256_hex("another body"), from_body);
    ASSERT_FALSE(unsigned_body);
    EXPECT_EQ(unsigned_body.error().code, "XAmzContentSHA256Mismatch");
    EXPECT_TRUE(put->etag);

    std::string got;
    // Writing at `offset` instead of appending lets a restarted body overwrite the first try. The
    // string grows but does not shrink, so it must be cleared before another object is fetched
    // into it.
    auto to_got = [&](std::uint64_t offset, const std::uint8_t* data, std::size_t n) {
        if (got.size() < offset + n) got.resize(offset + n);
        std::memcpy(got.data() + offset, data, n);
        return true;
    };
    fake.reset_counts();
    // The first GET breaks off after 1000 bytes and the second sends all 3,145,728 from offset 0.
    // A sink that appended could end up longer than `body`.
    fake.script({FK::Truncate, "GET", 0, "", 1000}, 1);
    auto r = c.get_object_to("lake", "s.bin", to_got);
    ASSERT_TRUE(r) << r.error().causes_text();
    EXPECT_EQ(fake.count("GET"), 2u);
    EXPECT_EQ(r->content_length, body.size());
    EXPECT_EQ(got, body);

    got.clear();
    auto missing = c.get_object_to("lake", "none.bin", to_got);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().http_status, 404);
    EXPECT_EQ(missing.error().code, "NoSuchKey");
    EXPECT_TRUE(got.empty());

    fake.reset_counts();
    // A false return is the caller's refusal, not a transport failure, so the count stays at one
    // GET although attempts remain.
    auto refuse_in = [](std::uint64_t, const std::uint8_t*, std::size_t) { return false; };
    EXPECT_FALSE(c.get_object_to("lake", "s.bin", refuse_in));
    EXPECT_EQ(fake.count("GET"), 1u);
    auto refuse_out = [](std::uint64_t, std::uint8_t*, std::size_t) { return false; };
    EXPECT_FALSE(c.put_object_from("lake", "t.bin", body.size(), sha256_hex(body), refuse_out));
    EXPECT_FALSE(fake.object("lake", "t.bin"));
}

TEST(S3Client, SlowAnswersAreAbandoned) {
    S3Fake fake;
    fake.put("lake", "k", std::string(100000, 'x'));
    auto o = options_for(fake);
    // A single attempt lets each failure surface directly; with the usual three, every wait below
    // would be repeated.
    o.low_speed_time_s = 1;
    o.max_attempts = 1;
    auto c = client(o);
    auto t0 = std::chrono::steady_clock::now();
    // Nothing at all for too long: a time-out.
    fake.set_latency_ms(2500);
    auto r = c.get_object("lake", "k", ByteRange{0, 99}, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, FailureKind::TimedOut);
    EXPECT_EQ(r.error().short_description(), "request has timed out");
    // A body that stalls half-way: the read is broken off.
    fake.set_latency_ms(0);
    // 1000 of 100,000 bytes arrive, then silence on an open connection. With the latency back at 0
    // the answer does begin, so the error is marked `during_body`.
    fake.script({FK::Stall, "GET", 0, "", 1000});
    r = c.get_object("lake", "k", ByteRange{0, 99999}, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().during_body);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(15));
}

TEST(S3Client, TlsVerifiesCertificateAndHost) {
    // Declared before the fake so that the certificate files outlive it: locals are destroyed in
    // reverse order.
    qm::testing::TempDir dir("s3-tls");
    auto certs = qm::s3::testing::make_test_certificates(dir.path().string());
    S3Fake fake({certs.server_cert, certs.server_key});
    fake.put("lake", "k", "secure");
    auto o = options_for(fake);
    // The system's roots do not know the test CA.
    auto r = client(o).get_object("lake", "k", std::nullopt, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, FailureKind::DispatchFailure);
    o.ca_bundle = certs.ca_cert;
    auto ok = client(o).get_object("lake", "k", std::nullopt, std::nullopt);
    ASSERT_TRUE(ok) << ok.error().causes_text();
    EXPECT_EQ(text(*ok), "secure");
    // The host becomes `lake.s3.localhost`, which the certificate's `*.s3.localhost` covers. The
    // URL is written out because `options_for` would give http for this style.
    o.path_style = false;
    o.endpoint_url = "https://s3.localhost:" + std::to_string(fake.port());
    EXPECT_TRUE(client(o).head_object("lake", "k"));

    // A certificate for another name is refused even from a trusted CA.
    qm::testing::TempDir other("s3-tls-other");
    auto wrong = qm::s3::testing::make_test_certificates(other.path().string(), "DNS:elsewhere.test");
    S3Fake fake2({wrong.server_cert, wrong.server_key});
    auto o2 = options_for(fake2);
    o2.ca_bundle = wrong.ca_cert;
    auto bad = client(o2).head_object("lake", "k");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, FailureKind::DispatchFailure);
}

TEST(S3Client, UnusableEndpoints) {
    // In turn: a scheme that is not http or https, no scheme, no host, and a space in the host.
    for (const char* url : {"ftp://127.0.0.1:1", "127.0.0.1:1", "http://", "http://a b"}) {
        ClientOptions o;
        o.endpoint_url = url;
        auto r = client(o).head_object("lake", "k");
        ASSERT_FALSE(r) << url;
        EXPECT_EQ(r.error().kind, FailureKind::ConstructionFailure) << url;
        EXPECT_EQ(r.error().short_description(), "failed to construct request");
    }
    // A port where nothing listens: the connection fails.
    ClientOptions o;
    o.endpoint_url = "http://127.0.0.1:1";
    o.path_style = true;
    o.retry_delay_ms = 1;
    auto r = client(o).head_object("lake", "k");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().short_description(), "dispatch failure");
    EXPECT_FALSE(r.error().causes.empty());
}

TEST(S3Client, ListingsWithADelimiterAcrossPagesAndDeletes) {
    S3Fake fake;
    for (const char* key : {"p/a", "p/b&c d", "p/dir/x", "p/dir/y", "p/other/z", "pz", "q/a"})
        fake.put("lake", key, "1");
    for (bool path_style : {true, false}) {
        auto c = client(options_for(fake, path_style));
        auto page = c.list_objects_v2("lake", "p/", "/");
        ASSERT_TRUE(page) << page.error().causes_text();
        EXPECT_EQ(page->keys, (std::vector<std::string>{"p/a", "p/b&c d"}));
        // The prefix leaves out "pz" and "q/a", and `p/dir/x` and `p/dir/y` fold into the single
        // entry `p/dir/`.
        EXPECT_EQ(page->common_prefixes, (std::vector<std::string>{"p/dir/", "p/other/"}));
        EXPECT_FALSE(page->truncated);

        // One entry a page: every entry once, in order, a common prefix counted as one.
        std::vector<std::string> all;
        std::string token;
        // Four entries at one a page need four rounds. The cap of ten ends the loop should
        // `truncated` stay set, and the comparison below then fails on the repeated entries.
        for (int pages = 0; pages < 10; pages++) {
            auto one = c.list_objects_v2("lake", "p/", "/", token, 1);
            ASSERT_TRUE(one);
            for (auto& k : one->keys) all.push_back(k);
            for (auto& k : one->common_prefixes) all.push_back(k);
            if (!one->truncated) break;
            token = one->next_continuation_token;
        }
        EXPECT_EQ(all, (std::vector<std::string>{"p/a", "p/b&c d", "p/dir/", "p/other/"}));
        auto none = c.list_objects_v2("lake", "nothing/", "/");
        ASSERT_TRUE(none);
        EXPECT_TRUE(none->keys.empty() && none->common_prefixes.empty());
    }
    auto c = client(options_for(fake));
    ASSERT_TRUE(c.delete_object("lake", "p/b&c d"));
    EXPECT_FALSE(fake.object("lake", "p/b&c d"));
    EXPECT_TRUE(c.delete_object("lake", "p/b&c d")) << "a missing key is no error";
    // The first DELETE takes the 500 and leaves the object in place; the second attempt removes
    // it.
    fake.script({FK::Status, "DELETE", 500, "InternalError", 0}, 1);
    EXPECT_TRUE(c.delete_object("lake", "p/a")) << "retried";
    EXPECT_FALSE(fake.object("lake", "p/a"));
    fake.script({FK::Status, "GET", 403, "AccessDenied", 0}, 1);
    auto denied = c.list_objects_v2("lake", "p/", "/");
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().code, "AccessDenied");
    // The listing request is signed with its query.
    const auto requests = fake.requests();
    EXPECT_NE(requests.back().authorization.find("AWS4-HMAC-SHA256"), std::string::npos);
}
