// Residency for admission over a runtime that plays the base group's registry: residency
// intents are applied the way the base group's applier does (a resident intent on a full
// durable resident set changes nothing), convergence hibernates or activates at once.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "extensions/murre/cluster/service/dynamic_groups.hpp"
#include "extensions/murre/cluster/service/residency_admission.hpp"
#include "extensions/murre/cluster/service/tests/service_fixture.hpp"
#include "extensions/murre/wire/group_residency_payload.hpp"
#include "extensions/murre/wire/murre_replicated_entry.hpp"

namespace duckdb {
namespace {

// One group's state in two halves: resident and generation are what applied entries decided, local
// and local_resident what this node did about it. Submitting changes only the first half,
// convergence only the second.
struct RegistryRow {
    bool resident = false;
    std::uint64_t generation = 0;
    bool local = false;  // the node runs the group
    bool local_resident = false;
};

// Stands in for the replicated registry: a submission edits the durable half at once, the service
// reads it back, and convergence copies it to the local half. The mutex inherited from the fake
// guards the rows and request ids.
class RegistryRuntime final : public FakeClusterRuntime {
   public:
    std::map<std::string, RegistryRow> rows;
    std::uint64_t durable_room = 1000;  // resident intents applied while fewer rows are resident
    std::vector<std::string> request_ids;
    std::uint64_t index = 10;

    // Reports acceptance with a fresh applied index whether or not an intent changed its row, so
    // the caller can learn of a refusal only by reading the row again.
    MurreMultiRaftProposalResult SubmitReplicatedEntryToGroup(const std::string& group, const std::string& bytes,
                                                              std::uint64_t) override {
        const auto entry = MurreDecodeReplicatedEntry(bytes);
        std::lock_guard<std::mutex> lock(mutex);
        request_ids.push_back(entry.request_id);
        if (entry.payload_type == 21) {
            const auto intent = MurreDecodeDynamicGroupResidencyPayload(entry.payload);
            auto& row = rows[intent.catalog_group];
            std::uint64_t resident = 0;
            for (auto& [name, r] : rows) resident += r.resident;
            // Hibernating, or repeating residency for a resident row, needs no room. With
            // durable_room 1 and one other row resident, 1 < 1 is false and the intent is dropped.
            const bool room = !intent.desired_resident || row.resident || resident < durable_room;
            // Generations must rise, so a replayed or older intent does nothing. A refused one
            // leaves the generation alone, and the retry can carry the same number.
            if (intent.generation > row.generation && room) {
                row.generation = intent.generation;
                row.resident = intent.desired_resident;
            }
        }
        applied[group] = ++index;
        MurreMultiRaftProposalResult r;
        r.code = MurreMultiRaftProposalCode::accepted;
        r.raft_group_id = group;
        r.applied_index = index;
        return r;
    }
    // A group without a row yields the default value, which the service reports as not registered;
    // a known row answers with its durable half, not the local one.
    MurreClusterCatalogGroupResidency CatalogGroupResidency(const std::string& g) override {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = rows.find(g);
        if (it == rows.end()) return {};
        return {true, it->second.resident, it->second.generation};
    }
    std::string ConvergeCatalogGroupResidency(const std::string& g, const MurreClusterCatalogGroupResidency& target,
                                              ResidencyHook prepare, std::chrono::steady_clock::time_point,
                                              ResidencyHook confirm) override {
        // Hooks run without the lock: std::mutex is not recursive, and a hook that submits an
        // entry or reads a row locks it again.
        if (prepare) {
            auto t = prepare();
            if (t.rfind("ok", 0) != 0) return t;
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            auto& row = rows[g];
            // Compared after prepare has run, because the row may have moved on meanwhile. Only a
            // target that still equals the durable decision reaches the local half.
            if (row.generation != target.residency_generation || row.resident != target.desired_resident)
                return "dynamic_group_lifecycle_superseded," + g;
            row.local = true;
            row.local_resident = target.desired_resident;
        }
        return confirm ? confirm() : "ok";
    }
    std::uint64_t ResidentGroupCount() override {
        std::lock_guard<std::mutex> lock(mutex);
        std::uint64_t n = 0;
        for (auto& [name, r] : rows) n += r.local_resident;
        return n;
    }
    std::string IdleCatalogGroupForEviction(const std::string& requesting) override {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto& [name, r] : rows)
            if (name != requesting && r.local_resident) return name;
        return "";
    }
    std::optional<MurreMultiRaftGroupStatus> StatusForGroup(const std::string& group) override {
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Status is asked for by raft id while rows are keyed by catalog name, hence the scan.
            // A group with no row, such as the base group, gets the fake's own answer.
            for (auto& [name, r] : rows) {
                if (CatalogGroupRaftId(name) != group) continue;
                MurreMultiRaftGroupStatus s;
                s.raft_group_id = group;
                s.resident = r.local_resident;
                s.hibernated = r.local && !r.local_resident;
                return s;
            }
        }
        return FakeClusterRuntime::StatusForGroup(group);
    }
    bool PublishCatalogGroupWarmAdmissionFence(const std::string&, std::uint64_t, std::uint64_t) override {
        return true;
    }
    MurreClusterWarmAdmission PublishedCatalogGroupWarmAdmission(const std::string&) override { return warm; }
    std::uint64_t ResidencyMutationIndexForGroup(const std::string&) override { return residency_index; }
    MurreClusterWarmAdmission warm;  // absent unless a test publishes one
    std::uint64_t residency_index = 0;
};

// Swaps the plain fake for the registry without calling the base SetUp. The members runtime and
// registry point at one object, and the inherited TearDown still drops the service and clears the
// activator.
class ResidencyFixture : public ServiceFixture {
   protected:
    void SetUp() override {
        registry = std::make_shared<RegistryRuntime>();
        runtime = registry;
        MurreSetClusterRuntimeActivator([this](MurreClusterRuntimeStart& start) {
            if (start.on_created) start.on_created(runtime);
            return runtime;
        });
    }
    MurreSharedRuntimeClusterRaftService& Leader() {
        auto& s = Started();
        registry->SetLeader("base", true, 1);
        registry->applied["base"] = 10;
        return s;
    }
    // Admits with the lock released, since admission calls back into methods that take it. An
    // empty answer becomes "ok". No row is added, so tests seed their own.
    std::string Admit(MurreSharedRuntimeClusterRaftService& s, const std::string& g) {
        {
            std::lock_guard<std::mutex> lock(registry->mutex);
            registry->catalog_groups["cg:" + g] = g;
        }
        const auto t = s.EnsureGroupAdmitted("cg:" + g, true);
        return t.empty() ? "ok" : t;
    }
    std::vector<std::string> Ids() {
        std::lock_guard<std::mutex> lock(registry->mutex);
        return registry->request_ids;
    }
    std::shared_ptr<RegistryRuntime> registry;
};

// The node's active-group ceiling for one scope.
class ScopedCeiling {
   public:
    // Declare it before the service starts, as the ceiling test does. The destructor clears the
    // variable even when an ASSERT leaves the test body early.
    explicit ScopedCeiling(const char* value) { ::setenv("MURRE_MULTIRAFT_ACTIVE_GROUP_CEILING", value, 1); }
    ~ScopedCeiling() { ::unsetenv("MURRE_MULTIRAFT_ACTIVE_GROUP_CEILING"); }
};

std::string Hex(const std::string& g) {
    return MurreHex64(MurreStableHash64(g));
}

TEST_F(ResidencyFixture, ResidentIntentThenFenceWithFirstSequence) {
    auto& s = Leader();
    registry->rows["sales"] = {};
    EXPECT_EQ(Admit(s, "sales"), "ok");
    const auto ids = Ids();
    ASSERT_EQ(ids.size(), 2u);
    // After the hash come generation 1, resident 1, 64 and a refusal count of 0. The third number
    // is 2 in the test that sets the ceiling to 2.
    EXPECT_EQ(ids[0], "dynamic_group_residency:" + Hex("sales") + ":1:1:64:0");
    EXPECT_EQ(ids[1], "dynamic_group_lifecycle_fence:" + Hex("sales") + ":1:1:" + s.InstanceId() + ":1");
    EXPECT_TRUE(registry->rows["sales"].resident);
    // Already resident: no new intent, only the next fence.
    EXPECT_EQ(Admit(s, "sales"), "ok");
    EXPECT_EQ(Ids().back(), "dynamic_group_lifecycle_fence:" + Hex("sales") + ":1:1:" + s.InstanceId() + ":2");

    EXPECT_EQ(Admit(s, "ghost"), "dynamic_group_residency_not_registered,ghost");
    // The row is not resident, so admission needs a higher generation, but adding 1 to the largest
    // 64-bit value would wrap to 0.
    registry->rows["spent"] = {false, std::numeric_limits<std::uint64_t>::max()};
    EXPECT_EQ(Admit(s, "spent"), "dynamic_group_residency_generation_exhausted,spent");
}

// With the ceiling reached, an idle resident group is hibernated first; a resident intent the
// base group applies without effect is retried with one more refusal in its identity, after
// another group has been hibernated.
TEST_F(ResidencyFixture, CeilingEvictsAndDurableRefusalsAreCounted) {
    ScopedCeiling ceiling("2");
    auto& s = Leader();
    // Two groups resident both durably and locally fill the ceiling of 2, so "new" needs one gone.
    // Rows are searched in name order, so "a" goes first, moving from generation 1 to 2.
    registry->rows["a"] = {true, 1, true, true};
    registry->rows["b"] = {true, 1, true, true};
    registry->rows["new"] = {};
    EXPECT_EQ(Admit(s, "new"), "ok");
    auto ids = Ids();
    ASSERT_GE(ids.size(), 2u);
    EXPECT_EQ(ids[0], "dynamic_group_residency:" + Hex("a") + ":2:0:0:0");
    EXPECT_EQ(ids[1], "dynamic_group_residency:" + Hex("new") + ":1:1:2:0");
    EXPECT_FALSE(registry->rows["a"].local_resident);
    EXPECT_TRUE(registry->rows["new"].local_resident);

    // The durable resident set is full: the first intent for "late" changes nothing.
    registry->request_ids.clear();
    registry->rows["late"] = {};
    // By now "a" is hibernated, and "b" and "new" fill the node. Evicting "b" leaves one durable
    // resident, so "late" finds 1 < 1 false and is refused; evicting "new" brings the count to 0
    // and the second intent applies.
    registry->durable_room = 1;
    EXPECT_EQ(Admit(s, "late"), "ok");
    ids = Ids();
    ASSERT_GE(ids.size(), 4u);
    EXPECT_EQ(ids[0], "dynamic_group_residency:" + Hex("b") + ":2:0:0:0");
    EXPECT_EQ(ids[1], "dynamic_group_residency:" + Hex("late") + ":1:1:2:0");
    // After the refusal a group is hibernated before the intent is written again.
    EXPECT_EQ(ids[2], "dynamic_group_residency:" + Hex("new") + ":2:0:0:0");
    // Still generation 1, since the refusal left the row at 0. The last number goes from 0 to 1,
    // which keeps the two request ids distinct.
    EXPECT_EQ(ids[3], "dynamic_group_residency:" + Hex("late") + ":1:1:2:1");
}

// A published warm fence and one served local read on the base group answer without any write;
// each failed condition falls back to the lookup path, which writes.
TEST_F(ResidencyFixture, WarmAdmissionAnswersWithoutWriting) {
    auto& s = Leader();
    registry->rows["sales"] = {true, 1, true, true};
    MurreReadServeResult served;
    served.disposition = 1;
    served.lease_served = true;
    served.read_index = 7;
    served.label = "served";
    // Each case starts from inputs that pass and alters at most one of them, so a fallback can be
    // traced to that condition.
    struct Case {
        const char* name;
        std::function<void(MurreClusterWarmAdmission&, MurreReadServeResult&, std::uint64_t&, bool&)> change;
        bool warm;
    };
    const std::vector<Case> cases = {
        {"valid fence, leader lease read", [](auto&, auto&, auto&, auto&) {}, true},
        {"follower lease read revalidated", [](auto&, auto& r, auto&, auto&) { r.credential_generation = 3; }, true},
        {"no fence", [](auto& w, auto&, auto&, auto&) { w.generation = 0; }, false},
        {"group not active", [](auto& w, auto&, auto&, auto&) { w.lifecycle_state = 2; }, false},
        {"read refused", [](auto&, auto& r, auto&, auto&) { r = MurreReadServeResult(); }, false},
        {"read below the fence", [](auto&, auto& r, auto&, auto&) { r.read_index = 6; }, false},
        {"residency decided since", [](auto&, auto&, auto& index, auto&) { index = 8; }, false},
        {"write fence not acknowledged", [](auto&, auto&, auto&, auto& fence) { fence = false; }, false},
        {"base group quiesced",
         [](auto&, auto& r, auto&, auto&) { r.disposition = 2, r.label = "warm-admission-quiesced"; }, false},
    };
    for (const auto& c : cases) {
        // The 7 is the index the fence stands at. A read at 7 and a residency index of 7 pass; a
        // read at 6 or a residency index of 8 does not.
        MurreClusterWarmAdmission warm{1, 1, 1, 7, 1};
        auto read = served;
        std::uint64_t index = 7;
        bool fence = true;
        c.change(warm, read, index, fence);
        {
            std::lock_guard<std::mutex> lock(registry->mutex);
            registry->warm = warm;
            registry->warm_read = read;
            registry->residency_index = index;
            registry->fence_holds = fence;
            registry->request_ids.clear();
        }
        // The counter runs on across cases, so only the difference counts: 1 for the read with
        // credential generation 3, 0 for the leader's.
        const auto revalidations = registry->revalidations.load();
        const auto answer = s.EnsureCatalogGroup("sales", 300);
        if (c.warm) {
            EXPECT_EQ(answer, "ok,cg:sales") << c.name;
            EXPECT_TRUE(Ids().empty()) << c.name;
            EXPECT_EQ(registry->revalidations.load() - revalidations, read.credential_generation ? 1 : 0) << c.name;
        } else {
            EXPECT_FALSE(Ids().empty()) << c.name << ": " << answer;
        }
    }
}

TEST_F(ResidencyFixture, TestOperations) {
    auto& s = Leader();
    EXPECT_EQ(s.SetCatalogGroupResidencyForTesting("x", 0, true), "dynamic_group_residency_generation_required");
    EXPECT_EQ(s.SetCatalogGroupResidencyForTesting("", 1, true), "invalid_catalog_group");
    EXPECT_EQ(s.SetCatalogGroupResidencyForTesting(std::string(513, 'x'), 1, true),
              "invalid_catalog_group,catalog_group_too_long");
    EXPECT_EQ(s.SetCatalogGroupResidencyForTesting("x", 5, false).rfind("ok", 0), 0u);
    EXPECT_EQ(Ids().back(), "dynamic_group_residency_probe:" + Hex("x") + ":5:0:0");
    EXPECT_EQ(registry->rows["x"].generation, 5u);
    // Reads back the state just written, generation 5 and not resident. Calling rfind at position
    // 0 is a prefix test, so the index itself is left open.
    EXPECT_EQ(s.FenceCatalogGroupResidencyReadForTesting("x", 5, false).rfind("ok,applied_index=", 0), 0u);
}

}  // namespace
}  // namespace duckdb
