// A catalog group created on demand over the fake-backed activation: real physical catalogs,
// scripted consensus. Rollback phases are reached by failing the node service of that step.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "duckdb/common/exception.hpp"
#include "extensions/murre/cluster/activation.hpp"
#include "extensions/murre/cluster/tests/activation_fixture.hpp"

namespace duckdb {
namespace catalog_group_creation_test {

using activation_test::ErrorOf;
using activation_test::Node;

// A governor that answers with `decision` and counts what it admitted and got back.
class CountingGovernor final : public MurreNodeAdmissionController {
   public:
    std::atomic<MurreAdmissionDecision> decision{MurreAdmissionDecision::ACCEPT};
    std::atomic<int> admitted{0}, completed{0};
    MurreAdmissionDecision AdmitOrReject(const MurreAdmitRequest&) override {
        const auto d = decision.load();
        if (d == MurreAdmissionDecision::ACCEPT || d == MurreAdmissionDecision::QUEUE) ++admitted;
        return d;
    }
    void NoteCompleted(const MurreAdmitRequest&) override { ++completed; }
};

// Takes every command and holds its group's physical catalog open while open, as the real
// replicated apply target does.
class CatalogOpeningTarget final : public MurreMultiRaftApplyTarget {
   public:
    explicit CatalogOpeningTarget(std::shared_ptr<MurrePhysicalCatalogRegistry> catalogs)
        : catalogs_(std::move(catalogs)) {}
    void Open(const MurreMultiRaftApplyTargetRef& ref) override {
        catalogs_->OpenApplyCatalog(ref);
        group_ = ref.group_id;
    }
    void Close() override {
        if (!group_.empty()) catalogs_->CloseApplyCatalog(group_);
    }
    void Apply(MurreMultiRaftAppliedCommand& command) override { applied_ = command.log_index; }
    std::uint64_t AppliedIndex() override { return applied_; }

   private:
    std::shared_ptr<MurrePhysicalCatalogRegistry> catalogs_;
    std::string group_;
    std::atomic<std::uint64_t> applied_{0};
};

MurreActivationFactories OpeningFactories(Node& node) {
    auto f = node.Factories();
    f.replicated_apply_target = [](const MurreReplicatedApplyTargetRequest& r) {
        return std::make_shared<CatalogOpeningTarget>(r.physical_catalogs);
    };
    return f;
}

bool CatalogAttached(MurreMultiGroupRuntimeActivation& a, const std::string& rid) {
    const auto lease = a.AcquirePhysicalCatalogReadLease(rid);
    return lease != nullptr;
}

int Count(const std::vector<std::string>& lines, const std::string& line) {
    int n = 0;
    for (const auto& l : lines) n += l == line;
    return n;
}

TEST(CatalogGroupCreation, NewKnownHibernatedAndConcurrentCalls) {
    Node node;
    // The node works in top/r/a/b; nothing of its own may appear elsewhere under top.
    const std::string top = activation_test::TempDir();
    std::filesystem::create_directories(top + "/r/a/b");
    node.UseDir(top + "/r/a/b");
    auto a = node.Activate(node.Params(1), OpeningFactories(node));
    ASSERT_TRUE(a);
    const std::string rid = a->CatalogGroupRaftId("sales");
    EXPECT_EQ(a->EnsureCatalogGroup("sales", true), rid);
    EXPECT_TRUE(a->HasCatalogGroup("sales"));
    EXPECT_EQ(a->CatalogGroupForRaftId(rid), "sales");
    auto s = a->StatusForGroup(rid);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->state, MurreMultiRaftGroupState::running);
    EXPECT_TRUE(s->resident);
    EXPECT_TRUE(CatalogAttached(*a, rid));
    EXPECT_EQ(a->PreferredLeaderConvergenceMetrics().groups_tracked, 1u);
    EXPECT_EQ(a->LeaderIdForGroup(rid), 1);

    // Known: returned as is, never hibernated by a resident=false call; no new adapter.
    EXPECT_EQ(a->EnsureCatalogGroup("sales", false), rid);
    EXPECT_EQ(a->EnsureCatalogGroup("sales", true), rid);
    EXPECT_EQ(Count(node.log->Lines(), "adapter," + rid), 1);
    EXPECT_EQ(a->StatusForGroup(rid)->state, MurreMultiRaftGroupState::running);

    // Hibernated creation: registered, not started, its prepared catalog closed.
    const std::string cold = a->EnsureCatalogGroup("cold", false);
    s = a->StatusForGroup(cold);
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->hibernated);
    EXPECT_FALSE(s->resident);
    EXPECT_FALSE(CatalogAttached(*a, cold));
    EXPECT_FALSE(node.Adapter(cold)->StartedNow());
    EXPECT_EQ(a->PreferredLeaderConvergenceMetrics().groups_tracked, 1u);
    // Made resident later through the known path.
    EXPECT_EQ(a->EnsureCatalogGroup("cold", true), cold);
    EXPECT_TRUE(a->StatusForGroup(cold)->resident);

    // Eight callers of one new group: one creation, one id.
    std::vector<std::future<std::string>> calls;
    for (int i = 0; i < 8; ++i)
        calls.push_back(std::async(std::launch::async, [&] { return a->EnsureCatalogGroup("busy", true); }));
    for (auto& c : calls) EXPECT_EQ(c.get(), a->CatalogGroupRaftId("busy"));
    EXPECT_EQ(Count(node.log->Lines(), "adapter," + a->CatalogGroupRaftId("busy")), 1);

    // Names: 512 bytes is fine, 513 and "" are refused; a path-like name stays a file name.
    EXPECT_EQ(ErrorOf([&] { a->EnsureCatalogGroup(std::string(512, 'n'), false); }), "");
    EXPECT_EQ(ErrorOf([&] { a->EnsureCatalogGroup(std::string(513, 'n'), false); }),
              "invalid_catalog_group,catalog_group_too_long");
    EXPECT_EQ(ErrorOf([&] { a->EnsureCatalogGroup("", true); }), "invalid_catalog_group");
    const std::string up = a->EnsureCatalogGroup("../../x", true);
    EXPECT_EQ(up.find('/'), std::string::npos);
    namespace fs = std::filesystem;
    for (const auto& e : fs::recursive_directory_iterator(top))
        if (e.path().filename() == "x") ADD_FAILURE() << e.path();
    EXPECT_EQ(ErrorOf([&] { a->EnsureCatalogGroup("Sales Data!", true); }), "");
    EXPECT_NE(a->CatalogGroupRaftId("Sales Data!"), a->CatalogGroupRaftId("sales_data"));
    a.reset();
    std::error_code ignored;
    fs::remove_all(top, ignored);
}

// Each failure leaves no half-made group: the in-creation mark is gone and a later call
// creates the group afresh.
TEST(CatalogGroupCreation, FailuresRollBackTheirPhase) {
    Node node;
    auto governor = std::make_shared<CountingGovernor>();
    auto f = OpeningFactories(node);
    f.admission = [governor] {
        MurreRuntimeAdmission admission;
        admission.controller = governor;
        return admission;
    };
    std::atomic<int> fail_target{0}, fail_register{0};
    auto target = f.replicated_apply_target;
    f.replicated_apply_target = [&, target](const MurreReplicatedApplyTargetRequest& r) {
        if (fail_target.exchange(0)) throw IOException("apply target refused");
        return target(r);
    };
    auto reg = f.register_group;
    f.register_group = [&, reg](const std::shared_ptr<MurreMultiRaftRuntimeRegistry>& r, const std::string& g) {
        if (fail_register.exchange(0)) throw IOException("registration refused");
        reg(r, g);
    };
    auto a = node.Activate(node.Params(1), f);
    ASSERT_TRUE(a);
    const std::string rid = a->CatalogGroupRaftId("t");
    auto no_group = [&] {
        EXPECT_FALSE(a->HasCatalogGroup("t"));
        EXPECT_FALSE(a->StatusForGroup(rid));
        EXPECT_FALSE(MurreMultiRaftRuntimeRegistryRegisteredForTesting(rid));
        EXPECT_FALSE(CatalogAttached(*a, rid));
    };

    // Injected failures are consumed one per new creation, never by known groups.
    EXPECT_EQ(a->EnsureCatalogGroup("known", true), a->CatalogGroupRaftId("known"));
    MurreSetDynamicGroupActivationFailuresForTesting(2);
    EXPECT_EQ(a->EnsureCatalogGroup("known", true), a->CatalogGroupRaftId("known"));
    EXPECT_EQ(ErrorOf([&] { a->EnsureCatalogGroup("t", true); }), "injected dynamic catalog-group activation failure");
    EXPECT_EQ(ErrorOf([&] { a->EnsureCatalogGroup("t", true); }), "injected dynamic catalog-group activation failure");
    no_group();

    // Configuration phase, after the catalog was prepared: the catalog is closed again.
    fail_target = 1;
    EXPECT_EQ(ErrorOf([&] { a->EnsureCatalogGroup("t", true); }), "apply target refused");
    no_group();

    // Admission refused: nothing was admitted, nothing to give back.
    const int admitted = governor->admitted, completed = governor->completed;
    governor->decision = MurreAdmissionDecision::RETRYABLE_REJECT;
    EXPECT_EQ(ErrorOf([&] { a->EnsureCatalogGroup("t", true); }),
              "dynamic catalog-group admission rejected: RETRYABLE_REJECT");
    EXPECT_FALSE(a->HasCatalogGroup("t"));
    EXPECT_EQ(governor->completed, completed);
    // A hibernated creation does not ask for admission.
    EXPECT_EQ(ErrorOf([&] { a->EnsureCatalogGroup("quiet", false); }), "");
    EXPECT_EQ(governor->admitted, admitted);
    governor->decision = MurreAdmissionDecision::QUEUE;

    // Publication refused after the group was created: unpublished, stopped, admission back.
    fail_register = 1;
    EXPECT_EQ(ErrorOf([&] { a->EnsureCatalogGroup("t", true); }), "registration refused");
    no_group();
    EXPECT_EQ(governor->admitted - admitted, governor->completed - completed);

    // And then it works, the admission returned once created.
    EXPECT_EQ(a->EnsureCatalogGroup("t", true), rid);
    EXPECT_TRUE(a->StatusForGroup(rid)->resident);
    EXPECT_EQ(governor->admitted - admitted, governor->completed - completed);
}

// A group that fails to start is not kept; the next call starts a fresh creation.
TEST(CatalogGroupCreation, StartFailureIsRolledBack) {
    Node node;
    auto a = node.Activate(node.Params(1), OpeningFactories(node));
    ASSERT_TRUE(a);
    const std::string rid = a->CatalogGroupRaftId("broken");
    node.fail_start_of = rid;
    EXPECT_EQ(ErrorOf([&] { a->EnsureCatalogGroup("broken", true); }), "scripted start failure of " + rid);
    EXPECT_FALSE(a->HasCatalogGroup("broken"));
    EXPECT_FALSE(CatalogAttached(*a, rid));
    node.fail_start_of.clear();
    EXPECT_EQ(a->EnsureCatalogGroup("broken", true), rid);
    EXPECT_EQ(a->StatusForGroup(rid)->state, MurreMultiRaftGroupState::running);
}

// Peers: a node that is not a voter of the base group starts the group as its only member, a
// learner with priority 0; otherwise the base group's voters, learners left out.
TEST(CatalogGroupCreation, PeersFromTheBaseGroup) {
    struct PeersCase {
        std::vector<MurreMultiRaftPeer> base;
        std::vector<MurreMultiRaftPeer> expected;
    };
    const MurreMultiRaftPeer n1{"n1", "murre://n1:1", 1, false, 1};
    const MurreMultiRaftPeer n2{"n2", "murre://n2:1", 2, false, 1};
    const MurreMultiRaftPeer n3_learner{"n3", "murre://n3:1", 3, true, 0};
    const MurreMultiRaftPeer n1_learner{"n1", "murre://n1:1", 1, true, 0};
    const std::vector<PeersCase> cases = {
        {{n1, n2, n3_learner}, {n1, n2}},
        {{n1_learner, n2}, {n1_learner}},
    };
    for (const auto& c : cases) {
        Node node;
        auto params = node.Params(1);
        params.peers = c.base;
        auto a = node.Activate(params, OpeningFactories(node));
        ASSERT_TRUE(a);
        const auto rid = a->EnsureCatalogGroup("p", true);
        const auto peers = a->CommittedPeersForGroup(rid);
        ASSERT_EQ(peers.size(), c.expected.size());
        for (std::size_t i = 0; i < peers.size(); ++i) {
            EXPECT_EQ(peers[i].node_id, c.expected[i].node_id);
            EXPECT_EQ(peers[i].raft_id, c.expected[i].raft_id);
            EXPECT_EQ(peers[i].learner, c.expected[i].learner);
            EXPECT_EQ(peers[i].priority, c.expected[i].priority);
        }
    }
}

}  // namespace catalog_group_creation_test
}  // namespace duckdb
