// Forwarded proposals and cluster messages against qm-harness raft-peer, directly and through
// the fault proxy.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "duckdb.hpp"
#include "extensions/murre/cluster/cluster_seams.hpp"
#include "extensions/murre/transport/raft_forwarders.hpp"
#include "extensions/murre/transport/raft_transport_status.hpp"
#include "extensions/murre/transport/tests/raft_transport_test_support.hpp"
#include "extensions/murre/wire/murre_rejection.hpp"
#include "extensions/murre/wire/murre_write_messages.hpp"

using namespace duckdb;
using namespace duckdb::raft_test;
namespace forwarders_test {}
using namespace forwarders_test;

namespace forwarders_test {

// Builds the same small proposal on each call. The tests compare the group "g1" and request id
// "req-1" with what comes back in the result, so changing them here means changing those checks
// too.
MurreMultiRaftProposalInput Proposal() {
    MurreMultiRaftProposalInput input;
    input.command_version = 1;
    input.raft_group_id = "g1";
    input.request_id = "req-1";
    input.payload_type = "murre.replicated_entry.v1";
    input.payload = "payload";
    return input;
}

// Sends the fixed proposal straight to a peer on the loopback address, acting as node r2 with r2's
// certificate. The node argument is the identity the peer has to prove, so passing another id than
// "r1" provokes a mismatch.
MurreMultiRaftProposalResult Forward(uint16_t port, uint64_t timeout_ms = 5000, const std::string& node = "r1") {
    MurreMultiRaftPeer leader{node, "murre:127.0.0.1:" + std::to_string(port), 1, false, 0};
    return MurreForwardMultiRaftProposalToPeer(leader, "r2", Cert("r2"), Key("r2"), Ca(), Proposal(), timeout_ms);
}

// Serializes a proposal request and hands the bytes to the given forwarder. A decoded reply comes
// back as "decoded " plus its message type, a failure as a rejection text, so one string tells the
// caller which happened. Taking the forwarder by reference lets two calls share a connection.
std::string ForwardThroughCluster(MurreClusterForwarder& forwarder, uint16_t port, uint64_t timeout_ms) {
    ForwardedMultiRaftProposalRequestMessage message("r2", 1, "", "", "", 0, 0, "", "g1", "req-2", "", 0, "", "");
    MemoryStream stream(512);
    message.ToMemoryStream(stream);
    return forwarder.ForwardMessageToEndpoint(
        "murre:127.0.0.1:" + std::to_string(port), "r1", stream, timeout_ms,
        [](MurreMessage& reply) { return "decoded " + MessageTypeToString(reply.header.type); });
}

// Uses a new forwarder for the one call, so no connection from an earlier call is there to be
// reused.
std::string ForwardThroughCluster(uint16_t port, uint64_t timeout_ms) {
    MurreClusterForwarder forwarder(Cert("r2"), Key("r2"), Ca());
    return ForwardThroughCluster(forwarder, port, timeout_ms);
}

// The counter outlives each test, so callers read it before and after a forward and compare the
// difference, not the value itself.
uint64_t ForwardFailures() {
    return MurreRaftProposalForwardCounterBlock().failures.load();
}

}  // namespace forwarders_test

TEST(RaftForwarders, AProposalResultComesBackAsThePeerGaveIt) {
    for (int code = 0; code <= 7; code++) {
        // A new peer for each code starts its proposal count at zero, which is why "proposals 1"
        // below holds on each pass.
        PeerProcess peer(RaftPeerArgs({"--proposal", std::to_string(code)}));
        ASSERT_NE(peer.port, 0);
        const uint64_t failures = ForwardFailures();
        auto result = Forward(peer.port);
        EXPECT_EQ(static_cast<int>(result.code), code);
        EXPECT_EQ(result.raft_group_id, "g1");
        EXPECT_EQ(result.request_id, "req-1");
        EXPECT_EQ(result.reason, code == 0 ? "" : "scripted refusal") << code;
        // Codes 0 and 1 leave the failure counter alone and 2 to 7 raise it by one. With 5
        // failures before, code 1 still reads 5 and code 2 reads 6.
        EXPECT_EQ(ForwardFailures(), failures + (code > 1 ? 1 : 0)) << code;
        EXPECT_EQ(peer.Command("proposals"), "proposals 1");
    }
}

TEST(RaftForwarders, RefusalsBecomeRejectionTexts) {
    const struct {
        const char* mode;
        uint8_t rejection_class;  // 255: the peer's own text
        const char* detail;
        bool counted;
    } cases[] = {
        {"not_leader", 0, "", false},
        {"503", 11, "http_status=500", true},
        {"error:the leader is busy", 255, "", true},
    };
    for (const auto& c : cases) {
        PeerProcess peer(RaftPeerArgs({"--proposal", c.mode}));
        const uint64_t failures = ForwardFailures();
        auto result = Forward(peer.port);
        // The three refusals share one result code, so only the reason text tells them apart.
        EXPECT_EQ(result.code, MurreMultiRaftProposalCode::group_stopped) << c.mode;
        auto rejection = MurreExtractRejection(result.reason);
        // A text the peer wrote itself must come through unchanged, so it is compared whole
        // instead of being parsed as a rejection.
        if (c.rejection_class == 255) {
            EXPECT_EQ(result.reason, "the leader is busy");
        } else {
            ASSERT_TRUE(rejection.present) << c.mode << ": " << result.reason;
            EXPECT_EQ(rejection.rejection_class, c.rejection_class) << c.mode;
            if (*c.detail) {
                EXPECT_NE(result.reason.find(c.detail), std::string::npos) << result.reason;
            }
        }
        EXPECT_EQ(ForwardFailures(), failures + (c.counted ? 1 : 0)) << c.mode;
    }
    // An empty node id leaves nothing to check the certificate against, so the call throws instead
    // of returning a refusal.
    MurreMultiRaftPeer nameless{"", "murre:127.0.0.1:1", 1, false, 0};
    EXPECT_THROW(MurreForwardMultiRaftProposalToPeer(nameless, "r2", Cert("r2"), Key("r2"), Ca(), Proposal(), 100),
                 InvalidInputException);
    // The node id must be the one in the peer's certificate.
    PeerProcess peer(RaftPeerArgs({}));
    auto wrong = MurreExtractRejection(Forward(peer.port, 2000, "r3").reason);
    EXPECT_NE(MurreFindRejectionDetail(wrong, "reason").find("does not match expected 'r3'"), std::string::npos);
    // The identity check fails before the proposal is delivered, so the peer has counted nothing.
    EXPECT_EQ(peer.Command("proposals"), "proposals 0");
}

TEST(RaftForwarders, AClusterMessageIsSentAgainOnlyWhenItNeverLeft) {
    // This peer serves the whole test and its count runs on: 1 after the direct forward, 2 and 3
    // through the first proxy, 4 and 5 through the second. A duplicate at one stage would upset
    // the later numbers as well.
    PeerProcess peer(RaftPeerArgs({}));
    EXPECT_EQ(ForwardThroughCluster(peer.port, 5000), "decoded FORWARDED_MULTIRAFT_PROPOSAL_RESPONSE");

    // A time-out of 0 makes no attempt, and says so.
    auto none = MurreExtractRejection(ForwardThroughCluster(peer.port, 0));
    // The count of 2 further down also shows that this call delivered nothing.
    ASSERT_TRUE(none.present);
    EXPECT_EQ(MurreFindRejectionDetail(none, "reason"), "no attempt within the time-out,curl_code=28");

    // Slower than the time-out on a connection already up: the message may have arrived, so it
    // goes once.
    PeerProcess proxy(FaultProxyArgs(peer.port));
    ASSERT_NE(proxy.port, 0);
    MurreClusterForwarder forwarder(Cert("r2"), Key("r2"), Ca());
    // This first forward brings the connection up, so the delay set next falls on the message and
    // not on connecting.
    EXPECT_EQ(ForwardThroughCluster(forwarder, proxy.port, 5000), "decoded FORWARDED_MULTIRAFT_PROPOSAL_RESPONSE");
    EXPECT_EQ(peer.Command("proposals"), "proposals 2");
    // 1500 ms is longer than the 1000 ms given to the next forward, so the forward gives up while
    // the proxy still holds the message.
    EXPECT_EQ(proxy.Command("delay 1500"), "ok delay");
    auto slow = MurreExtractRejection(ForwardThroughCluster(forwarder, proxy.port, 1000));
    ASSERT_TRUE(slow.present);
    EXPECT_EQ(slow.rejection_class, 9);
    // The held message arrives once the proxy's delay is over; a second copy would show below.
    const auto arrival = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (peer.Command("proposals") == "proposals 2" && std::chrono::steady_clock::now() < arrival)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(peer.Command("proposals"), "proposals 3");

    // The answer is lost after the message arrived and the connection breaks at once: time is
    // left, but a second attempt would deliver it twice.
    PeerProcess breaking(FaultProxyArgs(peer.port));
    MurreClusterForwarder second(Cert("r2"), Key("r2"), Ca());
    EXPECT_EQ(ForwardThroughCluster(second, breaking.port, 5000), "decoded FORWARDED_MULTIRAFT_PROPOSAL_RESPONSE");
    EXPECT_EQ(peer.Command("proposals"), "proposals 4");
    EXPECT_EQ(breaking.Command("delay 2000"), "ok delay");
    // The forward below blocks this thread, so the break has to come from another one.
    std::thread breaker([&] {
        // Break the connection once the message has arrived, while its answer is held back; past
        // the forward's time-out nothing is left to break.
        const auto given_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(8000);
        while (peer.Command("proposals") != "proposals 5" && std::chrono::steady_clock::now() < given_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        breaking.Command("reset");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // Letting traffic through again gives a repeated message a way to reach the peer, where it
        // would be counted.
        breaking.Command("pass");
    });
    auto broken = MurreExtractRejection(ForwardThroughCluster(second, breaking.port, 8000));
    // Joined before the ASSERT, which returns from the test on failure; destroying a thread that
    // is still joinable would end the process.
    breaker.join();
    ASSERT_TRUE(broken.present);
    EXPECT_EQ(broken.rejection_class, 9);
    // Gives a second copy time to arrive before the count is read.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    EXPECT_EQ(peer.Command("proposals"), "proposals 5");

    // Nobody listening: nothing left, so every attempt is made, and the last failure is reported.
    Blackhole closed;
    const uint16_t port = closed.port;
    close(closed.fd);
    closed.fd = -1;
    auto refused = MurreExtractRejection(ForwardThroughCluster(port, 2000));
    ASSERT_TRUE(refused.present);
    // 7 is curl's code for a failed connect.
    EXPECT_NE(MurreFindRejectionDetail(refused, "reason").find("curl_code=7"), std::string::npos);
}

TEST(RaftForwarders, WithoutAnInstalledFactoryThereIsNoClusterService) {
    DuckDB db(nullptr);
    try {
        MurreMakeClusterRaftService(*db.instance, MurreClusterOptions());
        // Reached only when nothing was thrown, which would mean that a service was made after
        // all.
        FAIL();
    } catch (const IOException& error) {
        // The raw message leaves out the exception type prefix, so the text can be compared
        // exactly.
        EXPECT_EQ(ErrorData(error).RawMessage(), "murre_cluster_serve: this build has no cluster Raft service");
    }
}
