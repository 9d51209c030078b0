// The runtime node probe with one member in this process (a single voter needs no Raft intake):
// the proposal loop, the marker protocol, the hold, and the refusals before any file or
// transport exists.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "common/testing/files.hpp"
#include "common/testing/scoped.hpp"
#include "duckdb.hpp"
#include "extensions/murre/probes/runtime/node/node_probe_bodies.hpp"
#include "extensions/murre/probes/tests/node_probe_suite.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using qm::testing::read_file;

// Each test gets its own in-memory database and temporary directory, while the certificates come
// from the base suite. Both helpers go through SQL, so the tests see the argument checks and the
// error texts just as a caller of the function would.
class RuntimeNodeProbe : public NodeProbeSuite {
   protected:
    // The answer, or the error.
    std::string Probe(const std::string& node, const std::string& raft_id, const std::string& peers,
                      const std::string& entries, const std::string& timeout, const std::string& markers) {
        duckdb::Connection con(db);
        con.Query("SET murre_enable_test_probes=true");
        const auto d = certs_->path().string();
        // `raft_id`, `entries` and `timeout` are spliced in as bare SQL literals and the rest
        // between quotes without escaping, so no argument may hold a single quote.
        auto r = con.Query("SELECT murre_raft_multiraft_http_runtime_node_probe('" + node + "', " + raft_id +
                           ", 'murre:127.0.0.1:1', '" + peers + "', 'probe-g', '" + d + "/n0.pem', '" + d +
                           "/n0.key', '" + d + "/ca.pem', '" + (dir / ("log" + std::to_string(++runs))).string() +
                           "', " + entries + ", " + timeout + ", '" + markers + "')");
        // Answers and errors share one return string; an error is recognised by its "Invalid Input
        // Error: " prefix.
        return r->HasError() ? r->GetError() : r->GetValue(0, 0).ToString();
    }

    // Raft id, peer list, group prefix and time-out are fixed here; only what the many-group tests
    // vary is a parameter.
    std::string Many(const std::string& groups, const std::string& entries, const std::string& node = "n0",
                     const std::string& markers = "") {
        duckdb::Connection con(db);
        con.Query("SET murre_enable_test_probes=true");
        const auto d = certs_->path().string();
        auto r = con.Query("SELECT murre_raft_multiraft_http_runtime_many_node_probe('" + node +
                           "', 1, 'murre:127.0.0.1:1', 'n0=1=murre:127.0.0.1:1', 'p', " + groups + ", '" + d +
                           "/n0.pem', '" + d + "/n0.key', '" + d + "/ca.pem', '" +
                           (dir / ("many" + std::to_string(++runs))).string() + "', " + entries + ", 30000, '" +
                           markers + "')");
        return r->HasError() ? r->GetError() : r->GetValue(0, 0).ToString();
    }

    // Declared before `db`, so it is destroyed after it: the database is gone before the directory
    // goes.
    qm::testing::TempDir dir{"murre-runtime-node"};
    duckdb::DuckDB db{nullptr};
    // Gives each run its own log directory, so no run picks up the Raft log of an earlier one. It
    // is a plain int, so two calls in one test must not overlap.
    int runs = 0;
};

// The node is its own only peer and a voter, so its own vote is enough to make it leader.
constexpr const char* kSelf = "n0=1=murre:127.0.0.1:1";

TEST_F(RuntimeNodeProbe, LeadsProposesAndAppliesWithoutMarkers) {
    // The checksum of probe-g's entries 1 to 50, computed apart from this code.
    EXPECT_EQ(Probe("n0", "1", kSelf, "50", "30000", ""),
              "ok,node=n0,raft_id=1,leader=true,proposed=true,applied=50,checksum=12898443545755849585");
}

TEST_F(RuntimeNodeProbe, MarkersAndAHeldProposal) {
    const auto m = dir / "m";
    fs::create_directories(m);
    // The switch has to exist before the probe starts, or the leader could pass the hold without
    // seeing it. The temporary stream closes at the end of the statement, so the file is complete
    // by then.
    std::ofstream(m / "hold_proposal") << "x";
    // The call blocks until the release, hence the second thread. If the assertion below fails,
    // the destructor of `run` still waits for the probe to end, so the fixture outlives it.
    auto run = std::async(std::launch::async, [&] { return Probe("n0", "1", kSelf, "5", "30000", m.string()); });
    // The leader holds once it has written "leader"; the release lets it go on at once.
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!fs::exists(m / "leader") && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(fs::exists(m / "leader"));
    // Gives a probe that ignores the hold time to finish, so that the missing "n0.done" proves
    // something.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(fs::exists(m / "n0.done"));
    const auto released = std::chrono::steady_clock::now();
    std::ofstream(m / "release_proposal") << "x";
    const auto text = run.get();
    // The bound is far below the probe's own 30 s time-out, so a run that missed the release and
    // merely timed out would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - released, 4s);
    EXPECT_EQ(text.rfind("ok,node=n0,raft_id=1,leader=true,proposed=true,applied=5,checksum=", 0), 0u) << text;
    EXPECT_EQ(read_file(m / "n0.ready"), "ready\n");
    EXPECT_EQ(read_file(m / "leader"), "n0\n");
    EXPECT_EQ(read_file(m / "n0.done"), "done\n");

    // The directory is never created, so the first marker write fails and ends the probe with an
    // error instead of running on without markers.
    EXPECT_EQ(Probe("n0", "1", kSelf, "5", "30000", (dir / "missing").string()),
              "Invalid Input Error: Multi-Raft HTTP runtime probe could not write barrier marker for n0");
}

TEST_F(RuntimeNodeProbe, ATimeOutBelowTheWarmUpNeverProposes) {
    // After 999 ms the node does not yet lead, so none of the 10 entries is proposed and
    // `proposal_error` stays empty.
    EXPECT_EQ(Probe("n0", "1", kSelf, "10", "999", ""),
              "Invalid Input Error: Multi-Raft HTTP runtime probe applied 0 entries on n0, expected 10; leader=false "
              "proposed=false proposal_error=");
}

TEST_F(RuntimeNodeProbe, RefusalsBeforeAnyFileOrTransport) {
    const auto m = dir / "refusals";
    fs::create_directories(m);
    const std::string invalid =
        "Invalid Input Error: murre_raft_multiraft_http_runtime_node_probe received invalid arguments";
    struct Case {
        std::string node, raft_id, entries, timeout;
    };
    // Each row spoils one argument of the valid set n0, 1, 1, 1000. 65 characters is one more than
    // a node id may have, 2147483648 is one past the largest signed 32-bit value, and 3600001 is
    // one millisecond over an hour.
    const std::vector<Case> cases = {
        {"", "1", "1", "1000"},    {".", "1", "1", "1000"},
        {"..", "1", "1", "1000"},  {"../x", "1", "1", "1000"},
        {"a/b", "1", "1", "1000"}, {std::string(65, 'n'), "1", "1", "1000"},
        {"n0", "0", "1", "1000"},  {"n0", "2147483648", "1", "1000"},
        {"n0", "1", "0", "1000"},  {"n0", "1", "1000001", "1000"},
        {"n0", "1", "1", "0"},     {"n0", "1", "1", "3600001"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Probe(c.node, c.raft_id, kSelf, c.entries, c.timeout, m.string()), invalid) << c.node;
    }
    EXPECT_TRUE(fs::is_empty(m));
    // Had "../x" been used as a file name prefix, its ready marker would have landed here, one
    // level above the marker directory.
    EXPECT_FALSE(fs::exists(dir / "x.ready"));
    // An empty list and a bad id inside the list pass the argument check and are refused by the
    // peer-list parser, hence the different messages.
    EXPECT_EQ(Probe("n0", "1", "", "1", "1000", m.string()),
              "Invalid Input Error: Multi-Raft HTTP runtime probe requires at least one peer");
    EXPECT_EQ(Probe("n0", "1", "n0=-1=murre:127.0.0.1:1", "1", "1000", m.string()),
              "Invalid Input Error: Multi-Raft HTTP runtime probe peer must be node_id=raft_id=uri: "
              "n0=-1=murre:127.0.0.1:1");
}

TEST_F(RuntimeNodeProbe, ManyGroupsListedInNameOrder) {
    const auto m = dir / "many-markers";
    fs::create_directories(m);
    const auto text = Many("12", "3", "n0", m.string());
    // Groups sort as text, not by number, so p-g10 and p-g11 stand between p-g1 and p-g2.
    const std::string applied = "p-g0:3|p-g1:3|p-g10:3|p-g11:3|p-g2:3|p-g3:3|p-g4:3|p-g5:3|p-g6:3|p-g7:3|p-g8:3|p-g9:3";
    EXPECT_EQ(text.rfind("ok,node=n0,raft_id=1,groups=12,proposed_groups=12,leaders=p-g0:n0|p-g1:n0|p-g10:n0|", 0), 0u)
        << text;
    EXPECT_NE(text.find(",applied=" + applied + ",checksums=p-g0:"), std::string::npos) << text;
    // With many groups the leader marker is written per group, with the group's name as suffix,
    // while the done marker stays one per node.
    EXPECT_EQ(read_file(m / "leader.p-g10"), "n0\n");
    EXPECT_TRUE(fs::exists(m / "n0.done"));

    const std::string invalid =
        "Invalid Input Error: murre_raft_multiraft_http_runtime_many_node_probe received invalid arguments";
    EXPECT_EQ(Many("0", "1"), invalid);
    EXPECT_EQ(Many("257", "1"), invalid);
    // The product is 1000192; 3906 entries would give 999936. The group count 256 is not itself at
    // fault, as the product is what is refused.
    EXPECT_EQ(Many("256", "3907"), invalid);  // 256 × 3907 entries is more than one call may propose
    EXPECT_EQ(Many("2", "1", "../x"), invalid);
}

}  // namespace
