/*
 * Feeds command lines to MurreCatalogGroupToolCommand and compares the answers as text, then makes
 * a running residency attempt the last holder of an activation. Both tests create the pass tables
 * on the fake node before activating it with replicated entry apply switched off. The steps of the
 * first test share one activation, so its metrics lines report on the commands run before them.
 * The second test depends on the order in which the references are dropped.
 */
#include "extensions/murre/tools/catalog_group_tool.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "extensions/murre/cluster/activation.hpp"
#include "extensions/murre/cluster/tests/activation_fixture.hpp"
#include "extensions/murre/cluster/tests/reconcile_pass_counter.hpp"

namespace duckdb {
namespace catalog_group_tool_test {

// The harness lines over an activation of fakes (the real stack cannot start in this build).
TEST(CatalogGroupTool, HarnessLines) {
    activation_test::Node node;
    activation_test::ReconcilePassCounter passes;
    activation_test::ReconcilePassCounter::CreateTables(node.db);
    auto params = node.Params(1);
    params.replicated_entry_apply = false;
    auto a = node.Activate(params);
    ASSERT_TRUE(a);
    auto line = [&](const std::string& l) {
        std::string answer;
        EXPECT_TRUE(MurreCatalogGroupToolCommand(*a, l, answer)) << l;
        return answer;
    };
    EXPECT_EQ(line("rid sales"), a->CatalogGroupRaftId("sales"));
    // Both names give the same readable part, so the rest of the id has to keep them apart;
    // otherwise two catalog groups would share one raft group.
    const std::string spaced = line("rid Sales Data!"), underscored = line("rid sales_data");
    EXPECT_NE(spaced, underscored);
    EXPECT_NE(spaced.find("_catalog_sales_data_"), std::string::npos) << spaced;
    EXPECT_NE(underscored.find("_catalog_sales_data_"), std::string::npos) << underscored;
    EXPECT_EQ(line("residency-state ghost"), "registered=false desired_resident=true generation=0");
    EXPECT_EQ(line("converge ghost 1000"), "dynamic_group_residency_not_registered,ghost");
    // The last word is the time-out and the text before it is the name, spaces included. Without a
    // number at the end, as in the next line, the usage text comes back.
    EXPECT_EQ(line("converge Sales Data! 1000"), "dynamic_group_residency_not_registered,Sales Data!");
    EXPECT_EQ(line("converge ghost"), "error usage: converge CG MS");
    EXPECT_EQ(line("evict-candidate sales"), "");
    EXPECT_EQ(line("nested-run 4"), "nested results=ok,ok,ok,ok self=dynamic_group_lifecycle_busy,__nested_outer_0");
    EXPECT_EQ(line("nested-run 0"), "error usage: nested-run N (1..64)");
    // rfind with position 0 tests the start of the text alone, so the fields after in_flight may
    // vary. The counts follow from the commands above, so a further lifecycle command placed
    // before this line can change them.
    EXPECT_EQ(line("lifecycle-metrics").rfind("attempts=8 joined=4 superseded=0 in_flight=0 ", 0), 0u)
        << line("lifecycle-metrics");
    EXPECT_EQ(line("preferred-metrics").rfind("tracked=0 checks=0 ", 0), 0u);
    EXPECT_EQ(line("wait-status nope state=running 10"), "timeout");
    const std::string base = a->BaseGroupId();
    EXPECT_NE(line("wait-status " + base + " state=running 1000").find(" resident="), std::string::npos);
    const struct {
        std::string name, error;
    } names[] = {
        {"", "error usage: ensure CG 1|0"},
        {std::string(513, 'x'), "invalid_catalog_group,catalog_group_too_long"},
        {std::string(512, 'x'), "ok"},
        {"../../x", "ok"},
    };
    for (const auto& n : names) {
        std::string got;
        // A refusal may arrive as an answer or as an exception, which ErrorOf turns into text; the
        // comparison takes whichever was produced. The table pins the length limit: 512 characters
        // pass, 513 do not.
        const std::string error = activation_test::ErrorOf([&] { got = line("ensure " + n.name + " 1"); });
        EXPECT_EQ(error.empty() ? got : error, n.error) << n.name.size();
    }
    // Warm admission reads of a group the node does not run, and of the base group.
    const auto none = a->PublishedCatalogGroupWarmAdmission("nope");
    EXPECT_EQ(none.lifecycle_state, 0);
    EXPECT_EQ(none.leader_raft_id, -1);
    EXPECT_FALSE(a->PublishCatalogGroupWarmAdmissionFence("nope", 1, 1));
    EXPECT_FALSE(a->PublishCatalogGroupWarmAdmissionFence(base, 0, 1));
    const auto published = a->PublishedCatalogGroupWarmAdmission(base);
    EXPECT_EQ(static_cast<int>(published.lifecycle_state), a->PublishedGroupLifecycleState(base));
    std::string answer;
    // Called directly because the line helper expects true, while an unknown command returns
    // false.
    EXPECT_FALSE(MurreCatalogGroupToolCommand(*a, "groups", answer));
}

// A caller that timed out leaves its attempt the last owner of the activation: the teardown
// then runs on a lifecycle worker, which must neither join itself nor hang.
TEST(CatalogGroupTeardown, LastOwnerOnALifecycleWorker) {
    activation_test::Node node;
    activation_test::ReconcilePassCounter passes;
    activation_test::ReconcilePassCounter::CreateTables(node.db);
    auto params = node.Params(1);
    params.replicated_entry_apply = false;
    auto a = node.Activate(params);
    ASSERT_TRUE(a);
    Connection c(node.db);
    // The row must exist before the residency is read below, or state.registered would be false.
    c.Query("INSERT INTO murre_internal.catalog_group_registry VALUES ('" + a->BaseGroupId() + "', 'x', true, 1)");
    std::weak_ptr<MurreMultiGroupRuntimeActivation> weak = a;
    std::promise<void> dropped;
    // A shared_future can be copied along with the callback; a plain future can only be moved.
    std::shared_future<void> caller_gone = dropped.get_future().share();
    const auto state = a->CatalogGroupResidency("x");
    ASSERT_TRUE(state.registered);
    EXPECT_EQ(a->ConvergeCatalogGroupResidency(
                  "x", state,
                  [caller_gone] {
                      // The callback blocks here past the 30 ms deadline, so the caller gets its
                      // time-out while the attempt is still running.
                      caller_gone.wait();
                      return std::string("ok");
                  },
                  std::chrono::steady_clock::now() + std::chrono::milliseconds(30)),
              "dynamic_group_lifecycle_timeout,x");
    a.reset();
    EXPECT_FALSE(weak.expired());  // the running attempt holds it
    // Released only after a.reset(), so that the attempt holds the last reference when it
    // finishes.
    dropped.set_value();
    // Polls for up to 500 times 10 ms, about five seconds, since the teardown happens on another
    // thread.
    for (int i = 0; i < 500 && !weak.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(weak.expired());
}

}  // namespace catalog_group_tool_test
}  // namespace duckdb
