#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "extensions/murre/cluster/activation.hpp"
#include "extensions/murre/cluster/tests/activation_fixture.hpp"

namespace duckdb {
namespace {

using activation_test::AcceptAllApplyTarget;
using activation_test::Node;
using namespace std::chrono_literals;

std::string ReadWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The real transport, log engine, consensus adapter and snapshot executor; the durable state
// records in plain files and an apply target that takes every entry.
MurreActivationFactories RealStack(Node& node) {
    auto f = MurreDefaultActivationFactories();
    f.replicated_apply_target = [&node](const MurreReplicatedApplyTargetRequest&) {
        auto t = std::make_shared<AcceptAllApplyTarget>();
        std::lock_guard lock(node.mutex);
        node.targets["real"] = t;
        return t;
    };
    auto read = [](const std::string& suffix) {
        return [suffix](FileSystem&, const std::string& dir, const std::string& group, std::string& out) {
            out = ReadWhole(dir + "/" + group + suffix);
            return !out.empty();
        };
    };
    auto write = [](const std::string& suffix) {
        return [suffix](FileSystem&, const std::string& dir, const std::string& group, const std::string& bytes) {
            std::ofstream(dir + "/" + group + suffix, std::ios::binary | std::ios::trunc) << bytes;
        };
    };
    f.snapshots.read_config = read(".config");
    f.snapshots.persist_config = write(".config");
    f.snapshots.read_state = read(".state");
    f.snapshots.persist_state = write(".state");
    f.snapshots.read_seeded_snapshot = [](DatabaseInstance&, FileSystem&, const std::string&, const std::string&,
                                          const std::string&, bool, std::uint64_t&, std::uint64_t&,
                                          std::string&) { return false; };
    return f;
}

std::int64_t WaitForLeader(MurreMultiGroupRuntimeActivation& a, const std::string& g) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (a.LeaderIdForGroup(g) <= 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    return a.LeaderIdForGroup(g);
}

TEST(ActivationRealStack, ElectsAppliesAndLeadsAgainAfterARestart) {
    Node node;
    auto p = node.Params(1);
    p.single_group_naming = true;
    p.cert_file = node.dir + "/n1.pem";
    p.key_file = node.dir + "/n1.key";
    p.client_ca_file = node.dir + "/ca.pem";
    p.log_encryption_key = "real-stack-test-key";
    const std::string g = "c1";
    std::uint64_t applied = 0;
    {
        auto a = node.Activate(p, RealStack(node));
        ASSERT_TRUE(a);
        ASSERT_EQ(WaitForLeader(*a, g), 1);
        MurreReplicatedEntry e;
        e.group_id = g;
        e.catalog_id = "00000000-0000-4000-8000-000000000001";
        e.tenant_id = "1";
        e.session_id = "s";
        e.payload_type = 14;
        for (int i = 0; i < 5; ++i) {
            e.request_id = "r" + std::to_string(i);
            const auto r = a->SubmitReplicatedEntryToGroup(g, MurreEncodeReplicatedEntry(e), 5000);
            ASSERT_EQ(r.code, MurreMultiRaftProposalCode::accepted) << r.reason;
            applied = std::max(applied, r.applied_index);
        }
        EXPECT_GE(a->AppliedIndexForGroup(g), applied);
        EXPECT_GE(a->CommitIndexForGroup(g), applied);
        const auto read = a->TryServeLinearizableReadForGroup(g);
        EXPECT_NE(read.disposition, 2) << read.label;
    }
    // A new activation on the same log directory finds the log, leads again and replays it.
    auto again = node.Activate(p, RealStack(node));
    ASSERT_EQ(WaitForLeader(*again, g), 1);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (again->AppliedIndexForGroup(g) < applied && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_GE(again->AppliedIndexForGroup(g), applied);
    const auto status = again->StatusForGroup(g);
    ASSERT_TRUE(status);
    EXPECT_GE(status->commit_index, applied);
}

}  // namespace
}  // namespace duckdb
