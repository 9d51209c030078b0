#include <gtest/gtest.h>

#include <string>

#include "duckdb/common/error_data.hpp"
#include "extensions/murre/transport/raft_peer_url.hpp"

using namespace duckdb;

namespace {

// The refusal text, empty when the binding is accepted.
std::string refusal(const std::string& url, const std::string& node_id, const std::string& cert = "c.pem") {
    try {
        MurreBindRaftPeerTarget(url, cert, "k.pem", "ca.pem", node_id);
    } catch (const std::exception& e) {
        ErrorData error(e);
        EXPECT_EQ(error.Type(), ExceptionType::INVALID_INPUT) << url;
        return error.RawMessage();
    }
    return "";
}

}  // namespace

TEST(RaftPeerTarget, TheUrlNamesTheNodeIdAndConnectsWhereItPointed) {
    struct Case {
        const char* url;
        const char* node_id;
        const char* bound_url;
        const char* connect_to;
    };
    const Case cases[] = {
        {"https://127.0.0.1:7001", "r1", "https://r1:7001/murre", "r1:7001:127.0.0.1:7001"},
        {"https://127.0.0.1:7001/", "r1", "https://r1:7001/murre", "r1:7001:127.0.0.1:7001"},
        {"https://127.0.0.1:7001/murre", "r1", "https://r1:7001/murre", "r1:7001:127.0.0.1:7001"},
        {"https://127.0.0.1:7001/base", "r1", "https://r1:7001/base/murre", "r1:7001:127.0.0.1:7001"},
        {"https://127.0.0.1", "r1", "https://r1:443/murre", "r1:443:127.0.0.1:443"},
        {"https://[::1]:7002", "node-2.cluster", "https://node-2.cluster:7002/murre", "node-2.cluster:7002:[::1]:7002"},
        {"https://[::1]", "r2", "https://r2:443/murre", "r2:443:[::1]:443"},
        {"https://localhost:7003", "r3", "https://r3:7003/murre", "r3:7003:localhost:7003"},
        // Already the node id: nothing to rewrite.
        {"https://r1:7001", "r1", "https://r1:7001/murre", ""},
        // Only a byte-for-byte match counts.
        {"https://R1:7001", "r1", "https://r1:7001/murre", "r1:7001:R1:7001"},
    };
    for (const auto& c : cases) {
        auto target = MurreBindRaftPeerTarget(c.url, "c.pem", "k.pem", "ca.pem", c.node_id);
        EXPECT_EQ(target.url, c.bound_url) << c.url;
        EXPECT_EQ(target.connect_to, c.connect_to) << c.url;
    }
}

TEST(RaftPeerTarget, NodeIdsThatAreNoHostNamesAreRefused) {
    const std::string nul_id("r\0x", 3);
    const std::pair<std::string, std::string> cases[] = {
        {"a:1:evil:443", "a:1:evil:443"},
        {"*.nodes", "*.nodes"},
        {nul_id, "r\\0x"},
        {std::string(254, 'a'), std::string(254, 'a')},
        {"-r1", "-r1"},
        {"r1.", "r1."},
        {std::string(64, 'b') + ".x", std::string(64, 'b') + ".x"},
        {"r 1", "r 1"},
        {"r1/../x", "r1/../x"},
        {"r1@127.0.0.1", "r1@127.0.0.1"},
    };
    for (const auto& [node_id, shown] : cases) {
        EXPECT_EQ(refusal("https://127.0.0.1:7001", node_id),
                  "Raft-over-Murre peer node_id '" + shown + "' is not a valid host name")
            << shown;
    }
    // The longest names that are host names pass.
    std::string longest =
        std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(61, 'd');
    ASSERT_EQ(longest.size(), 253u);
    EXPECT_EQ(refusal("https://127.0.0.1:7001", longest), "");
    EXPECT_EQ(refusal("https://127.0.0.1:7001", "R-1.nodes"), "");
}

TEST(RaftPeerTarget, BadUrlsAndMissingSettingsAreRefused) {
    struct Case {
        const char* url;
        const char* node_id;
        const char* cert;
        const char* text;
    };
    const Case cases[] = {
        {"http://127.0.0.1:7001", "r1", "c.pem", "Raft-over-Murre HTTP/2 transport requires https:// peer URLs"},
        {"murre:127.0.0.1:7001", "r1", "c.pem", "Raft-over-Murre HTTP/2 transport requires https:// peer URLs"},
        {"https://127.0.0.1:7001", "r1", "",
         "Raft-over-Murre HTTP/2 transport requires mTLS cert_file, key_file, and client_ca_file"},
        {"https://127.0.0.1:7001", "", "c.pem",
         "Raft-over-Murre HTTP/2 transport requires expected peer node_id for server certificate identity binding"},
        {"https://127.0.0.1:0", "r1", "c.pem", "Invalid Raft-over-Murre HTTPS peer URL 'https://127.0.0.1:0/murre'"},
        {"https://127.0.0.1:99999", "r1", "c.pem",
         "Invalid Raft-over-Murre HTTPS peer URL 'https://127.0.0.1:99999/murre'"},
        {"https://127.0.0.1:x", "r1", "c.pem", "Invalid Raft-over-Murre HTTPS peer URL 'https://127.0.0.1:x/murre'"},
        {"https://127.0.0.1:", "r1", "c.pem", "Invalid Raft-over-Murre HTTPS peer URL 'https://127.0.0.1:/murre'"},
        {"https://:7001", "r1", "c.pem", "Invalid Raft-over-Murre HTTPS peer URL 'https://:7001/murre'"},
        {"https://", "r1", "c.pem", "Invalid Raft-over-Murre HTTPS peer URL 'https://'"},
        {"https:///murre", "r1", "c.pem", "Invalid Raft-over-Murre HTTPS peer URL 'https:///murre'"},
        {"https://[::1", "r1", "c.pem", "Invalid Raft-over-Murre HTTPS peer URL 'https://[::1/murre'"},
        {"https://[::1]7001", "r1", "c.pem", "Invalid Raft-over-Murre HTTPS peer URL 'https://[::1]7001/murre'"},
        {"https://evil@127.0.0.1:7001", "r1", "c.pem",
         "Invalid Raft-over-Murre HTTPS peer URL 'https://evil@127.0.0.1:7001/murre'"},
        {"https://127.0.0.1:7001@evil:443", "r1", "c.pem",
         "Invalid Raft-over-Murre HTTPS peer URL 'https://127.0.0.1:7001@evil:443/murre'"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(refusal(c.url, c.node_id, c.cert), c.text) << c.url;
    }
}
