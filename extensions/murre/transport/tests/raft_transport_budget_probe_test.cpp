// The byte-budget probe: its argument ranges, its JSON against raft-peer, its refusals, and the
// resident-memory tail statistic.
#include <gtest/gtest.h>

#include <cstdlib>

#include "duckdb.hpp"
#include "duckdb/common/error_data.hpp"
#include "extensions/murre/transport/raft_byte_budget_probe.hpp"
#include "extensions/murre/transport/raft_http_client.hpp"
#include "extensions/murre/transport/tests/raft_transport_test_support.hpp"

using namespace duckdb;
using namespace duckdb::raft_test;
namespace budget_test {}
using namespace budget_test;

namespace budget_test {

// Runs one statement and gives its first cell as text. A failed statement gives its error message
// instead, with the type in front ("Invalid Input Error: ..."), so a test can compare success and
// refusal with the same string check.
std::string Scalar(Connection& con, const std::string& sql) {
    auto result = con.Query(sql);
    if (result->HasError()) {
        return ErrorData(result->GetErrorObject()).Message();
    }
    return result->GetValue(0, 0).ToString();
}

// The texts are pasted between single quotes without escaping, so no argument may hold a quote
// itself. The casts give the four numbers the type UBIGINT whatever their size; a bare 1 would be
// read as an INTEGER literal. The client side is n1, whatever node is named as the peer.
std::string ProbeSql(const std::string& uri, const std::string& node, uint64_t bytes, uint64_t attempts,
                     uint64_t timeout_ms, uint64_t cycles) {
    return "SELECT murre_raft_transport_byte_budget_probe('" + uri + "','" + node + "','" + Cert("n1") + "','" +
           Key("n1") + "','" + Ca() + "'," + std::to_string(bytes) + "::UBIGINT," + std::to_string(attempts) +
           "::UBIGINT," + std::to_string(timeout_ms) + "::UBIGINT," + std::to_string(cycles) + "::UBIGINT)";
}

// The number after "key": in the JSON line.
std::string Field(const std::string& json, const std::string& key) {
    const std::string marker = "\"" + key + "\":";
    const size_t at = json.find(marker);
    if (at == std::string::npos) {
        // This word is no number and equals none of the expected values, so a lost key fails an
        // equality check, and std::stoull throws on it.
        return "missing";
    }
    // The value runs up to the next comma or closing brace: in {"a":5,"b":true} the key b gives
    // true. That fits numbers and booleans; a quoted text would keep its quotes and be cut at a
    // comma inside it.
    const size_t from = at + marker.size();
    return json.substr(from, json.find_first_of(",}", from) - from);
}

// Signed, like the samples and the summary it is compared with.
constexpr int64_t kTestMiB = 1048576;

TEST(RaftByteBudgetProbe, TheRssTailIsAPlateauOrGrowth) {
    struct Case {
        std::vector<int64_t> samples;
        int64_t range;
        int64_t growth;
    };
    // The expected range is the spread of the later half of the samples. In 120, 121, 120, 112,
    // 120, 112 the whole list spans 9 MiB, but the last three span 120 - 112 = 8. In the row of
    // twelve the early 140 and 122 drop out in the same way, and 130 to 140 leaves 10. No sample
    // or a single one gives zero for both numbers.
    std::vector<Case> cases = {
        {{}, 0, 0},
        {{120 * kTestMiB}, 0, 0},
        {{112 * kTestMiB, 120 * kTestMiB, 112 * kTestMiB}, 8 * kTestMiB, 0},
        {{120 * kTestMiB, 121 * kTestMiB, 120 * kTestMiB, 112 * kTestMiB, 120 * kTestMiB, 112 * kTestMiB},
         8 * kTestMiB,
         0},
        {{120 * kTestMiB, 121 * kTestMiB, 120 * kTestMiB, 120 * kTestMiB, 112 * kTestMiB, 120 * kTestMiB},
         8 * kTestMiB,
         0},
        {{124 * kTestMiB, 140 * kTestMiB, 122 * kTestMiB, 124 * kTestMiB, 126 * kTestMiB, 128 * kTestMiB,
          130 * kTestMiB, 132 * kTestMiB, 134 * kTestMiB, 136 * kTestMiB, 138 * kTestMiB, 140 * kTestMiB},
         10 * kTestMiB,
         2 * kTestMiB},
        {{200 * kTestMiB, 190 * kTestMiB, 180 * kTestMiB, 170 * kTestMiB}, 10 * kTestMiB, 0},  // shrinking is no growth
    };
    for (const auto& c : cases) {
        auto summary = MurreSummarizeRssTail(c.samples);
        EXPECT_EQ(summary.first, c.range) << c.samples.size();
        EXPECT_EQ(summary.second, c.growth) << c.samples.size();
    }
    // The reading differs from run to run, so only a non-zero value can be asked for.
    EXPECT_GT(MurreResidentMemoryBytes(), 0u);
}

// The client's own refusal texts: a full byte budget, a full queue of either class, and other failures.
TEST(RaftByteBudgetProbe, RefusalsAreToldApartByCodeAndText) {
    struct Case {
        int32_t curl_code;
        const char* error;
        MurreBudgetRefusal expected;
    };
    // Code and text are both needed. Under code 81 the text decides between byte_budget and
    // request_count; under another code the text does not count.
    const Case cases[] = {
        {81, "curl client bulk request byte budget is full", MurreBudgetRefusal::byte_budget},
        {81, "curl client non-control request queue is full", MurreBudgetRefusal::request_count},
        {81, "curl client request queue is full", MurreBudgetRefusal::request_count},
        {28, "byte budget", MurreBudgetRefusal::none},  // a timeout that mentions the words is no refusal
        {7, "Couldn't connect to server", MurreBudgetRefusal::none},
        {0, "", MurreBudgetRefusal::none},
    };
    for (const auto& c : cases) {
        MurreRaftHttpResponse response;
        response.curl_code = c.curl_code;
        response.error = c.error;
        EXPECT_EQ(MurreClassifyBudgetRefusal(response), c.expected) << c.curl_code << " " << c.error;
    }
    // This check gets the text alone, without a code. A full queue and a full control byte budget
    // both count as a budget refusal, while a time-out and an empty text do not.
    EXPECT_TRUE(MurreControlRefusalIsBudget("curl client request queue is full"));
    EXPECT_TRUE(MurreControlRefusalIsBudget("curl client control request byte budget is full"));
    EXPECT_FALSE(MurreControlRefusalIsBudget("Operation timed out after 1000 milliseconds"));
    EXPECT_FALSE(MurreControlRefusalIsBudget(""));
}

TEST(RaftByteBudgetProbe, ArgumentsOutsideTheirRangesAreRefusedBeforeAnyConnection) {
    // The last argument makes setenv replace an inherited value. The variable then stays set for
    // the rest of the process, so later tests see it too.
    setenv("MURRE_ENABLE_TEST_PROBES", "1", 1);
    DuckDB db(nullptr);
    Connection con(db);
    ASSERT_FALSE(con.Query("SET murre_enable_test_probes=true")->HasError());
    // An accepted row needs no listening peer: the probe reports ok even when its requests get
    // nowhere, so these rows test the argument ranges alone.
    const std::string dead = "murre:127.0.0.1:1";
    const std::string refused = "Invalid Input Error: murre_raft_transport_byte_budget_probe ";
    struct Case {
        uint64_t bytes, attempts, timeout_ms, cycles;
        std::string expected;  // empty: accepted and run
    };
    // Each row differs from the valid call 1, 2, 1, 1 in at most one argument, so a refusal can
    // only come from that one. Both ends of a range are tried together with the first value
    // beyond: 16777216 is 16 * 1048576 and is accepted, 16777217 is refused.
    std::vector<Case> cases = {
        {0, 2, 1, 1, refused + "bulk_body_bytes must be in [1, 16 MiB]"},
        {1, 2, 1, 1, ""},
        {16777216, 2, 1, 1, ""},
        {16777217, 2, 1, 1, refused + "bulk_body_bytes must be in [1, 16 MiB]"},
        {1, 1, 1, 1, refused + "bulk_attempts must be in [2, 4095]"},
        {1, 4095, 1, 1, ""},
        {1, 4096, 1, 1, refused + "bulk_attempts must be in [2, 4095]"},
        {1, 2, 0, 1, refused + "timeout_ms must be in [1, 60000]"},
        {1, 2, 60000, 1, ""},
        {1, 2, 60001, 1, refused + "timeout_ms must be in [1, 60000]"},
        {1, 2, 1, 0, refused + "cycles must be in [1, 64]"},
        {1, 2, 1, 64, ""},
        {1, 2, 1, 65, refused + "cycles must be in [1, 64]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(ProbeSql(dead, "n0", c.bytes, c.attempts, c.timeout_ms, c.cycles));
        const std::string got = Scalar(con, ProbeSql(dead, "n0", c.bytes, c.attempts, c.timeout_ms, c.cycles));
        if (c.expected.empty()) {
            // Searching backwards from position 0 can only match at the very start, so this is a
            // prefix test: 0 when the text begins so, npos otherwise.
            EXPECT_EQ(got.rfind("{\"ok\":true,", 0), 0u) << got;
            EXPECT_EQ(Field(got, "duplicateCallbacks"), "0");
        } else {
            EXPECT_EQ(got, c.expected);
        }
    }
    // Only the URI comes from a column here. The other eight arguments are literals, so it alone
    // brings about the refusal.
    EXPECT_EQ(Scalar(con,
                     "SELECT murre_raft_transport_byte_budget_probe(u,'n0','a','b','c',1::UBIGINT,2::UBIGINT,"
                     "1::UBIGINT,1::UBIGINT) FROM (VALUES ('x')) t(u)"),
              refused + "expects constant arguments");
    // A peer the transport cannot build a client for is an I/O error, never an internal one.
    EXPECT_EQ(Scalar(con, ProbeSql("not-a-uri", "n0", 1, 2, 100, 1)),
              "IO Error: murre_raft_transport_byte_budget_probe failed: production group clients unavailable");
}

// Sixteen bodies of 8 MiB make 128 MiB in a cycle, while bulk and data together may hold 56 MiB,
// which is seven such bodies. With that many sent at once some must be turned away, and control
// must still get through.
TEST(RaftByteBudgetProbe, ALivePeerFillsTheBudgetAndGetsEveryByteBack) {
    setenv("MURRE_ENABLE_TEST_PROBES", "1", 1);
    // The peer lists n1 as its other member, which is the identity whose certificate ProbeSql
    // presents.
    PeerProcess peer({QM_HARNESS, "raft-peer", CertDir(), "--node", "n0", "--cert", "n0", "--group", "g1", "--raft-id",
                      "1", "--peers", "n1=2"});
    ASSERT_NE(peer.port, 0);
    DuckDB db(nullptr);
    Connection con(db);
    ASSERT_FALSE(con.Query("SET murre_enable_test_probes=true")->HasError());
    // Both spellings of the address must give the same results, so the whole set of checks runs
    // once for each.
    for (const std::string& uri :
         {"murre:127.0.0.1:" + std::to_string(peer.port), "murre://127.0.0.1:" + std::to_string(peer.port)}) {
        SCOPED_TRACE(uri);
        const std::string json = Scalar(con, ProbeSql(uri, "n0", 8388608, 16, 2000, 4));
        // Stops here on an error text, because the conversions below would throw on "missing".
        ASSERT_EQ(json.rfind("{\"ok\":true,", 0), 0u) << json;
        EXPECT_GT(std::stoull(Field(json, "bulkByteRejections")), 0u);
        EXPECT_EQ(Field(json, "controlStatus"), "200");
        // Four cycles of 16 attempts are 64. How they split between answered and missing depends
        // on timing, but the sum does not.
        EXPECT_EQ(std::stoull(Field(json, "callbackCardinality")) + std::stoull(Field(json, "missingCallbacks")), 64u);
        EXPECT_EQ(Field(json, "duplicateCallbacks"), "0");
        EXPECT_EQ(Field(json, "productionSharedHttpClients"), "1");
        EXPECT_EQ(Field(json, "productionGenerationBudgetShared"), "true");
        // These are gauges of bytes held at the end. A value other than 0 would mean that a
        // reservation was never given back.
        for (const char* current : {"currentTotalBytes", "currentControlBytes", "currentNormalBytes",
                                    "currentBulkBytes", "queuedStopCurrentBytes", "productionCurrentBytes"}) {
            EXPECT_EQ(Field(json, current), "0") << current;
        }
        // The two equal numbers together say that each queued request was called back, and with a
        // cancellation, when its client stopped.
        EXPECT_EQ(Field(json, "queuedStopCallbacks"), "257");
        EXPECT_EQ(Field(json, "queuedStopCancelled"), "257");
        EXPECT_EQ(Field(json, "rssAvailable"), "true");
    }
}

}  // namespace budget_test
