/*
 * Tests how a catalog group is brought to the residency its registry row asks for. Most tests call
 * MurreConvergeCatalogGroupResidency with a coordinator, a way to lock the host and a target
 * State, then compare the returned text and the calls recorded by a FakeHost. Attempts run on the
 * coordinator's workers, so the host's row, statuses and call list are shared between threads and
 * guarded by its mutex. The eviction choice is tested as a plain function over statuses, and the
 * last test reads real registry rows through an activation.
 */
#include "extensions/murre/cluster/catalog_group_residency.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "duckdb/common/exception.hpp"
#include "extensions/murre/cluster/activation.hpp"
#include "extensions/murre/cluster/tests/activation_fixture.hpp"

namespace duckdb {
namespace residency_test {

using namespace std::chrono_literals;
using Coordinator = MurreCatalogGroupLifecycleCoordinator;
using State = MurreCatalogGroupResidencyState;

// Fixes registered at true. A target without a row is written as State{}, whose defaults the tests
// below rely on: not registered, resident, generation 0.
State Registered(std::uint64_t generation, bool resident) {
    return State{true, resident, generation};
}

// A leader of -1 stands for a group without a leader. The cases below count a group as ready when
// it is running, resident and has a leader such as 1.
MurreMultiRaftGroupStatus Status(bool running, bool resident, std::int64_t leader) {
    MurreMultiRaftGroupStatus s;
    s.state = running ? MurreMultiRaftGroupState::running : MurreMultiRaftGroupState::stopped;
    s.resident = resident;
    s.leader_raft_id = leader;
    return s;
}

// The activation as an attempt sees it: a registry row, one group and its status.
class FakeHost final : public MurreCatalogGroupResidencyHost {
   public:
    // Guards row, status_reads, statuses and calls while an attempt may be running. The other
    // fields are set up before the attempt starts and only read afterwards.
    std::mutex mutex;
    // Returned for whatever name is asked. A case makes it differ from the target to play a
    // registry that changed after the target was read.
    State row;
    // Chooses the path of an attempt: a known group is restarted or hibernated by Raft id, an
    // unknown one is created through EnsureCatalogGroup with the wanted residency.
    bool known = false;
    std::string restart_error;  // non-empty: the restart fails with it
    std::string hibernate_error;
    std::string ensure_error;
    // Statuses handed out in turn; the last one repeats.
    std::vector<std::optional<MurreMultiRaftGroupStatus>> statuses{std::nullopt};
    std::size_t status_reads = 0;
    std::vector<std::string> calls;

    // Not entered in calls, so the expected call lists hold just the actions that change a group,
    // however often the row is read.
    State CatalogGroupResidency(const std::string&) override {
        std::lock_guard lock(mutex);
        return row;
    }
    // The prefix makes the two kinds of name distinguishable in calls: "restart,c1_catalog_cg"
    // used the Raft id, "ensure,cg,1" the catalog group name.
    std::string CatalogGroupRaftId(const std::string& cg) override { return "c1_catalog_" + cg; }
    bool HasCatalogGroup(const std::string&) override { return known; }
    bool RestartGroupIfNeeded(const std::string& rid, std::string& error) override {
        // Recorded before the result is decided, so a failing restart still shows up in the
        // expected calls.
        Call("restart," + rid);
        error = restart_error;
        return restart_error.empty();
    }
    void EnsureCatalogGroup(const std::string& cg, bool resident) override {
        Call("ensure," + cg + "," + (resident ? "1" : "0"));
        // Thrown after the call is recorded. The case "creation refused" expects the bare message
        // in the result, without the exception type in front.
        if (!ensure_error.empty()) throw InvalidInputException(ensure_error);
    }
    bool HibernateGroupIfIdle(const std::string& rid, std::string& error) override {
        Call("hibernate," + rid);
        error = hibernate_error;
        return hibernate_error.empty();
    }
    std::optional<MurreMultiRaftGroupStatus> StatusForGroup(const std::string&) override {
        std::lock_guard lock(mutex);
        // Clamps to the last entry: with four statuses, reads 0 to 3 take one each and read 4 gets
        // index 3 again. The vector must not be empty, since size() - 1 would then wrap around.
        const auto& s = statuses[std::min(status_reads, statuses.size() - 1)];
        ++status_reads;
        return s;
    }
    // Takes the mutex itself, so a method that already holds it must not call this; std::mutex is
    // not recursive.
    void Call(std::string c) {
        std::lock_guard lock(mutex);
        calls.push_back(std::move(c));
    }
};

// One attempt with its inputs and everything it may leave behind. The host's row starts equal to
// target, and setup may then change it.
struct Case {
    const char* name;
    State target;
    std::function<void(FakeHost&)> setup;
    // Runs before the group is touched: a refusal leaves calls empty. A text beginning with "ok"
    // lets the attempt go on, other text becomes the result, and an empty text or an exception is
    // reported as dynamic_group_lifecycle_failed.
    MurreResidencyHook prepare;
    // Runs after the group has reached its target, for residents and hibernations alike, so a
    // refusal here changes the result but not the calls already made.
    MurreResidencyHook confirm;
    std::chrono::milliseconds deadline;  // 0: none; negative: already passed
    std::string expected;
    // Compared in order and in full, so an additional restart or ensure fails the case too.
    std::vector<std::string> calls;
};

// The order of the steps shows in the calls: cases that stop at the registry, at prepare or at a
// passed deadline expect none, while those that fail waiting for a leader have already created the
// group.
TEST(ResidencyConvergence, OutcomesOfOneAttempt) {
    const auto ready = Status(true, true, 1);
    const auto no_leader = Status(true, true, -1);
    // The largest generation must be handled like any other, so a signed conversion or an
    // increment of it would show here.
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    const std::vector<Case> cases = {
        {"unregistered target", State{}, nullptr, {}, {}, 0ms, "dynamic_group_residency_not_registered,cg", {}},
        {"never made resident", Registered(0, false), nullptr, {}, {}, 0ms, "ok", {}},
        {"new group becomes ready",
         Registered(1, true),
         [&](FakeHost& h) { h.statuses = {ready}; },
         {},
         {},
         0ms,
         "ok",
         {"ensure,cg,1"}},
        {"largest generation",
         Registered(max, true),
         [&](FakeHost& h) { h.statuses = {ready}; },
         {},
         {},
         0ms,
         "ok",
         {"ensure,cg,1"}},
        {"known group restarts",
         Registered(2, true),
         [&](FakeHost& h) { h.known = true, h.statuses = {ready}; },
         {},
         {},
         0ms,
         "ok",
         {"restart,c1_catalog_cg"}},
        {"restart fails",
         Registered(2, true),
         [&](FakeHost& h) { h.known = true, h.restart_error = "boom"; },
         {},
         {},
         0ms,
         "dynamic_group_restart_failed,c1_catalog_cg,boom",
         {"restart,c1_catalog_cg"}},
        {"no leader and no deadline",
         Registered(1, true),
         [&](FakeHost& h) { h.statuses = {no_leader}; },
         {},
         {},
         0ms,
         "dynamic_group_not_ready,c1_catalog_cg",
         {"ensure,cg,1"}},
        {"no leader before the deadline",
         Registered(1, true),
         [&](FakeHost& h) { h.statuses = {no_leader}; },
         {},
         {},
         60ms,
         "dynamic_group_lifecycle_timeout,cg",
         {"ensure,cg,1"}},
        {"leader found by the poll",
         Registered(1, true),
         [&](FakeHost& h) {
             // Two reads without a leader and one without any status must not end the wait; the
             // fourth read finds the group ready. The 5000ms deadline is just an upper bound.
             h.statuses = {no_leader, no_leader, std::nullopt, ready};
         },
         {},
         {},
         5000ms,
         "ok",
         {"ensure,cg,1"}},
        {"deadline already passed",
         Registered(1, true),
         nullptr,
         {},
         {},
         -1ms,
         "dynamic_group_lifecycle_timeout,cg",
         {}},
        {"prepare refuses", Registered(1, true), nullptr, [] { return std::string("nope"); }, {}, 0ms, "nope", {}},
        {"prepare returns empty",
         Registered(1, true),
         nullptr,
         [] { return std::string(); },
         {},
         0ms,
         "dynamic_group_lifecycle_failed,cg,worker_failed",
         {}},
        {"prepare throws",
         Registered(1, true),
         nullptr,
         []() -> std::string { throw std::runtime_error("hook broke"); },
         {},
         0ms,
         "dynamic_group_lifecycle_failed,cg,hook broke",
         {}},
        {"okay counts as ok and is not passed on",
         Registered(1, true),
         [&](FakeHost& h) { h.statuses = {ready}; },
         [] { return std::string("okay"); },
         [] { return std::string("okay"); },
         0ms,
         "ok",
         {"ensure,cg,1"}},
        {"confirm refuses a ready group",
         Registered(1, true),
         [&](FakeHost& h) { h.statuses = {ready}; },
         {},
         [] { return std::string("nope"); },
         0ms,
         "nope",
         {"ensure,cg,1"}},
        {"registry moved on",
         Registered(4, true),
         [&](FakeHost& h) { h.row = Registered(5, true); },
         {},
         {},
         0ms,
         "dynamic_group_lifecycle_superseded,cg,expected_generation=4,observed_generation=5,expected_resident=true,"
         "observed_resident=true",
         {}},
        {"registry lost the row",
         Registered(3, false),
         [&](FakeHost& h) { h.row = State{}; },
         {},
         {},
         0ms,
         "dynamic_group_lifecycle_superseded,cg,expected_generation=3,observed_generation=0,expected_resident=false,"
         "observed_resident=true",
         {}},
        {"creation refused",
         Registered(1, true),
         [&](FakeHost& h) { h.ensure_error = "EnsureCatalogGroup is not available in this build"; },
         {},
         {},
         0ms,
         "dynamic_group_lifecycle_failed,cg,EnsureCatalogGroup is not available in this build",
         {"ensure,cg,1"}},
        {"known group hibernates",
         Registered(2, false),
         [&](FakeHost& h) { h.known = true; },
         {},
         {},
         0ms,
         "ok",
         {"hibernate,c1_catalog_cg"}},
        {"hibernation deferred",
         Registered(2, false),
         [&](FakeHost& h) { h.known = true, h.hibernate_error = "hibernate deferred until group is quiesced"; },
         {},
         {},
         0ms,
         "dynamic_group_hibernate_failed,c1_catalog_cg,hibernate deferred until group is quiesced",
         {"hibernate,c1_catalog_cg"}},
        {"unknown group registers hibernated", Registered(2, false), nullptr, {}, {}, 0ms, "ok", {"ensure,cg,0"}},
        {"confirm refuses a hibernation",
         Registered(2, false),
         nullptr,
         {},
         [] { return std::string("nope"); },
         0ms,
         "nope",
         {"ensure,cg,0"}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        // A new coordinator and host for each case, so no generation, queued attempt or recorded
        // call carries over from the case before.
        Coordinator coordinator;
        auto host = std::make_shared<FakeHost>();
        // Must come before setup, which overwrites the row in the superseded cases: target
        // generation 4 against an observed 5.
        host->row = tc.target;
        if (tc.setup) tc.setup(*host);
        int reconcile_requests = 0;
        // The default value means no deadline. Without one, a group that has no leader is reported
        // as not ready instead of being polled until a timeout.
        Coordinator::Deadline deadline{};
        if (tc.deadline > 0ms) deadline = Coordinator::Clock::now() + tc.deadline;
        if (tc.deadline < 0ms) deadline = Coordinator::Clock::now() - 1ms;
        // The lambda holds a shared_ptr, so here the host can be locked for as long as the attempt
        // wants it. The test on queued attempts covers a host that goes away.
        const std::string text = MurreConvergeCatalogGroupResidency(
            coordinator, [host] { return host; }, "cg", tc.target, tc.prepare, deadline, tc.confirm,
            [&] { ++reconcile_requests; });
        EXPECT_EQ(text, tc.expected);
        // A caller that timed out may return while its attempt still runs.
        std::vector<std::string> calls;
        {
            std::lock_guard lock(host->mutex);
            calls = host->calls;
        }
        EXPECT_EQ(calls, tc.calls);
        // Only an attempt that ran and failed asks for a reconcile pass.
        EXPECT_EQ(reconcile_requests, text.rfind("ok", 0) != 0 && tc.target.registered ? 1 : 0);
    }
}

// A queued attempt does not keep its activation alive; once it is gone the attempt stops.
TEST(ResidencyConvergence, QueuedAttemptsHoldTheirHostWeakly) {
    // Declared before the futures because those from std::async wait in their destructors, and
    // their tasks still use the coordinator until then.
    Coordinator coordinator;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::vector<std::future<std::string>> busy;
    // Four runs under different names fill the workers, so that the attempt for "cg" has to wait
    // in the queue.
    for (int i = 0; i < 4; ++i)
        busy.push_back(std::async(std::launch::async, [&, i] {
            return coordinator.Run("busy" + std::to_string(i), 1, true, [released] {
                released.wait();
                return std::string("ok");
            });
        }));
    // Waits until all four are really running; otherwise "cg" could get a worker at once. The loop
    // gives up after 2000 rounds, so a stuck coordinator does not hang it here.
    for (int i = 0; i < 2000 && coordinator.Metrics().active_workers < 4; ++i) std::this_thread::sleep_for(1ms);
    auto host = std::make_shared<FakeHost>();
    host->row = Registered(1, true);
    std::weak_ptr<FakeHost> weak = host;
    // Captures the weak pointer alone. A shared_ptr in this lambda would keep the host alive and
    // defeat the check below.
    MurreResidencyHostLock lock = [weak]() -> std::shared_ptr<MurreCatalogGroupResidencyHost> { return weak.lock(); };
    auto queued = std::async(std::launch::async, [&] {
        return MurreConvergeCatalogGroupResidency(coordinator, lock, "cg", Registered(1, true), {}, {}, {}, {});
    });
    // The attempt has to be in the queue before the host is dropped, or the test would not show
    // what queueing does to the host's lifetime.
    for (int i = 0; i < 2000 && coordinator.Metrics().queued < 1; ++i) std::this_thread::sleep_for(1ms);
    // Must precede release.set_value(): once a worker is free, the attempt could still lock a
    // living host and act on it.
    host.reset();
    EXPECT_TRUE(weak.expired());
    release.set_value();
    EXPECT_EQ(queued.get(), "dynamic_group_lifecycle_stopped,cg");
    for (auto& f : busy) f.get();
}

// Candidates are resident, quiesced groups with a known name; the one with the lowest
// last_activity_tick is chosen, and an empty string means there is none.
TEST(ResidencyEviction, OldestQuiescedResidentOtherThanBaseAndRequester) {
    auto status = [](std::string rid, bool resident, MurreQuiesceState q, std::uint64_t tick) {
        MurreMultiRaftGroupStatus s;
        s.raft_group_id = std::move(rid);
        s.resident = resident;
        s.quiesce_state = q;
        s.last_activity_tick = tick;
        return s;
    };
    const auto Q = MurreQuiesceState::quiesced;
    const std::unordered_map<std::string, std::string> names = {
        {"r_a", "a"}, {"r_b", "b"}, {"r_c", "c"}, {"r_d", "d"}, {"base", "base"}};
    struct EvictionCase {
        std::vector<MurreMultiRaftGroupStatus> statuses;
        std::string requesting, expected;
    };
    // In the third row b and c tie at tick 3 ahead of a at 9, and b wins. In the fourth the
    // requester b is passed over despite its older tick, leaving a. An id absent from names is
    // skipped even at tick 0, and quiescing does not yet count as quiesced.
    const std::vector<EvictionCase> cases = {
        {{}, "x", ""},
        {{status("base", true, Q, 1), status("r_a", true, Q, 9)}, "x", "a"},
        {{status("r_a", true, Q, 9), status("r_b", true, Q, 3), status("r_c", true, Q, 3)}, "x", "b"},
        {{status("r_a", true, Q, 9), status("r_b", true, Q, 3)}, "b", "a"},
        {{status("r_a", false, Q, 1), status("r_b", true, MurreQuiesceState::idle, 1), status("r_c", true, Q, 5)},
         "x",
         "c"},
        {{status("unknown", true, Q, 0), status("r_d", true, Q, 7)}, "x", "d"},
        {{status("r_a", true, MurreQuiesceState::quiescing, 0)}, "x", ""},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(MurreChooseIdleCatalogGroupForEviction(cases[i].statuses, "base", names, cases[i].requesting),
                  cases[i].expected);
    }
}

TEST(ResidencyHolds, FireOnceForTheirCatalogGroupAndCap) {
    // The requested 40000 ms is cut to 30000. The 39 characters compared end inside "true", which
    // is enough to see that the hold is armed.
    EXPECT_EQ(MurreSetCatalogGroupReactivationHoldForTesting("cg", 40000).substr(0, 39),
              "catalog_group=cg,hold_ms=30000,armed=tr");
    // An empty name disarms even with a duration of 10 ms, which the end of this test uses to
    // clean up.
    EXPECT_EQ(MurreSetCatalogGroupReactivationHoldForTesting("", 10).find("armed=false") != std::string::npos, true);
    // Replaces the 30-second hold armed above, which would otherwise delay the attempt for "cg".
    MurreSetCatalogGroupReactivationHoldForTesting("cg", 40);
    MurreSetCatalogGroupReadyHoldForTesting("cg", 30);
    Coordinator coordinator;
    auto host = std::make_shared<FakeHost>();
    host->row = Registered(1, true);
    host->statuses = {Status(true, true, 1)};
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(MurreConvergeCatalogGroupResidency(coordinator, [host] { return host; }, "cg", Registered(1, true), {},
                                                 {}, {}, {}),
              "ok");
    // Both holds lie on the path of one attempt and run one after the other, so 40 ms and 30 ms
    // add up to at least 70 ms.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 70ms);
    const std::string reactivation = MurreCatalogGroupReactivationHoldStatusForTesting();
    EXPECT_NE(reactivation.find("armed=false"), std::string::npos) << reactivation;
    EXPECT_NE(reactivation.find(",entered=1,completed=1"), std::string::npos) << reactivation;
    EXPECT_NE(MurreCatalogGroupReadyHoldStatusForTesting().find(",entered=1,completed=1"), std::string::npos);
    // Another catalog group passes an armed hold untouched.
    MurreSetCatalogGroupReactivationHoldForTesting("other", 5000);
    // Had the hold for "other" been taken by "cg", it would have been used up and the check for
    // armed=true below would fail.
    EXPECT_EQ(MurreConvergeCatalogGroupResidency(coordinator, [host] { return host; }, "cg", Registered(1, true), {},
                                                 {}, {}, {}),
              "ok");
    EXPECT_NE(MurreCatalogGroupReactivationHoldStatusForTesting().find("armed=true"), std::string::npos);
    // The holds are set through free functions and not through this coordinator, so they are
    // cleared here lest they reach later tests in the same process.
    MurreSetCatalogGroupReactivationHoldForTesting("", 0);
    MurreSetCatalogGroupReadyHoldForTesting("", 0);
}

// The registry read over the base group's catalog (an activation without physical catalogs
// reads the node's own database).
TEST(ResidencyRegistryRead, RowsOfTheBaseGroupOnly) {
    activation_test::Node node;
    auto params = node.Params(1);
    params.replicated_entry_apply = false;
    auto a = node.Activate(params);
    ASSERT_TRUE(a);
    // The registry table does not exist yet. The read must throw in that case and not report the
    // group as unregistered.
    EXPECT_NE(activation_test::ErrorOf([&] {
                  a->CatalogGroupResidency("sales");
              }).find("dynamic group residency read failed: "),
              std::string::npos);
    Connection c(node.db);
    const std::string base = a->BaseGroupId();
    // Created without a primary key, so that duplicate rows and NULLs can be inserted below.
    ASSERT_FALSE(c.Query("CREATE SCHEMA murre_internal; CREATE TABLE murre_internal.catalog_group_registry("
                         "owner_group_id VARCHAR, catalog_group VARCHAR, desired_resident BOOLEAN, "
                         "residency_generation UBIGINT)")
                     ->HasError());
    // Takes resident and generation as SQL text, which allows NULL and the full UBIGINT range to
    // be written directly.
    auto insert = [&](const std::string& owner, const std::string& cg, const std::string& resident,
                      const std::string& generation) {
        auto r = c.Query("INSERT INTO murre_internal.catalog_group_registry VALUES ('" + owner + "', '" + cg + "', " +
                         resident + ", " + generation + ")");
        ASSERT_FALSE(r->HasError()) << r->GetError();
    };
    insert(base, "sales", "true", "18446744073709551615");
    insert(base, "twice", "true", "1");
    insert(base, "twice", "false", "2");
    insert(base, "null_resident", "NULL", "1");
    insert(base, "null_generation", "false", "NULL");
    insert("another_group", "theirs", "false", "3");
    insert(base, "Sales Data!", "false", "0");
    struct ReadCase {
        std::string cg;
        bool registered, resident;
        std::uint64_t generation;
    };
    // Rows that are duplicated, hold a NULL or belong to another owner read the same as no row:
    // not registered, resident, generation 0. The name with quotes must be compared as a value; as
    // SQL text its OR would match other rows.
    const std::vector<ReadCase> cases = {
        {"sales", true, true, std::numeric_limits<std::uint64_t>::max()},
        {"Sales Data!", true, false, 0},
        {"ghost", false, true, 0},
        {"twice", false, true, 0},
        {"null_resident", false, true, 0},
        {"null_generation", false, true, 0},
        {"theirs", false, true, 0},
        {"sales' OR '1'='1", false, true, 0},
    };
    // Taken after the failed read above, so that the difference covers just the loop.
    const auto reads_before = a->CatalogGroupLifecycleMetrics().residency_point_reads;
    for (const auto& rc : cases) {
        SCOPED_TRACE(rc.cg);
        const auto s = a->CatalogGroupResidency(rc.cg);
        EXPECT_EQ(s.registered, rc.registered);
        EXPECT_EQ(s.desired_resident, rc.resident);
        EXPECT_EQ(s.residency_generation, rc.generation);
    }
    // One point read for each lookup, found or not: eight cases raise the counter by eight.
    EXPECT_EQ(a->CatalogGroupLifecycleMetrics().residency_point_reads, reads_before + cases.size());
    // Through the activation: an unregistered name never reaches a worker; a registered one
    // is created and converges once it has a leader.
    EXPECT_EQ(a->ConvergeCatalogGroupResidency("ghost", a->CatalogGroupResidency("ghost")),
              "dynamic_group_residency_not_registered,ghost");
    // The deadline gives the newly created group up to five seconds to elect a leader; without
    // one, a group still lacking a leader would be reported as not ready.
    EXPECT_EQ(a->ConvergeCatalogGroupResidency("sales", a->CatalogGroupResidency("sales"), {},
                                               std::chrono::steady_clock::now() + 5s),
              "ok");
    EXPECT_TRUE(a->StatusForGroup(a->CatalogGroupRaftId("sales"))->resident);
    // The requester itself is not a candidate and neither is the base group, so nothing is offered
    // for eviction.
    EXPECT_EQ(a->IdleCatalogGroupForEviction("sales"), "");
}

}  // namespace residency_test
}  // namespace duckdb
