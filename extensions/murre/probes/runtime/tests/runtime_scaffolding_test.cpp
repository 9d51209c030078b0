// The runtime probes' shared pieces: the peer-list grammar, marker files, proposal identity,
// names, the text form of a map, the row-count read and the default cluster peer.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "common/testing/scoped.hpp"
#include "duckdb/common/exception.hpp"
#include "extensions/murre/probes/runtime/runtime_scaffolding.hpp"
#include "extensions/murre/tests/error_of.hpp"
#include "extensions/murre/wire/murre_cluster_peers.hpp"

namespace {

using namespace duckdb;
using murre_testing::ErrorOf;

// Binary mode keeps line ends as written, which the marker checks depend on. A file that cannot be
// opened reads as an empty string, so a missing marker shows up as a mismatch, not as an
// exception.
std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string Describe(const std::vector<MurreMultiRaftPeer>& peers) {
    std::string text;
    for (const auto& p : peers) {
        text += p.node_id + "/" + std::to_string(p.raft_id) + "/" + p.uri + "/" + (p.learner ? "L" : "V") +
                std::to_string(p.priority) + ";";
    }
    return text;
}

TEST(RuntimeScaffolding, PeerListGrammar) {
    const std::string must = "Multi-Raft HTTP runtime probe peer must be node_id=raft_id=uri: ";
    const std::string incomplete = "Multi-Raft HTTP runtime probe peer has incomplete identity: ";
    const std::string none = "Multi-Raft HTTP runtime probe requires at least one peer";
    // In each row either `peers` or `error` is set and the other is empty.
    struct Case {
        std::string text;
        std::string peers;  // Describe() of the result
        std::string error;  // what it throws instead
    };
    // The bracketed IPv6 host holds colons of its own, so entries may be split only at "," and
    // "=".
    const std::string two = "a/1/murre:127.0.0.1:9001/V1;b/2/murre:[::1]:9002/V1;";
    // Empty entries between or after commas are skipped, but a list made of nothing else is an
    // error. A missing part or a raft id that is not a plain number in range gives the "must be"
    // text; an empty node id or raft id 0 is well formed but gives "incomplete identity".
    const std::vector<Case> cases = {
        {"a=1=murre:127.0.0.1:9001,b=2=murre:[::1]:9002", two, ""},
        {"a=1=murre:127.0.0.1:9001,b=2=murre:[::1]:9002,", two, ""},
        {"a=1=murre:127.0.0.1:9001,,b=2=murre:[::1]:9002", two, ""},
        // Duplicates are kept; the group configuration refuses them later.
        {"a=1=murre:h:1,a=1=murre:h:1", "a/1/murre:h:1/V1;a/1/murre:h:1/V1;", ""},
        {"n0=2147483647=murre:h:1", "n0/2147483647/murre:h:1/V1;", ""},
        {"", "", none},
        {",,", "", none},
        {"n0=1", "", must + "n0=1"},
        {"n0=1=", "", must + "n0=1="},
        {"n0", "", must + "n0"},
        {"=1=murre:h:1", "", incomplete + "=1=murre:h:1"},
        {"n0=0=murre:h:1", "", incomplete + "n0=0=murre:h:1"},
        // A lax number parser would take these as 2^64-1, 2 and a 64-bit id.
        {"n0=-1=murre:127.0.0.1:1", "", must + "n0=-1=murre:127.0.0.1:1"},
        {"n0=2x=murre:h:1", "", must + "n0=2x=murre:h:1"},
        {"n0=4294967297=murre:h:1", "", must + "n0=4294967297=murre:h:1"},
        {"n0=2147483648=murre:h:1", "", must + "n0=2147483648=murre:h:1"},
        {"n0= 1=murre:h:1", "", must + "n0= 1=murre:h:1"},
        {"n0==murre:h:1", "", must + "n0==murre:h:1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string got;
        // `got` stays empty when the parser throws, so both comparisons below hold for good and
        // bad rows alike.
        const auto error = ErrorOf([&] { got = Describe(MurreProbeParsePeerList(c.text)); });
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(got, c.peers);
    }
    // The URI after the second "=" may hold "=" itself; the URI parser judges it.
    EXPECT_NE(ErrorOf([] { MurreProbeParsePeerList("n0=1=murre:h=x:1"); }), "");
    // The text splits into n0, 1 and murre:h=x:1, so the grammar is met and the refusal has to
    // carry another message.
    EXPECT_EQ(ErrorOf([] { MurreProbeParsePeerList("n0=1=murre:h=x:1"); }).find(must), std::string::npos);
}

TEST(RuntimeScaffolding, NodeAndRaftIds) {
    // "..." is allowed while "." and ".." are not: only the two names with a meaning in paths are
    // barred, not dots as such. 64 characters is the longest id accepted.
    for (const std::string& ok : std::vector<std::string>{"n0", "a.b_c-D9", std::string(64, 'x'), "..."}) {
        EXPECT_TRUE(MurreProbeNodeIdIsValid(ok)) << ok;
    }
    // The last entry needs its explicit length. Built from the literal alone the string would end
    // at the NUL and become "a", which is valid.
    for (const std::string& bad :
         std::vector<std::string>{"", ".", "..", "../x", "a/b", "a b", std::string(65, 'x'), std::string("a\0b", 3)}) {
        EXPECT_FALSE(MurreProbeNodeIdIsValid(bad)) << bad;
    }
    EXPECT_FALSE(MurreProbeRaftIdIsValid(0));
    EXPECT_TRUE(MurreProbeRaftIdIsValid(1));
    EXPECT_TRUE(MurreProbeRaftIdIsValid(2147483647));
    // Ids run from 1 to 2^31-1. This value still fits an unsigned 32-bit integer, so a check for
    // that width would let it through.
    EXPECT_FALSE(MurreProbeRaftIdIsValid(2147483648ULL));
}

TEST(RuntimeScaffolding, RequestIdentityNamesAndJoin) {
    MurreMultiRaftProposalInput p;
    // Set beforehand to show that the call clears it; an input reused for the next entry must not
    // keep the identity of an earlier payload.
    p.payload_identity = "stale";
    MurreProbeMakeRequestIdentity(p, "g", 7);
    EXPECT_EQ(p.request_id, "multi-raft-http-runtime-g-000007");
    EXPECT_EQ(p.payload, "payload-000007");
    EXPECT_EQ(p.payload_identity, "");
    EXPECT_EQ(p.tenant_id + "," + p.catalog_id + "," + p.table_id + "," + p.shard_id + "," + p.payload_type,
              "probe-tenant,probe-catalog,probe-table,probe-shard,probe");
    EXPECT_EQ(p.raft_group_id, "g");
    EXPECT_EQ(p.shard_epoch, 1u);
    EXPECT_TRUE(p.carries_data);
    EXPECT_FALSE(p.auto_batchable || p.coalescible || p.prepared);
    // Six digits is a minimum width, not a limit: 7 is padded to 000007, while 4000001 keeps all
    // seven digits, so large sequence numbers stay distinct.
    MurreProbeMakeRequestIdentity(p, "g", 4000001);
    EXPECT_EQ(p.request_id, "multi-raft-http-runtime-g-4000001");

    EXPECT_EQ(MurreProbeGroupName("p", 12), "p-g12");
    // Table and group share the index: entry 1 pairs orders_1 with p-g1, in bucket 0.
    const auto owners = MurreProbeOrdersTableNames("p", 2);
    ASSERT_EQ(owners.size(), 2u);
    EXPECT_EQ(owners[1].shard_id + "/" + owners[1].raft_group_id + "/" + std::to_string(owners[1].bucket_id),
              "orders_1/p-g1/0");

    // The output is ordered by key whatever the input order. Keys compare as text, which puts
    // p-g10 before p-g2.
    EXPECT_EQ(MurreProbeJoinPipe({{"b", "2"}, {"a", "1"}}), "a:1|b:2");
    EXPECT_EQ(MurreProbeJoinPipe({{"p-g2", "1"}, {"p-g10", "3"}}), "p-g10:3|p-g2:1");
    EXPECT_EQ(MurreProbeJoinPipe({}), "");
}

TEST(RuntimeScaffolding, Markers) {
    qm::testing::TempDir dir("murre-markers");
    const auto d = dir.path().string();
    // A marker ends in one newline: "ready\n" is kept as it is, "done" gains one and an empty text
    // becomes a lone newline.
    MurreProbeWriteMarker(d, "n0.ready", "ready\n");
    MurreProbeWriteMarker(d, "n1.ready", "done");
    MurreProbeWriteMarker(d, "n2.x", "");
    EXPECT_EQ(Read(d + "/n0.ready"), "ready\n");
    EXPECT_EQ(Read(d + "/n1.ready"), "done\n");
    EXPECT_EQ(Read(d + "/n2.x"), "\n");
    MurreProbeWriteMarker(d, "n0.ready", "r");  // truncates
    EXPECT_EQ(Read(d + "/n0.ready"), "r\n");
    // An empty directory name means that markers are off and is no error, unlike a named directory
    // that does not exist.
    EXPECT_EQ(ErrorOf([] { MurreProbeWriteMarker("", "n0.ready", "ready"); }), "");
    EXPECT_EQ(ErrorOf([&] { MurreProbeWriteMarker(d + "/missing", "n0.ready", "ready"); }),
              "Multi-Raft HTTP runtime probe could not write marker n0.ready");

    const auto peers = MurreProbeParsePeerList("n0=1=murre:h:1,n1=2=murre:h:2,n2=3=murre:h:3");
    EXPECT_EQ(MurreProbeMarkerPath(d, "n0", "ready"), d + "/n0.ready");
    // n0.ready and n1.ready exist, but n2 has only n2.x, so one peer is missing. Writing n2.ready
    // completes the set. The contents play no part: n1.ready holds "done" and still counts.
    EXPECT_FALSE(MurreProbeAllMarkersPresent(d, peers, "ready"));
    MurreProbeWriteMarker(d, "n2.ready", "ready");
    EXPECT_TRUE(MurreProbeAllMarkersPresent(d, peers, "ready"));
    EXPECT_FALSE(MurreProbeAllMarkersPresent(d, peers, "done"));
    // With no directory or no peers there is nothing to wait for, so the answer is true and a
    // caller waiting on it is not held up.
    EXPECT_TRUE(MurreProbeAllMarkersPresent("", peers, "done"));
    EXPECT_TRUE(MurreProbeAllMarkersPresent(d, {}, "done"));
}

// Answers each query from a script: rows, or an exception to throw.
class ScriptedStore final : public MurrePhysicalApplyTarget {
   public:
    MurrePhysicalRows rows;
    // Takes precedence over `rows` when it is not empty.
    std::string throw_text;

    void OpenShard(const std::string&, const std::string&) override {}
    void CloseShard(const std::string&) override {}
    void Apply(const std::string&, const std::string&) override {}
    void ApplyTransaction(const std::string&, const std::vector<std::string>&) override {}
    // Shard and SQL text are ignored, so the cases test how an answer is read, not which query is
    // sent.
    MurrePhysicalRows QueryRows(const std::string&, const std::string&) override {
        if (!throw_text.empty()) throw IOException(throw_text);
        return rows;
    }
    void Checkpoint(const std::string&) override {}
    MurrePhysicalApplyMetrics Metrics(const std::string&) const override { return {}; }
    std::vector<std::string> OpenShards() const override { return {}; }
    uint64_t NodeFdEstimate() const override { return 0; }
    // Only QueryRows is scripted. Code that opened a transaction on this store would get a null
    // pointer.
    std::unique_ptr<MurrePhysicalApplyTransaction> BeginTransaction(const std::string&) override { return nullptr; }
    bool KeepsShardFiles() const override { return false; }
};

TEST(RuntimeScaffolding, RowCountReadAndTransientErrors) {
    const std::string cannot = "Multi-Raft SQL txn probe could not read row count for orders_0";
    struct Case {
        MurrePhysicalRows rows;
        std::string throw_text;
        // "1,0" is a successful read of zero rows, while "0,0" means that the count could not be
        // read yet; callers need to tell the two apart.
        std::string answer;  // "read,count", or the error
    };
    // A count is taken from a single row whose first column is a number that is not negative; a
    // further column is ignored. A shard that is not open or a missing table counts as not ready,
    // not as a failure. Other exceptions pass through: "store isnot open" shows that the words
    // "not open" alone are not enough.
    const std::vector<Case> cases = {
        {{{"3"}}, "", "1,3"},
        {{{"0", "x"}}, "", "1,0"},
        {{{"1"}, {"2"}}, "", cannot},
        {{{}}, "", cannot},
        {{}, "", cannot},
        {{{"-1"}}, "", cannot},
        {{}, "shard orders_0 is not open", "0,0"},
        {{}, "Catalog Error: Table with name orders does not exist!", "0,0"},
        {{}, "disk on fire", "disk on fire"},
        {{}, "store isnot open", "store isnot open"},
    };
    for (const auto& c : cases) {
        ScriptedStore store;
        store.rows = c.rows;
        store.throw_text = c.throw_text;
        std::string answer;
        const auto error = ErrorOf([&] {
            const auto [read, count] = MurreProbeReadOrdersRowCount(store, "orders_0");
            answer = std::to_string(read) + "," + std::to_string(count);
        });
        // `answer` stays empty if the read threw, so the error text takes its place in the
        // comparison.
        EXPECT_EQ(error.empty() ? answer : error, c.answer) << c.throw_text;
    }
}

TEST(RuntimeScaffolding, DefaultClusterPeer) {
    MurreClusterPeer peer;
    EXPECT_EQ(peer.node_id, "");
    EXPECT_EQ(peer.role, "");
    // 0 is outside the range that MurreProbeRaftIdIsValid accepts, so a default peer cannot pass
    // for a configured one.
    EXPECT_EQ(peer.raft_id, 0u);
    EXPECT_EQ(peer.uri.host, "localhost");
    EXPECT_EQ(peer.uri.port, 9494);
    EXPECT_TRUE(peer.uri.ssl);
    // The text form does not mention `ssl`, which is on by default.
    EXPECT_EQ(peer.uri.CanonicalUri(), "murre:localhost:9494");
}

}  // namespace
