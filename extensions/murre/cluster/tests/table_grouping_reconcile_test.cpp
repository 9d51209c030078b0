// One table grouping into routing, over a live-DML activation of fakes with a scripted
// sharding layer.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "extensions/murre/cluster/activation.hpp"
#include "extensions/murre/cluster/tests/activation_fixture.hpp"
#include "extensions/murre/wire/murre_replicated_entry.hpp"

namespace duckdb {
namespace table_grouping_test {

using activation_test::Node;

MurreSqlTableGrouping Grouping(MurreSqlGroupMode mode, const std::string& table, const std::string& detail = "") {
    MurreSqlTableGrouping g;
    g.tenant_id = "t";
    g.catalog_id = "c";
    g.table_key = table;
    g.mode = mode;
    if (mode == MurreSqlGroupMode::NAMED_GROUP) g.group_name = detail;
    if (mode == MurreSqlGroupMode::HASH_SHARDED) g.shard_key = detail, g.initial_groups = 2;
    return g;
}

// The sharding layer: named groups must exist; the cache answers with the grouping's kind.
struct Sharding {
    std::mutex mutex;
    std::vector<std::string> installs;
    std::function<void()> during_refresh;

    MurreTableGroupingFunctions Functions() {
        MurreTableGroupingFunctions f;
        f.derive_owners = [](const MurreSqlTableGrouping& g, const std::vector<std::string>& groups) {
            MurreSqlOwnersDerivation d;
            if (g.mode == MurreSqlGroupMode::DEFAULT_GROUP) {
                d.code = MurreSqlOwnersCode::default_grouping;
            } else if (g.mode == MurreSqlGroupMode::NAMED_GROUP) {
                d.code = MurreSqlOwnersCode::named_not_found;
                d.detail = "no group " + g.group_name;
                for (const auto& id : groups)
                    if (id == g.group_name) d.code = MurreSqlOwnersCode::ok, d.owners = {id};
            } else {
                d.code = MurreSqlOwnersCode::ok;
                d.owners = groups;
            }
            return d;
        };
        f.reconcile_into_cache = [this](const MurreSqlTableGrouping& g, const std::vector<std::string>&) {
            if (during_refresh) during_refresh();
            MurreSqlGroupingReconcileResult r;
            r.kind = g.mode == MurreSqlGroupMode::HASH_SHARDED ? 0 : g.mode == MurreSqlGroupMode::NAMED_GROUP ? 1 : 2;
            r.applied_kind = r.kind;
            if (r.kind == 0) r.shard_key = g.shard_key;
            return r;
        };
        f.set_live_config = [this](bool enabled, const std::string& key) {
            std::lock_guard lock(mutex);
            installs.push_back((enabled ? "on," : "off,") + key);
        };
        return f;
    }
};

std::shared_ptr<MurreMultiGroupRuntimeActivation> LiveActivation(Node& node, Sharding& sharding, bool live = true) {
    auto p = node.Params(2);
    p.replicated_entry_apply = false;
    p.live_dml_routing = live;
    auto f = node.Factories();
    f.table_grouping = sharding.Functions();
    return node.Activate(p, f);
}

TEST(TableGroupingReconcile, KindsRejectionsAndTheRoutingShardKey) {
    Node node;
    Sharding sharding;
    auto a = LiveActivation(node, sharding);
    ASSERT_TRUE(a);
    struct Case {
        MurreSqlTableGrouping grouping;
        int kind;
        std::string message;
        std::string shard_key_after;  // "" : none published yet
    };
    const std::vector<Case> cases = {
        {Grouping(MurreSqlGroupMode::DEFAULT_GROUP, "d"), 2, "", ""},
        {Grouping(MurreSqlGroupMode::NAMED_GROUP, "n", "ghost"), 3,
         "owners derivation failed (named_not_found): no group ghost", ""},
        {Grouping(MurreSqlGroupMode::NAMED_GROUP, "n", "c1_1"), 1, "", ""},
        {Grouping(MurreSqlGroupMode::HASH_SHARDED, "h1", "k1"), 0, "", "k1"},
        {Grouping(MurreSqlGroupMode::HASH_SHARDED, "h2", "k2"), 0, "", "k2"},
        {Grouping(MurreSqlGroupMode::DEFAULT_GROUP, "d2"), 2, "", "k2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.grouping.table_key);
        const auto r = a->ReconcileTable(c.grouping);
        EXPECT_EQ(r.kind, c.kind);
        EXPECT_EQ(r.applied_kind, c.kind == 3 ? 0 : c.kind);
        EXPECT_EQ(r.message, c.message);
        const auto key = a->PublishedDmlShardKey();
        EXPECT_EQ(key ? *key : std::string(), c.shard_key_after);
    }
    EXPECT_EQ(sharding.installs, (std::vector<std::string>{"on,k1", "on,k2"}));

    // A hash-sharded result without a shard key leaves routing as it was.
    Node other;
    Sharding empty_key;
    auto b = LiveActivation(other, empty_key);
    auto g = Grouping(MurreSqlGroupMode::HASH_SHARDED, "h", "");
    EXPECT_EQ(b->ReconcileTable(g).kind, 0);
    EXPECT_FALSE(b->PublishedDmlShardKey());
    EXPECT_TRUE(empty_key.installs.empty());

    // Without live DML routing every grouping is rejected and nothing is called.
    Node off_node;
    Sharding off;
    auto c = LiveActivation(off_node, off, false);
    const auto r = c->ReconcileTable(Grouping(MurreSqlGroupMode::HASH_SHARDED, "h", "k"));
    EXPECT_EQ(r.kind, 3);
    EXPECT_EQ(r.message, "live DML routing is disabled for this runtime activation");
    EXPECT_TRUE(off.installs.empty());
    EXPECT_FALSE(c->PublishedDmlShardKey());
}

// The activation mutex is not held across the cache refresh: a submission answers while a
// reconcile waits inside it.
TEST(TableGroupingReconcile, SubmissionsPassWhileACacheRefreshIsHeld) {
    Node node;
    Sharding sharding;
    std::promise<void> entered, release;
    auto released = release.get_future().share();
    sharding.during_refresh = [&] {
        entered.set_value();
        released.wait();
    };
    auto a = LiveActivation(node, sharding);
    ASSERT_TRUE(a);
    auto reconcile = std::async(std::launch::async,
                                [&] { return a->ReconcileTable(Grouping(MurreSqlGroupMode::HASH_SHARDED, "h", "k")); });
    entered.get_future().wait();
    MurreReplicatedEntry e;
    e.group_id = "c1_0";
    e.catalog_id = "00000000-0000-4000-8000-000000000001";
    e.tenant_id = "1";
    e.session_id = "s";
    e.payload_type = 14;
    e.request_id = "r";
    auto submit = std::async(std::launch::async, [&] {
        return a->SubmitReplicatedEntryToGroup("c1_0", MurreEncodeReplicatedEntry(e), 1000);
    });
    ASSERT_EQ(submit.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(submit.get().reason, "runtime activation is not configured for ReplicatedEntry apply");
    EXPECT_EQ(a->RegisteredGroupIds().size(), 2u);
    release.set_value();
    EXPECT_EQ(reconcile.get().shard_key, "k");
}

}  // namespace table_grouping_test
}  // namespace duckdb
