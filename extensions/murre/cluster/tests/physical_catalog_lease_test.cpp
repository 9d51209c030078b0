// Read leases: who gets one, the last reader's detach, and closes racing acquisitions.
#include <atomic>
#include <thread>
#include <vector>

#include "extensions/murre/cluster/tests/physical_catalog_test_support.hpp"

namespace physical_catalog_test {
namespace {

// Follows a catalog from opening, through its count of active readers, to its detach. A close
// without readers detaches at once; with readers it returns false and leaves the detach pending
// for the last lease released, unless the catalog is opened again first. The sequential tests pin
// flags and counters after each step, and the threaded ones race acquisitions against closes and
// check the totals after joining. The last two tests show that a lease also owns the registry it
// came from, so that the registry can outlive the fixture's handle.
TEST_F(PhysicalCatalogTest, LeasesOnlyForOpenCatalogs) {
    EXPECT_FALSE(registry->AcquireReadCatalog("unknown"));
    registry->PrepareCatalog(Ref("prepared"));
    EXPECT_FALSE(registry->AcquireReadCatalog("prepared"));
    EXPECT_EQ(Status("prepared").active_readers, 0u);
    registry->OpenApplyCatalog(Ref("closing"));
    auto held = registry->AcquireReadCatalog("closing");
    ASSERT_TRUE(held);
    EXPECT_FALSE(registry->CloseApplyCatalog("closing"));
    EXPECT_FALSE(registry->AcquireReadCatalog("closing"));
    // Only the held lease counts. A refused acquisition must leave no reader behind, or the
    // pending detach would wait for a release that never comes.
    EXPECT_EQ(Status("closing").active_readers, 1u);
    // Reopening cancels the pending detach, and leases are granted again.
    registry->OpenApplyCatalog(Ref("closing"));
    auto again = registry->AcquireReadCatalog("closing");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->State()->group_id, "closing");
    // The lease taken before the close still counts after the reopening, so the old one and the
    // new one make two.
    EXPECT_EQ(Status("closing").active_readers, 2u);
}

// Walks through a deferred detach twice, first succeeding and then failing, and checks that a
// failure loses neither the pending mark nor the chance to try again.
TEST_F(PhysicalCatalogTest, TheLastReaderDetachesAClosedCatalog) {
    registry->OpenApplyCatalog(Ref("w"));
    auto first = registry->AcquireReadCatalog("w");
    auto second = registry->AcquireReadCatalog("w");
    EXPECT_FALSE(registry->CloseApplyCatalog("w"));
    first.reset();
    auto s = Status("w");
    // Still attached, no longer open, with a detach pending: the state between a close and the
    // last release.
    EXPECT_EQ(Flags(s), "A-P");
    EXPECT_EQ(s.active_readers, 1u);
    second.reset();
    s = Status("w");
    EXPECT_EQ(Flags(s), "---");
    EXPECT_EQ(s.active_readers, 0u);
    EXPECT_EQ(s.detach_count, 1u);
    // A failed detach by the last reader stays pending for the next close.
    registry->OpenApplyCatalog(Ref("w"));
    auto third = registry->AcquireReadCatalog("w");
    EXPECT_FALSE(registry->CloseApplyCatalog("w"));
    // Set just before the release, because dropping the third lease is what runs the detach. The
    // single injected failure is used up there, so the close that follows can succeed.
    MurrePhysicalCatalogRegistry::InjectDetachFailuresForTesting(1);
    third.reset();
    s = Status("w");
    EXPECT_EQ(Flags(s), "A-P");
    EXPECT_EQ(s.detach_failures, 1u);
    // No reader is left, so this close carries out the pending detach itself and returns true. The
    // count of 2 covers the detach in the first half and this one; the failed attempt is counted
    // in detach_failures only.
    EXPECT_TRUE(registry->CloseApplyCatalog("w"));
    EXPECT_EQ(Status("w").detach_count, 2u);
}

TEST_F(PhysicalCatalogTest, AReaderReferenceWithoutALeaseIsReleasedByHand) {
    registry->OpenApplyCatalog(Ref("w"));
    auto state = registry->FindCatalog("w");
    // Adds a reader with no lease object to take it off again, so ReleaseReadCatalog has to be
    // called for it. As this is the last reader of a closed catalog, that call also detaches.
    state->active_readers.Add(MurrePhysicalCatalogState::kUnleasedReaderStripe);
    EXPECT_FALSE(registry->CloseApplyCatalog("w"));
    registry->ReleaseReadCatalog(state);
    EXPECT_EQ(Flags(Status("w")), "---");
}

TEST_F(PhysicalCatalogTest, ALeaseWithoutOwnerHoldsAndBindsNothing) {
    registry->OpenApplyCatalog(Ref("w"));
    auto state = registry->FindCatalog("w");
    {
        // Built directly instead of through AcquireReadCatalog, so no reader was counted for it.
        // Its destructor must not take one off either, which the count of 0 after this scope
        // confirms.
        MurrePhysicalCatalogReadLease orphan(nullptr, state);
        Connection c(*db);
        const std::string none = "physical catalog read lease has no registry owner";
        EXPECT_EQ(Refusal([&] { orphan.BindInternalConnection(c); }), none);
        EXPECT_EQ(Refusal([&] { orphan.BindUserConnection(c, "11111111-1111-1111-1111-111111111111", 70); }), none);
        // The missing owner is reported before the operation kind is looked at: the same arguments
        // on a real lease, further down, get the refusal about the operation class.
        EXPECT_EQ(Refusal([&] {
                      orphan.BindUserExecutionConnection(c, "11111111-1111-1111-1111-111111111111", 70,
                                                         static_cast<CatalogOperationKind>(0), "x");
                  }),
                  none);
        // Unlike the other bindings, this one reports the missing owner by returning false and
        // does not throw.
        EXPECT_FALSE(orphan.BindConnectionToDefault(c));
        EXPECT_EQ(Sql(c, "SELECT current_catalog"), "ok node");
    }
    EXPECT_EQ(Status("w").active_readers, 0u);
    auto lease = registry->AcquireReadCatalog("w");
    Connection c(*db);
    EXPECT_EQ(Refusal([&] {
                  lease->BindUserExecutionConnection(c, "11111111-1111-1111-1111-111111111111", 70,
                                                     static_cast<CatalogOperationKind>(0), "x");
              }),
              "user execution target is forbidden for this operation class");
}

// Eight threads, a thousand leases each on two groups, while one group is closed: every lease
// is the group asked for, and the closed group is detached once, by whoever left last.
// Leases taken on several threads count in several stripes; released from another thread, in
// any order, the catalog stays attached until the very last one, which detaches it once.
TEST_F(PhysicalCatalogTest, LeasesOfManyThreadsDetachOnlyWithTheLast) {
    registry->OpenApplyCatalog(Ref("w"));
    // Sized up front, so every thread writes to its own element and the vector never reallocates
    // under them.
    std::vector<std::shared_ptr<MurrePhysicalCatalogReadLease>> leases(6);
    std::vector<std::thread> threads;
    for (auto& lease : leases) {
        threads.emplace_back([&] { lease = registry->AcquireReadCatalog("w"); });
    }
    for (auto& t : threads) t.join();
    for (auto& lease : leases) ASSERT_TRUE(lease);
    EXPECT_EQ(Status("w").active_readers, 6u);
    EXPECT_FALSE(registry->CloseApplyCatalog("w"));
    // Index 2 is left out, so that lease is the last. All releases run on the main thread, not on
    // the threads that took the leases, so a count may come off from a thread other than the one
    // that added it.
    for (std::size_t i : {3, 0, 5, 1, 4}) {
        leases[i].reset();
        auto s = Status("w");
        EXPECT_EQ(Flags(s), "A-P");
        EXPECT_EQ(s.detach_count, 0u);
    }
    EXPECT_EQ(Status("w").active_readers, 1u);
    leases[2].reset();
    auto s = Status("w");
    EXPECT_EQ(Flags(s), "---");
    EXPECT_EQ(s.active_readers, 0u);
    EXPECT_EQ(s.detach_count, 1u);
}

TEST_F(PhysicalCatalogTest, EightThreadsOfLeasesAgainstAConcurrentClose) {
    registry->OpenApplyCatalog(Ref("even"));
    registry->OpenApplyCatalog(Ref("odd"));
    std::atomic<int> wrong{0}, granted_after_close{0};
    std::atomic<bool> closed{false};
    std::atomic<int> started{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        // The index is captured by value because the loop goes on changing it while the threads
        // run.
        threads.emplace_back([&, i] {
            const std::string group = (i % 2) ? "odd" : "even";
            started++;
            for (int n = 0; n < 1000; ++n) {
                // Read before the acquisition on purpose. If the close had already returned by
                // then, a lease is an error; a flag read afterwards would also blame leases
                // granted just before the close.
                bool was_closed = closed.load();
                auto lease = registry->AcquireReadCatalog(group);
                if (lease && lease->State()->group_id != group) wrong++;
                // The odd group is never closed, so an empty result is wrong at any time.
                if (group == "odd" && !lease) wrong++;
                if (group == "even" && lease && was_closed) granted_after_close++;
            }
        });
    }
    while (started.load() < 8) std::this_thread::yield();
    // Whether the close detaches at once depends on whether a lease happens to be live at that
    // moment, so the result is only printed on failure. Either way there must be exactly one
    // detach by the end.
    bool detached_at_close = registry->CloseApplyCatalog("even");
    closed = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(granted_after_close.load(), 0);
    auto s = Status("even");
    EXPECT_EQ(Flags(s), "---") << detached_at_close;
    EXPECT_EQ(s.active_readers, 0u);
    EXPECT_EQ(s.detach_count, 1u);
    EXPECT_EQ(s.detach_failures, 0u);
    EXPECT_EQ(Flags(Status("odd")), "AO-");
    EXPECT_EQ(Status("odd").active_readers, 0u);
}

// Close against acquire, many rounds: never a lease on a detached catalog, never a detach
// missed or doubled.
TEST_F(PhysicalCatalogTest, CloseRacingAcquireDetachesExactlyOnce) {
    auto ref = Ref("race");
    Connection control(*db);
    for (int round = 0; round < 25; ++round) {
        SCOPED_TRACE(round);
        registry->OpenApplyCatalog(ref);
        std::atomic<bool> go{false}, stop{false};
        std::atomic<int> stale{0};
        std::vector<std::thread> readers;
        for (int i = 0; i < 4; ++i) {
            readers.emplace_back([&] {
                while (!go.load()) std::this_thread::yield();
                while (!stop.load()) {
                    auto lease = registry->AcquireReadCatalog("race");
                    // A live lease must hold off the detach, so a cleared attached flag seen
                    // through one means the acquisition slipped in behind a close.
                    if (lease && !(lease->State()->flags.load() & MurrePhysicalCatalogState::kAttached)) stale++;
                }
            });
        }
        go = true;
        // Moves the close to a different point of the readers' loops: 0, 200, 400, 600 or 800
        // microseconds after the start, so round 7 waits 400.
        std::this_thread::sleep_for(std::chrono::microseconds(200 * (round % 5)));
        registry->CloseApplyCatalog("race");
        stop = true;
        // Joining ends the last possible lease, so whichever side had to detach has done it before
        // the state is read.
        for (auto& t : readers) t.join();
        auto s = Status("race");
        EXPECT_EQ(stale.load(), 0);
        EXPECT_EQ(Flags(s), "---");
        EXPECT_EQ(s.active_readers, 0u);
        // The counters run on across rounds, so round 0 expects 1 and round 24 expects 25.
        // Comparing every round shows the exact one that missed or doubled a detach.
        EXPECT_EQ(s.detach_count, static_cast<uint64_t>(round + 1));
        EXPECT_EQ(s.attach_count, static_cast<uint64_t>(round + 1));
        // Asks the engine as well, since the registry's flags alone wouldn't show a database that
        // was left attached.
        ASSERT_EQ(Sql(control, "SELECT count(*) FROM duckdb_databases() WHERE database_name = '" +
                                   ref.physical_catalog_alias + "'"),
                  "ok 0");
    }
}

// The owner's handle (leases counting on stripe anchors) and a registry made with make_shared
// (leases counting on its own count) keep the same lifetime: the registry outlives its owner
// while a lease lives, grants leases through that lease, and detaches everything when the last goes.
TEST_F(PhysicalCatalogTest, ALeaseKeepsItsRegistryAlive) {
    // The fixture's own handle has to be tried first, because the pass drops it; the second pass
    // builds a registry of its own.
    for (bool handle : {true, false}) {
        SCOPED_TRACE(handle ? "handle" : "make_shared");
        if (!handle) {
            registry.reset();
            registry = std::make_shared<MurrePhysicalCatalogRegistry>(*db->instance);
        }
        registry->OpenApplyCatalog(Ref("w"));
        auto lease = registry->AcquireReadCatalog("w");
        ASSERT_TRUE(lease);
        // Weak, so the test can watch the registry without keeping it alive. A second one is taken
        // from the other lease, since each lease may hold the registry through a different owner
        // count, and both must expire.
        std::weak_ptr<MurrePhysicalCatalogRegistry> weak = lease->Registry();
        registry.reset();
        ASSERT_FALSE(weak.expired());
        Connection c(*db);
        lease->BindInternalConnection(c);
        EXPECT_EQ(Sql(c, "SELECT current_catalog"), "ok " + Ref("w").physical_catalog_alias);
        // With the owner's handle gone, the lease is the only way left to reach the registry.
        auto second = lease->Registry()->AcquireReadCatalog("w");
        ASSERT_TRUE(second);
        std::weak_ptr<MurrePhysicalCatalogRegistry> last = second->Registry();
        lease.reset();
        ASSERT_FALSE(last.expired());
        EXPECT_EQ(second->State()->active_readers.Sum(), 1);
        second.reset();
        EXPECT_TRUE(weak.expired());
        EXPECT_TRUE(last.expired());
        Connection control(*db);
        EXPECT_EQ(Sql(control, "SELECT count(*) FROM duckdb_databases() WHERE database_name LIKE 'murre_group_%'"),
                  "ok 0");
    }
}

// The owner drops its handle while threads take leases through the leases they hold: nothing
// is refused or lost, and the registry goes, detaching its catalog, with the last lease.
TEST_F(PhysicalCatalogTest, TheOwnerLetsGoWhileLeasesAreTakenThroughOtherLeases) {
    registry->OpenApplyCatalog(Ref("w"));
    std::atomic<int> started{0}, refused{0};
    std::atomic<bool> dropped{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        auto held = registry->AcquireReadCatalog("w");
        ASSERT_TRUE(held);
        // The lease is moved into the thread, so the main thread keeps none. The lambda is mutable
        // because it replaces the lease it holds.
        threads.emplace_back([&, held = std::move(held)]() mutable {
            started++;
            // Runs at least 2000 turns and goes on until the owner has let go, so some
            // acquisitions are certain to happen after the drop.
            for (int n = 0; n < 2000 || !dropped.load(); ++n) {
                auto next = held->Registry()->AcquireReadCatalog("w");
                if (!next) {
                    refused++;
                    break;
                }
                // On turns 0, 7, 14 and so on the new lease takes the place of the held one, which
                // is released; on the others the new lease ends with the turn. Ownership of the
                // registry thus passes from lease to lease.
                if (n % 7 == 0) held = std::move(next);
            }
        });
    }
    while (started.load() < 4) std::this_thread::yield();
    // The threads reach the registry only through their leases and never read this pointer, so
    // resetting it while they run is no data race.
    registry.reset();
    dropped = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(refused.load(), 0);
    Connection control(*db);
    EXPECT_EQ(Sql(control, "SELECT count(*) FROM duckdb_databases() WHERE database_name LIKE 'murre_group_%'"), "ok 0");
}

}  // namespace
}  // namespace physical_catalog_test
