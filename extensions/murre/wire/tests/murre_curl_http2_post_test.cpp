#include <gtest/gtest.h>

#include "extensions/murre/wire/murre_curl_http2_post.hpp"

using namespace duckdb;

namespace {

MurreCurlHttp2PostConfig FilledConfig() {
    MurreCurlHttp2PostConfig config;
    config.url = "https://127.0.0.1:1/murre";
    config.cert_file = "c.pem";
    config.key_file = "c.key";
    config.client_ca_file = "ca.pem";
    return config;
}

}  // namespace

TEST(MurreCurlHttp2Post, RefusesIncompleteConfigurations) {
    struct Case {
        const char* what;
        void (*change)(MurreCurlHttp2PostConfig&);
        int code;
        const char* error;
    };
    const Case cases[] = {
        {"plain http", [](MurreCurlHttp2PostConfig& c) { c.url = "http://127.0.0.1:1/murre"; }, 1,
         "Murre HTTP/2 transport requires https:// URLs"},
        {"upper-case scheme", [](MurreCurlHttp2PostConfig& c) { c.url = "HTTPS://127.0.0.1:1/murre"; }, 1,
         "Murre HTTP/2 transport requires https:// URLs"},
        {"no key", [](MurreCurlHttp2PostConfig& c) { c.key_file.clear(); }, 58,
         "Murre HTTP/2 transport requires mTLS cert_file, key_file, and client_ca_file"},
        {"no CA", [](MurreCurlHttp2PostConfig& c) { c.client_ca_file.clear(); }, 58,
         "Murre HTTP/2 transport requires mTLS cert_file, key_file, and client_ca_file"},
    };
    CURL* handle = curl_easy_init();
    for (const auto& c : cases) {
        auto config = FilledConfig();
        c.change(config);
        std::string error;
        EXPECT_EQ(MurreConfigureCurlHttp2Post(handle, config, error), c.code) << c.what;
        EXPECT_EQ(error, c.error) << c.what;
    }
    std::string error;
    EXPECT_EQ(MurreConfigureCurlHttp2Post(nullptr, FilledConfig(), error), 2);
    EXPECT_EQ(error, "curl_easy_init failed");
    curl_easy_cleanup(handle);
}

TEST(MurreCurlHttp2Post, BlobsStandInForFileNames) {
    auto config = FilledConfig();
    config.cert_file.clear();
    config.key_file.clear();
    config.client_ca_file.clear();
    config.cert_pem = "-----BEGIN CERTIFICATE-----";
    config.key_pem = "k";
    config.ca_pem = "ca";
    CURL* handle = curl_easy_init();
    std::string error;
    EXPECT_EQ(MurreConfigureCurlHttp2Post(handle, config, error), 0) << error;
    curl_easy_cleanup(handle);
    EXPECT_TRUE(MurreLinkedCurlSupportsHttp2());
    EXPECT_FALSE(MurreLinkedCurlVersion().empty());
}
