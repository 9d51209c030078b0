/*
 * Drives MurreDurableReconciler one pass at a time against a fake host, then runs the SQL reader
 * on an in-memory database. In a full pass the reconciler opens a reader through the host, reads
 * the revision, the registry rows and the groupings, converges catalog groups, publishes the
 * groupings and, with live routing, reconciles tables. The tests set the host's fields as input,
 * and afterwards look at the calls it recorded and at Metrics and RefusalReason. The pause gate is
 * shared by the whole process, so a test that sets it has to put it back.
 */
#include "extensions/murre/cluster/durable_reconcile.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "duckdb.hpp"
#include "duckdb/common/exception.hpp"
#include "extensions/murre/cluster/activation.hpp"

namespace duckdb {
namespace durable_reconcile_test {

using namespace std::chrono_literals;

// The first flag marks the state as registered, so rows built here are usable ones. Unregistered
// states come from the SQL reader in the last test.
MurreDurableReconcileRow Row(std::string cg, bool resident, std::uint64_t generation) {
    return {std::move(cg), {true, resident, generation}};
}

MurreSqlTableGrouping Grouping(std::string table, MurreSqlGroupMode mode) {
    MurreSqlTableGrouping g;
    g.tenant_id = "t";
    g.catalog_id = "c";
    g.table_key = std::move(table);
    g.mode = mode;
    return g;
}

// A leader of -1 means that the group has no leader, which the sweep treats as not yet ready even
// when the group is running and resident.
MurreMultiRaftGroupStatus GroupStatus(bool running, bool resident, bool hibernated, std::int64_t leader) {
    MurreMultiRaftGroupStatus s;
    s.state = running ? MurreMultiRaftGroupState::running : MurreMultiRaftGroupState::stopped;
    s.resident = resident;
    s.hibernated = hibernated;
    s.leader_raft_id = leader;
    return s;
}

// Declared ahead because the reader keeps a reference to the host while the host creates the
// reader. The reader's methods are defined below the host, where its fields are known.
struct FakeHost;

struct FakeReader final : MurreDurableReconcileReader {
    // Not owned: the host must outlive the reader it hands out. Reads go to the host's current
    // fields, so a test can change them between passes.
    FakeHost& h;
    explicit FakeReader(FakeHost& host) : h(host) {}
    std::uint64_t Revision() override;
    std::vector<MurreDurableReconcileRow> RegistryRows(const std::string&) override;
    std::vector<MurreSqlTableGrouping> Groupings() override;
};

// Holds both the scripted input and the record of what the reconciler did. Defaults describe a
// host where things succeed: no open error, convergence answers ok, the snapshot is accepted and
// no table is rejected.
struct FakeHost : MurreDurableReconcileHost {
    std::string base = "base";
    bool live = false;
    std::string open_error;
    std::deque<std::uint64_t> revisions;  // handed out in turn; the last one repeats
    std::uint64_t revision_reads = 0, row_reads = 0;
    std::vector<MurreDurableReconcileRow> rows;
    std::vector<MurreSqlTableGrouping> groupings;
    std::set<std::string> local;
    std::map<std::string, MurreMultiRaftGroupStatus> statuses;
    std::map<std::string, std::string> results;  // catalog group -> convergence result; default "ok"
    std::vector<std::string> converged;
    bool accept_snapshot = true;
    std::uint64_t published = 0;
    std::map<std::string, std::string> table_rejections;
    std::vector<std::string> tables;
    int reconcile_requests = 0;

    std::string BaseGroupId() override { return base; }
    bool LiveDmlRouting() override { return live; }
    // The fixed value 11 is checked again in ReplaceAllGroupings, which proves that the reconciler
    // hands back the publication revision it was given and not the durable one.
    std::uint64_t SqlGroupPublicationRevision() override { return 11; }
    std::unique_ptr<MurreDurableReconcileReader> OpenReader(const std::string&) override {
        if (!open_error.empty()) throw InvalidInputException(open_error);
        return std::make_unique<FakeReader>(*this);
    }
    std::string CatalogGroupRaftId(const std::string& cg) override { return "rid_" + cg; }
    bool IsLocalGroup(const std::string& rid) override { return local.count(rid) != 0; }
    std::optional<MurreMultiRaftGroupStatus> StatusForGroup(const std::string& rid) override {
        auto it = statuses.find(rid);
        return it == statuses.end() ? std::nullopt : std::optional(it->second);
    }
    std::string Converge(const std::string& cg, const MurreCatalogGroupResidencyState& s) override {
        // Recorded before the result is chosen, so refused and failing convergences show up in the
        // list too.
        converged.push_back(cg);
        if (!s.registered) return "dynamic_group_residency_not_registered," + cg;
        auto it = results.find(cg);
        return it == results.end() ? "ok" : it->second;
    }
    bool ReplaceAllGroupings(std::vector<MurreSqlTableGrouping> g, std::uint64_t revision) override {
        EXPECT_EQ(revision, 11u);
        // Stays at its old value when the snapshot is refused, so published counts accepted
        // groupings.
        if (accept_snapshot) published = g.size();
        return accept_snapshot;
    }
    MurreTableReconcileOutcome ReconcileTable(const MurreSqlTableGrouping& g) override {
        // Recorded before the outcome is chosen, so rejected tables are listed as well. A table
        // without an entry in table_rejections gets the default outcome, which counts as no
        // failure.
        tables.push_back(g.table_key);
        auto it = table_rejections.find(g.table_key);
        return it == table_rejections.end() ? MurreTableReconcileOutcome{}
                                            : MurreTableReconcileOutcome{true, it->second};
    }
    void RequestReconcile() override { ++reconcile_requests; }
};

std::uint64_t FakeReader::Revision() {
    ++h.revision_reads;
    // With {1, 2} the first read gives 1 and the second 2, and later reads stay at 2, as the last
    // value is not popped. An empty queue reads as 0.
    const std::uint64_t r = h.revisions.empty() ? 0 : h.revisions.front();
    if (h.revisions.size() > 1) h.revisions.pop_front();
    return r;
}
std::vector<MurreDurableReconcileRow> FakeReader::RegistryRows(const std::string&) {
    ++h.row_reads;
    return h.rows;
}
std::vector<MurreSqlTableGrouping> FakeReader::Groupings() {
    return h.groupings;
}

TEST(DurableReconcile, UnchangedRevisionReadsOnlyTheAggregate) {
    MurreDurableReconciler r;
    FakeHost none;
    // Without a base group the pass ends before it reads anything and is not counted.
    none.base = "";
    r.Pass(none);
    EXPECT_EQ(none.revision_reads, 0u);
    EXPECT_EQ(r.Metrics().passes, 0u);

    FakeHost h;
    h.revisions = {5};
    h.rows = {Row("a", true, 1), Row("b", false, 0)};
    h.groupings = {Grouping("k0", MurreSqlGroupMode::DEFAULT_GROUP), Grouping("k1", MurreSqlGroupMode::NAMED_GROUP)};
    r.Pass(h);
    // Neither row is local: both converge in the activation sweep whatever they ask for.
    EXPECT_EQ(h.converged, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(h.published, 2u);
    EXPECT_TRUE(h.tables.empty());  // no live routing
    auto m = r.Metrics();
    EXPECT_EQ(m.passes, 1u);
    EXPECT_EQ(m.attempts, 2u);
    EXPECT_EQ(m.successes, 2u);
    // The revision is recorded because nothing failed. While something is pending it stays back,
    // as the next test shows.
    EXPECT_EQ(m.revision, 5u);
    // Cleared so that the counts below belong to the second pass alone. That pass finds the
    // recorded 5 again and stops after one read, leaving the rows untouched.
    h.revision_reads = h.row_reads = 0;
    r.Pass(h);
    EXPECT_EQ(h.revision_reads, 1u);
    EXPECT_EQ(h.row_reads, 0u);
    EXPECT_EQ(r.Metrics().passes, 1u);
    // A value other than the recorded 5 brings on a full pass. It runs at once, since the 500 ms
    // spacing applies after failures and nothing is pending here.
    h.revisions = {6};
    r.Pass(h);
    EXPECT_EQ(r.Metrics().passes, 2u);
    EXPECT_EQ(r.Metrics().revision, 6u);
}

TEST(DurableReconcile, SweepsPendingKeysAndTheRetrySpacing) {
    MurreDurableReconciler r;
    FakeHost h;
    h.revisions = {3};
    // The four rows cover both wishes, met and unmet. led is wanted and has leader 1, and released
    // is unwanted and hibernated, so both are left alone. release_me is unwanted but still
    // running, and wanted has no leader, so these two converge, in row order.
    h.rows = {Row("led", true, 2), Row("released", false, 4), Row("release_me", false, 5), Row("wanted", true, 1)};
    h.local = {"rid_led", "rid_released", "rid_release_me", "rid_wanted"};
    h.statuses["rid_released"] = GroupStatus(false, false, true, -1);
    h.statuses["rid_release_me"] = GroupStatus(true, true, false, 1);
    h.statuses["rid_led"] = GroupStatus(true, true, false, 1);
    h.statuses["rid_wanted"] = GroupStatus(true, true, false, -1);
    h.results["wanted"] = "dynamic_group_not_ready,rid_wanted";
    // A deferred hibernation is counted as a failure like any other and keeps the group pending
    // for a later pass.
    h.results["release_me"] =
        "dynamic_group_hibernate_failed,rid_release_me,hibernate deferred until group is quiesced";
    r.Pass(h);
    EXPECT_EQ(h.converged, (std::vector<std::string>{"release_me", "wanted"}));
    auto m = r.Metrics();
    EXPECT_EQ(m.attempts, 2u);
    EXPECT_EQ(m.failures, 2u);
    EXPECT_EQ(m.pending, 2u);
    // Failures are recorded under the raft id, not the catalog group name. wanted comes after
    // release_me in the rows, so its failure is the last one.
    EXPECT_EQ(m.last_group, "rid_wanted");
    EXPECT_EQ(m.revision, 0u);  // something is pending
    // The text is the quarantine prefix, the key asked for and then the stored error, which here
    // carries the raft id once more. A group that is not pending gives an empty string.
    EXPECT_EQ(r.RefusalReason("rid_wanted"),
              "dynamic_group_reconcile_quarantined,rid_wanted,dynamic_group_not_ready,rid_wanted");
    EXPECT_EQ(r.RefusalReason("rid_led"), "");

    // Within 500 ms of the start nothing runs, not even the aggregate.
    h.revision_reads = 0;
    // The revision stays 0 in the metrics while the durable one is 3, so it is the spacing and not
    // an unchanged revision that stops this pass.
    r.Pass(h);
    EXPECT_EQ(h.revision_reads, 0u);
    // Slightly more than the 500 ms spacing, so the next pass is due.
    std::this_thread::sleep_for(510ms);
    // The wanted group has a leader now; the hibernation went through.
    h.statuses["rid_wanted"] = GroupStatus(true, true, false, 1);
    // This group now matches its row, so it leaves the pending set without a convergence. It adds
    // no attempt either: the total goes from 2 to 3 for wanted alone.
    h.statuses["rid_release_me"] = GroupStatus(false, false, true, -1);
    h.converged.clear();
    r.Pass(h);
    EXPECT_TRUE(h.converged.empty());
    m = r.Metrics();
    EXPECT_EQ(m.passes, 2u);
    EXPECT_EQ(m.attempts, 3u);  // the formerly pending, now led group counts once
    EXPECT_EQ(m.successes, 1u);
    EXPECT_EQ(m.pending, 0u);
    // With nothing left pending, the revision that was held back is finally recorded.
    EXPECT_EQ(m.revision, 3u);
    EXPECT_EQ(m.last_group, "rid_wanted");  // the last failure ever recorded stays
    EXPECT_EQ(r.RefusalReason("rid_wanted"), "");
}

TEST(DurableReconcile, ReadFailuresTornReadsAndRefusedSnapshots) {
    {
        MurreDurableReconciler r;
        FakeHost h;
        // The failure happens before any row is known, so it is filed under the base group. It
        // counts as a pass and a failure but not as an attempt, and it starts the retry spacing.
        h.open_error = "runtime reconcile control catalog is not resident";
        r.Pass(h);
        auto m = r.Metrics();
        EXPECT_EQ(m.passes, 1u);
        EXPECT_EQ(m.failures, 1u);
        EXPECT_EQ(m.attempts, 0u);
        EXPECT_EQ(m.last_group, "base");
        EXPECT_EQ(m.last_error, "runtime reconcile control catalog is not resident");
        EXPECT_EQ(r.RefusalReason("base"),
                  "dynamic_group_reconcile_quarantined,base,runtime reconcile control catalog is not resident");
        r.Pass(h);  // within 500 ms
        EXPECT_EQ(r.Metrics().passes, 1u);
    }
    {
        MurreDurableReconciler r;
        FakeHost h;
        // The revision read first is 1 and the one read later in the same pass is 2, so the rows
        // may belong to neither. The pass drops them, asks for another reconcile and is not
        // counted. The second pass reads 2 both times and goes through without waiting.
        h.revisions = {1, 2};
        h.rows = {Row("a", true, 1)};
        r.Pass(h);
        EXPECT_EQ(h.reconcile_requests, 1);
        EXPECT_TRUE(h.converged.empty());
        EXPECT_EQ(r.Metrics().passes, 0u);
        r.Pass(h);
        EXPECT_EQ(r.Metrics().passes, 1u);
    }
    {
        MurreDurableReconciler r;
        FakeHost h;
        h.rows = {Row("a", true, 1)};
        h.accept_snapshot = false;
        // Set so that the gate's status can report the dropped snapshot. The value outlives this
        // block, so it is stored back as 0 at the end; otherwise the next tests would start with
        // it.
        MurreSqlGroupReconcilePauseGate().store(3);
        r.Pass(h);
        r.Pass(h);
        // One request for each refused snapshot. Neither pass is counted as complete, so the
        // second repeats the convergence although the revision is the same.
        EXPECT_EQ(h.reconcile_requests, 2);
        EXPECT_EQ(h.converged.size(), 2u);  // residency work is done each time
        EXPECT_EQ(r.Metrics().passes, 0u);
        EXPECT_EQ(MurreSqlGroupReconcilePauseStatusForTesting(), "stale_snapshot_dropped");
        MurreSqlGroupReconcilePauseGate().store(0);
    }
}

TEST(DurableReconcile, PauseGateForcesAFullPassAndHoldsIt) {
    MurreDurableReconciler r;
    // Keeps the timed-out case below short.
    r.SetPauseLimitForTesting(50ms);
    FakeHost h;
    // The revision never changes in this test, so the second and third pass can only come from the
    // armed gate.
    h.revisions = {1};
    r.Pass(h);
    ASSERT_EQ(r.Metrics().passes, 1u);
    EXPECT_EQ(MurreSetSqlGroupReconcilePauseForTesting(true), "armed");
    // Pass blocks at the gate on the test's own thread, so another thread has to let it go. The 30
    // s bound ends the polling when the pass never gets there.
    std::thread releaser([] {
        const auto until = std::chrono::steady_clock::now() + 30s;
        while (MurreSqlGroupReconcilePauseStatusForTesting() != "paused" && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(1ms);
        EXPECT_EQ(MurreSqlGroupReconcilePauseStatusForTesting(), "paused") << "the pass never reached the gate";
        EXPECT_EQ(MurreSetSqlGroupReconcilePauseForTesting(false), "released");
    });
    r.Pass(h);
    releaser.join();
    EXPECT_EQ(r.Metrics().passes, 2u);
    EXPECT_EQ(MurreSqlGroupReconcilePauseStatusForTesting(), "released");
    // Armed again with nobody to release it: the pass waits out the 50 ms limit, reports timed_out
    // and still completes as pass 3.
    MurreSetSqlGroupReconcilePauseForTesting(true);
    const auto start = std::chrono::steady_clock::now();
    r.Pass(h);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
    EXPECT_EQ(MurreSqlGroupReconcilePauseStatusForTesting(), "timed_out");
    EXPECT_EQ(r.Metrics().passes, 3u);
    // Disarms the process-wide gate so that later tests do not pause.
    MurreSetSqlGroupReconcilePauseForTesting(false);
}

TEST(DurableReconcile, TwoFailingTablesAndModeZeroIsOnlyPublished) {
    MurreDurableReconciler r;
    FakeHost h;
    // Tables are reconciled only with live routing; without it the groupings are just published,
    // as in the first test.
    h.live = true;
    // The default-mode table is published but never handed to ReconcileTable, while the unknown
    // mode 255 is passed on and rejected there. That makes four published and three reconciled.
    h.groupings = {Grouping("default", MurreSqlGroupMode::DEFAULT_GROUP),
                   Grouping("k1", MurreSqlGroupMode::NAMED_GROUP), Grouping("k2", MurreSqlGroupMode::HASH_SHARDED),
                   Grouping("k3", static_cast<MurreSqlGroupMode>(255))};
    h.table_rejections = {{"k1", "no group g"}, {"k3", "unknown mode"}};
    r.Pass(h);
    EXPECT_EQ(h.tables, (std::vector<std::string>{"k1", "k2", "k3"}));
    EXPECT_EQ(h.published, 4u);
    const auto m = r.Metrics();
    EXPECT_EQ(m.pending, 2u);
    EXPECT_EQ(m.failures, 2u);
    // Table failures use a key of their own, made of a fixed prefix, tenant, catalog and table,
    // here t, c and k3. k3 is the later of the two failures, and a failure does not stop the
    // tables after it.
    EXPECT_EQ(m.last_group, "sql_group_map:t:c:k3");
    EXPECT_EQ(m.last_error, "unknown mode");
    EXPECT_EQ(r.RefusalReason("sql_group_map:t:c:k1"),
              "dynamic_group_reconcile_quarantined,sql_group_map:t:c:k1,no group g");
}

// The read phase's queries on a real database: NULL fields, other owners, the map's NULLs.
TEST(DurableReconcile, SqlReaderRowsAndMapFromTheCatalog) {
    DuckDB db(nullptr);
    Connection setup(db);
    {
        // Runs before any table exists, so the query error must come out as an exception with the
        // read's own prefix, not as revision 0.
        auto c = std::make_unique<Connection>(db);
        try {
            MurreReadRuntimeReconcileRevision(*c);
            ADD_FAILURE() << "no revision table";
        } catch (const std::exception& e) {
            EXPECT_EQ(ErrorData(e).RawMessage().rfind("runtime reconcile revision read failed: ", 0), 0u);
        }
    }
    // The rows are inserted out of order, mixed with another owner's row and with NULLs in
    // different columns, so that sorting, filtering and NULL handling each have something to act
    // on.
    for (const char* sql :
         {"CREATE SCHEMA murre_internal",
          "CREATE TABLE murre_internal.runtime_reconcile_revision(group_id VARCHAR PRIMARY KEY, revision UBIGINT, "
          "resident_catalog_group_count UBIGINT)",
          "INSERT INTO murre_internal.runtime_reconcile_revision VALUES ('base', 4, 0), ('other', 5, 0)",
          "CREATE TABLE murre_internal.catalog_group_registry(owner_group_id VARCHAR, catalog_group VARCHAR, "
          "desired_resident BOOLEAN, residency_generation UBIGINT)",
          "INSERT INTO murre_internal.catalog_group_registry VALUES ('base', 'b', false, 2), ('base', 'a', true, 1), "
          "('base', 'null_gen', true, NULL), ('base', 'null_res', NULL, 3), ('base', NULL, true, 1), "
          "('other', 'theirs', true, 1)",
          "CREATE TABLE __murre_sql_group_map(tenant_id VARCHAR, catalog_id VARCHAR, table_key VARCHAR, mode UTINYINT, "
          "group_name VARCHAR, shard_key VARCHAR, initial_groups UINTEGER, shard_epoch UBIGINT, commit_index UBIGINT)",
          "INSERT INTO __murre_sql_group_map VALUES ('t', 'c', 'k2', 2, NULL, 'id', 4, 7, NULL), "
          "('t', 'c', 'k1', 255, 'g', NULL, 0, 0, 9)"}) {
        auto result = setup.Query(sql);
        ASSERT_FALSE(result->HasError()) << result->GetError();
    }
    auto reader = MurreSqlDurableReconcileReader(nullptr, std::make_unique<Connection>(db));
    // Leaves one revision row, so the expected answer is its 4. After the next delete the same
    // reader gives 0, which shows that Revision queries again on each call and takes an empty
    // table as 0.
    setup.Query("DELETE FROM murre_internal.runtime_reconcile_revision WHERE group_id = 'other'");
    EXPECT_EQ(reader->Revision(), 4u);
    setup.Query("DELETE FROM murre_internal.runtime_reconcile_revision");
    EXPECT_EQ(reader->Revision(), 0u);
    const auto rows = reader->RegistryRows("base");
    // Of the six rows inserted, the other owner's and the one with a NULL catalog group are
    // dropped. The rest come back sorted by name, a before b although b was inserted first.
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0].catalog_group, "a");
    EXPECT_TRUE(rows[0].state.registered);
    EXPECT_EQ(rows[1].catalog_group, "b");
    EXPECT_FALSE(rows[1].state.desired_resident);
    EXPECT_EQ(rows[1].state.residency_generation, 2u);
    EXPECT_EQ(rows[2].catalog_group, "null_gen");
    // A NULL generation or a NULL desired flag keeps the row but marks it unregistered, so the
    // pass can report it instead of losing it silently.
    EXPECT_FALSE(rows[2].state.registered);
    EXPECT_FALSE(rows[3].state.registered);
    // Sorted by table key, so k1 comes first. NULL text turns into an empty string and a NULL
    // commit index into 0, while mode 255 passes through unchanged for the host to judge.
    const auto map = reader->Groupings();
    ASSERT_EQ(map.size(), 2u);
    EXPECT_EQ(map[0].table_key, "k1");
    EXPECT_EQ(static_cast<int>(map[0].mode), 255);
    EXPECT_EQ(map[0].shard_key, "");
    EXPECT_EQ(map[0].commit_index, 9u);
    EXPECT_EQ(map[1].group_name, "");
    EXPECT_EQ(map[1].shard_key, "id");
    EXPECT_EQ(map[1].initial_groups, 4u);
    EXPECT_EQ(map[1].shard_epoch, 7u);
    EXPECT_EQ(map[1].commit_index, 0u);

    // A pass over those rows: the unusable registrations are pending, never a crash.
    struct SqlHost final : FakeHost {
        DuckDB* db = nullptr;
        // Only the reader is real here; convergence still comes from FakeHost, which refuses
        // unregistered states. Each reader gets its own connection, and db must be set before the
        // first pass.
        std::unique_ptr<MurreDurableReconcileReader> OpenReader(const std::string&) override {
            return MurreSqlDurableReconcileReader(nullptr, std::make_unique<Connection>(*db));
        }
    } host;
    host.db = &db;
    MurreDurableReconciler r;
    r.Pass(host);
    // No row is local, so the four of them go through the sweep. null_gen and null_res are
    // refused, which gives the two pending entries below.
    EXPECT_EQ(host.converged, (std::vector<std::string>{"a", "b", "null_gen", "null_res"}));
    EXPECT_EQ(r.RefusalReason("rid_null_res"),
              "dynamic_group_reconcile_quarantined,rid_null_res,dynamic_group_residency_not_registered,null_res");
    EXPECT_EQ(r.Metrics().pending, 2u);
}

}  // namespace durable_reconcile_test
}  // namespace duckdb
