// Which texts are cluster reads, which skip the barrier, and the barrier's three proofs.
#include <chrono>

#include "extensions/murre/server/cluster/tests/cluster_test_support.hpp"
#include "extensions/murre/wire/murre_rejection.hpp"

namespace murre_cluster_test {
namespace {

TEST(ClusterReadPredicate, ReadsAndExemptions) {
    struct Case {
        const char* sql;
        bool read;
        bool exempt;
    };
    // EXPLAIN takes the nature of the statement it explains, so EXPLAIN DELETE is no read. Two
    // statements are no read even if both are SELECTs, and neither is text that does not parse.
    // One murre_raft_status() inside a subquery exempts the whole text.
    const Case cases[] = {
        {"/* a */ /* b */ SELECT 1;", true, true},
        {"SeLeCt 1 As OnE", true, true},
        {"select 2", true, false},
        {"SELECT * FROM murre_server_list() WHERE port > 0", true, true},
        {"select murre_raft_status()", true, true},
        {"SELECT * FROM t WHERE x IN (SELECT * FROM murre_raft_status())", true, true},
        {"select 1; select 2", false, false},
        {"EXPLAIN SELECT 1", true, false},
        {"EXPLAIN ANALYZE SELECT 42", true, false},
        {"EXPLAIN DELETE FROM t", false, false},
        {"INSERT INTO t VALUES (1)", false, false},
        {"SELEC 1", false, false},
        {"PRAGMA version", false, false},
        {"/*/ select 1", false, true},
        {"/* unclosed select 1", false, false},
    };
    // The second pass is answered from the texts already seen.
    for (int pass = 0; pass < 2; ++pass) {
        for (auto& c : cases) {
            SCOPED_TRACE(c.sql);
            EXPECT_EQ(MurreClusterNode::IsClusterReadQuery(c.sql), c.read);
            EXPECT_EQ(MurreClusterNode::IsClusterReadBarrierExemptQuery(c.sql), c.exempt);
        }
    }
    // Texts that differ in one byte keep their own answers.
    std::string tail = " FROM range(3) WHERE range > 1";
    // SELECT and DELETE have the same length and the tail is shared, so an answer looked up by
    // length or ending alone would be wrong for one of them.
    EXPECT_TRUE(MurreClusterNode::IsClusterReadQuery("SELECT *" + tail));
    EXPECT_FALSE(MurreClusterNode::IsClusterReadQuery("DELETE *" + tail));
    EXPECT_FALSE(MurreClusterNode::IsClusterReadQuery("SELECT *" + tail + "; DELETE FROM t"));
    // Asked again after the similar texts, to show that their answers did not replace this one.
    EXPECT_TRUE(MurreClusterNode::IsClusterReadQuery("SELECT *" + tail));
}

// A text the parser gives up on is answered as no cluster read, so callers need no handler around
// the predicate.
TEST(ClusterReadPredicate, DeepAndLargeTextsAreAnsweredNotThrown) {
    // Past the parser's expression depth of 1000: no cluster read, and no error escapes.
    std::string deep = "SELECT 1";
    for (int i = 0; i < 2500; ++i) deep += " + 1";
    EXPECT_FALSE(MurreClusterNode::IsClusterReadQuery(deep));
    std::string nested = "SELECT " + std::string(5000, '(') + "1" + std::string(5000, ')');
    // Only the absence of an exception is required here; which answer comes back is left open.
    EXPECT_NO_THROW(MurreClusterNode::IsClusterReadQuery(nested));
    std::string wide = "SELECT 0 AS c0";
    // More than 10000 characters but flat, which shows that it is depth and not length that turns
    // a SELECT into no read.
    for (int i = 1; wide.size() < 10000; ++i) wide += ", " + std::to_string(i) + " AS c" + std::to_string(i);
    EXPECT_TRUE(MurreClusterNode::IsClusterReadQuery(wide));
}

// Leading blanks are skipped, but a sign, a trailing character or a text without digits fails. The
// largest 64-bit value passes, and one more is refused instead of wrapping to 0.
TEST(ClusterReadIndex, DigitsOnlyWithin64Bits) {
    struct Case {
        const char* text;
        bool ok;
        uint64_t value;
    };
    const Case cases[] = {{"12", true, 12},
                          {"  7", true, 7},
                          {"12x", false, 0},
                          {"", false, 0},
                          {"-1", false, 0},
                          {"+1", false, 0},
                          {"18446744073709551615", true, UINT64_MAX},
                          {"18446744073709551616", false, 0},
                          {"   ", false, 0}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.text);
        uint64_t value = 0;
        EXPECT_EQ(MurreParseReadIndex(c.text, value), c.ok);
        // On failure the output value is not part of the contract.
        if (c.ok) {
            EXPECT_EQ(value, c.value);
        }
    }
}

// n0 follows; n1 (Raft id 2) leads.
constexpr const char* kFollower = "group msg\nmember msg n0 1\nmember msg n1 2\nleader msg 2\napplied msg 12\n";

// A follower can prove a read by its own lease, or by asking the leader for a read index and
// waiting until it has applied that far. Each row scripts one answer, and the last logged call
// shows at which step the barrier stopped.
TEST_F(ClusterNodeTest, BarrierProofs) {
    const std::string refused = "Murre cluster replicated read refused: ";
    struct Case {
        std::string answers;
        std::string expected;
        const char* last_call;
    };
    // The script has applied index 12, so "ok,12" is served and "ok,13" is not. An empty
    // TryServeFollowerRead answer serves the read at once, and a text there refuses it without
    // asking the leader. A malformed index ends before WaitForAppliedIndex, so no wait starts on a
    // half-parsed number.
    const Case cases[] = {
        {"answer TryServeFollowerRead\n", "", "TryServeFollowerRead msg"},
        {"answer TryServeFollowerRead lease_expired\n", refused + "lease_expired", "TryServeFollowerRead msg"},
        {"answer ForwardReadIndex ok,12\n", "", "WaitForAppliedIndex 12 msg"},
        {"answer ForwardReadIndex ok,13\n", refused + "local apply did not reach leader read-index",
         "WaitForAppliedIndex 13 msg"},
        {"answer ForwardReadIndex ok,12x\n", refused + "malformed leader read-index", "ForwardReadIndex msg"},
        {"answer ForwardReadIndex ok,\n", refused + "malformed leader read-index", "ForwardReadIndex msg"},
        {"answer ForwardReadIndex ok,-1\n", refused + "malformed leader read-index", "ForwardReadIndex msg"},
        {"answer ForwardReadIndex ok,18446744073709551616\n", refused + "malformed leader read-index",
         "ForwardReadIndex msg"},
        {"answer ForwardReadIndex boom\n", refused + "read-index via leader failed: boom", "ForwardReadIndex msg"},
        {"answer ApplyQuarantineRefusal quarantined\n", refused + "quarantined", "ApplyQuarantineRefusal msg"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.answers);
        Make(std::string(kFollower) + c.answers);
        MurreClusterReadLeaseToken token;
        // A leftover value shows that the barrier clears the token on every path, refusals
        // included; a caller cannot carry an old term over.
        token.term = 99;
        EXPECT_EQ(node->ClusterReadBarrierRefusalReason("msg", true, &token, nullptr), c.expected);
        EXPECT_EQ(token.term, 0u);
        EXPECT_EQ(service->CallLog().back(), c.last_call);
        TearDown();
        SetUp();
    }
}

// Raft id 1 is n0 itself, so the leader's own barrier gives the proof and sets response_fence on
// the token.
TEST_F(ClusterNodeTest, TheLeaderUsesItsBarrierAndMarksTheToken) {
    Make("group msg\nmember msg n0 1\nleader msg 1\n");
    MurreClusterReadLeaseToken token;
    EXPECT_EQ(node->ClusterReadBarrierRefusalReason("msg", false, &token, nullptr), "");
    EXPECT_TRUE(token.response_fence);
    EXPECT_EQ(node->ClusterReadBarrierRefusalReason("", false, &token, nullptr),
              "Murre cluster replicated read refused: target_group_required");
}

// A rejection marked retry_later is asked again until the time is up, and then handed to the
// caller in its formatted form instead of being waited on for ever.
TEST_F(ClusterNodeTest, NotLeaderIsRetriedForFourSecondsThenAnswered) {
    // A structured retry_later rejection, as a leader in an election answers it.
    auto rejection = [] {
        std::vector<MurreRejectionDetail> details = {{"reason", "not_leader"}};
        return MurreFormatRejection(0, details);
    }();
    auto parsed = MurreExtractRejection(rejection);
    // Without this flag the barrier would have no reason to retry, and the timings below would
    // test nothing.
    ASSERT_TRUE(parsed.retry_later);
    Make(std::string(kFollower) + "answer ForwardReadIndex " + rejection + "\n");
    auto start = std::chrono::steady_clock::now();
    auto answer = node->ClusterReadBarrierRefusalReason("msg", false, nullptr, nullptr);
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(answer, MurreFormatRejectionMessage(parsed));
    // The lower bound leaves 100 ms below four seconds, and the upper one leaves room for a slow
    // machine.
    EXPECT_GE(elapsed, std::chrono::milliseconds(3900));
    EXPECT_LT(elapsed, std::chrono::milliseconds(6000));
    size_t attempts = 0;
    for (auto& line : service->CallLog()) attempts += line == "ForwardReadIndex msg";
    // More than 40 attempts in about 4000 ms means an average gap below 100 ms, so the barrier
    // asks often and does not sleep once for the whole time.
    EXPECT_GT(attempts, 40u);
}

// The script has no leader line. Both the barrier and the wait for a safe read refuse with
// not_leader.
TEST_F(ClusterNodeTest, WithoutAKnownLeaderAFollowerIsRefusedByTheBarrier) {
    Make("group msg\nmember msg n0 1\nmember msg n1 2\n");
    EXPECT_EQ(node->ClusterReadBarrierRefusalReason("msg", true, nullptr, nullptr),
              "Murre cluster replicated read refused: not_leader");
    EXPECT_EQ(node->WaitForClusterReadSafe(60), "Murre cluster replicated read refused: not_leader");
    // A lease on the base catalog is still granted without a leader, and "__base__" resolves to
    // the group msg.
    EXPECT_EQ(node->AcquirePhysicalCatalogReadLease("__base__")->GroupId(), "msg");
}

}  // namespace
}  // namespace murre_cluster_test
