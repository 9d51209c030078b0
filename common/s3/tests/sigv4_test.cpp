/*
 * Checks request signing, first against fixed values for the hash, encoding and date helpers, then
 * against botocore. The comparison signs each case with `sign_v4`, collects the same inputs as
 * JSON, and passes them to a Python script that prints one Authorization header a line. The test
 * therefore needs `python3` with botocore. Both lists keep the order of `cases`, so they are
 * compared by index.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>

#include "common/s3/hash.hpp"
#include "common/s3/sigv4.hpp"
#include "common/testing/scoped.hpp"

using namespace qm::s3;

namespace {

// Names are compared exactly, case included, and a missing header gives an empty string.
std::string header(const std::vector<Header>& hs, const std::string& name) {
    for (const auto& [k, v] : hs)
        if (k == name) return v;
    return {};
}

}  // namespace

TEST(SigV4, KnownVectors) {
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // The flag says whether a slash is escaped; here it is kept. `é` is two bytes in UTF-8 and so
    // becomes two escapes, `%C3%A9`.
    EXPECT_EQ(uri_encode("a b/c~d+é", false), "a%20b/c~d%2B%C3%A9");
    EXPECT_EQ(uri_encode("a/b", true), "a%2Fb");
    EXPECT_EQ(amz_date(0), "19700101T000000Z");
}

// The same requests signed by botocore must carry the same Authorization header.
TEST(SigV4, MatchesBotocore) {
    struct Case {
        std::string method, host, path, body;
        std::vector<Header> headers;
        std::optional<std::string> token;
        std::string region;
    };
    const std::vector<Case> cases = {
        {"GET",
         "127.0.0.1:9000",
         "/lake/indexes/part-1.bundle",
         "",
         {{"Range", "bytes=100-199"}},
         std::nullopt,
         "us-east-1"},
        {"HEAD", "lake.s3.localhost:9000", "/a b/ü.bundle", "", {}, std::string("tok/en+=="), "eu-central-1"},
        {"PUT", "localhost", "/lake/x", "hello bundle", {}, std::nullopt, "us-west-2"},
        {"GET",
         "127.0.0.1:9000",
         "/lake/k",
         "",
         {{"If-Match", "\"abc\""}, {"Range", "bytes=0-0"}},
         std::nullopt,
         "us-east-1"},
    };
    // The signature depends on the time, so both signers are given this one fixed value.
    const std::time_t now = 1'700'000'000;
    nlohmann::json requests = nlohmann::json::array();
    std::vector<std::string> ours;
    for (const auto& c : cases) {
        Credentials creds{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", c.token, "test"};
        std::string uri = uri_encode(c.path, false);
        SignableRequest req{c.method, c.host, uri, {}, c.headers, sha256_hex(c.body)};
        ours.push_back(header(sign_v4(req, creds, c.region, "s3", now), "authorization"));
        nlohmann::json hs = nlohmann::json::object();
        for (const auto& [k, v] : c.headers) hs[k] = v;
        hs["Host"] = c.host;
        nlohmann::json r = {
            {"method", c.method},         {"url", "http://" + c.host + uri},   {"body", c.body},     {"headers", hs},
            {"key", creds.access_key_id}, {"secret", creds.secret_access_key}, {"region", c.region}, {"time", now}};
        if (c.token) r["token"] = *c.token;
        requests.push_back(r);
    }
    qm::testing::TempDir dir("sigv4");
    // The temporary stream closes at the end of the statement, so the script reads a complete
    // file.
    std::ofstream(dir / "in.json") << requests.dump();
    std::string cmd = "python3 " QM_SOURCE_DIR "/common/s3/tests/botocore_sign.py < " + (dir / "in.json").string();
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ASSERT_EQ(::pclose(p), 0) << out;
    std::vector<std::string> theirs;
    // Splits the output into lines: "a\nb\n" gives "a" and "b", with no empty entry after the last
    // newline. If that newline is missing, `find` gives `npos` and `substr` takes the rest.
    for (std::size_t pos = 0; pos < out.size();) {
        auto nl = out.find('\n', pos);
        theirs.push_back(out.substr(pos, nl - pos));
        pos = nl == std::string::npos ? out.size() : nl + 1;
    }
    // Must stop the test on a mismatch, because the loop below indexes both lists by the size of
    // `ours`.
    ASSERT_EQ(theirs.size(), ours.size()) << out;
    for (std::size_t i = 0; i < ours.size(); ++i)
        EXPECT_EQ(ours[i], theirs[i]) << cases[i].method << " " << cases[i].path;
}
