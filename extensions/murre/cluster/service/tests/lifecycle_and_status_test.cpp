// Start and Stop of the service (private log directories, failed starts, two services in one
// process) and the status rows it reports.
#include <sys/stat.h>
#include <unistd.h>
#include <filesystem>
#include <fstream>

#include "extensions/murre/cluster/group_identity.hpp"
#include "extensions/murre/cluster/service/private_log_dir.hpp"
#include "extensions/murre/cluster/service/refusals.hpp"
#include "extensions/murre/cluster/service/status_rows.hpp"
#include "extensions/murre/cluster/service/tests/service_fixture.hpp"

namespace duckdb {
namespace {

namespace fs = std::filesystem;

// Owns a fresh directory for one test. The destructor deletes the whole tree, also when a fatal
// assertion returns early from the test body.
struct TempDir {
    TempDir() {
        // mkdtemp replaces the X characters in place, so the pattern has to be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/murre-service-test-XXXXXX";
        path = mkdtemp(pattern);
    }
    // remove_all deletes a symbolic link itself and does not descend into its target, so links to
    // "/" left by a test go without touching the root.
    ~TempDir() { fs::remove_all(path); }
    std::string path;
};

// Keeps the order and any repeats of the rows, which the tests on row order and on duplicate keys
// depend on.
std::vector<std::string> Keys(const MurreClusterStatusRows& rows) {
    std::vector<std::string> keys;
    for (auto& row : rows) keys.push_back(row.first);
    return keys;
}

// Returns the first match. The "<missing>" marker keeps an absent key apart from a key whose value
// is empty; the status tests check raft_payload_history for both.
std::string Row(const MurreClusterStatusRows& rows, const std::string& key) {
    for (auto& row : rows) {
        if (row.first == key) return row.second;
    }
    return "<missing>";
}

TEST_F(ServiceFixture, PrivateLogDirectoryIsFreshOwnerOnlyAndRemoved) {
    TempDir tmp;
    // Must be set before Start, which picks the parent of the private directory; the empty log
    // directory in the options is what makes the service create one.
    setenv("TMPDIR", tmp.path.c_str(), 1);
    auto& s = Make(TestClusterOptions(""));
    s.Start();
    const auto dir = s.WorkDirForTesting();
    ASSERT_FALSE(dir.empty());
    EXPECT_EQ(seen_log_dir, dir);
    EXPECT_EQ(fs::path(dir).parent_path(), fs::path(tmp.path));
    struct stat st {};
    // lstat and not stat: if the path were a link, stat would report the target and the directory
    // check would pass wrongly.
    ASSERT_EQ(lstat(dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask drops the file type bits, leaving the permissions: 0700 gives the owner everything
    // and others nothing.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Nested content makes Stop remove a tree, where deleting an empty directory would not be
    // enough.
    fs::create_directories(dir + "/a/b");
    std::ofstream(dir + "/a/b/f") << "x";
    s.Stop();
    EXPECT_FALSE(fs::exists(dir));
    s.Start();  // a restart makes a new directory
    // dir is a copy of the first path, so it still holds the old name for this comparison.
    EXPECT_NE(s.WorkDirForTesting(), dir);
    s.Stop();
    // The environment belongs to the whole process; later tests must not inherit a path that
    // TempDir is about to delete.
    unsetenv("TMPDIR");
}

TEST(PrivateLogDirectory, PlantedPathsAndLinksAreSkippedAndNeverFollowed) {
    TempDir tmp, victim;
    std::ofstream(victim.path + "/keep") << "x";
    auto made = MurreCreatePrivateRaftLogDirectory(tmp.path, 7);
    // A link planted inside the directory is removed, not followed.
    fs::create_directory_symlink(victim.path, made.path + "/link");
    // The second link sits one level down, so the rule of not following links is also checked
    // while the removal recurses.
    fs::create_directories(made.path + "/d");
    fs::create_directory_symlink(victim.path, made.path + "/d/link");
    MurreRemovePrivateRaftLogDirectory(made);
    EXPECT_FALSE(fs::exists(made.path));
    EXPECT_TRUE(fs::exists(victim.path + "/keep"));
    // A directory replaced by a link after creation is left alone.
    auto second = MurreCreatePrivateRaftLogDirectory(tmp.path, 7);
    // The handle in second keeps its path, but from here on that path names a link to victim.
    // Removal therefore has to look at what is there now and not trust the remembered name.
    fs::remove(second.path);
    fs::create_directory_symlink(victim.path, second.path);
    MurreRemovePrivateRaftLogDirectory(second);
    // is_symlink looks at the link itself, while exists would follow it and report on victim.
    EXPECT_TRUE(fs::is_symlink(second.path));
    EXPECT_TRUE(fs::exists(victim.path + "/keep"));
    // No parent is created for a missing temporary directory.
    EXPECT_THROW(MurreCreatePrivateRaftLogDirectory(tmp.path + "/missing/deeper", 7), IOException);
    // Checks the first missing level: had the failed call created parents on its way, this
    // directory would remain.
    EXPECT_FALSE(fs::exists(tmp.path + "/missing"));
}

TEST(PrivateLogDirectory, ATakenNameTakesTheNextSequence) {
    TempDir tmp;
    auto first = MurreCreatePrivateRaftLogDirectory(tmp.path, 3);
    // The same arguments as the first call, so only the sequence part of the name can keep the two
    // paths apart.
    auto second = MurreCreatePrivateRaftLogDirectory(tmp.path, 3);
    EXPECT_NE(first.path, second.path);
    // Plant a link at every name of this clock tick: creation moves past them.
    auto prefix = first.path.substr(0, first.path.rfind('-') + 1);
    const auto seq = MurreNextPrivateLogDirectorySequence();
    // With seq at 5 the links get the suffixes 6, 7 and 8.
    for (std::uint64_t i = seq + 1; i < seq + 4; ++i) {
        fs::create_directory_symlink("/", prefix + std::to_string(i));
    }
    MurreRemovePrivateRaftLogDirectory(first);
    MurreRemovePrivateRaftLogDirectory(second);
    EXPECT_FALSE(fs::exists(first.path));
}

TEST_F(ServiceFixture, StartFailureClearsTheActivationAndKeepsTheDirectoryForStop) {
    TempDir tmp;
    setenv("TMPDIR", tmp.path.c_str(), 1);
    std::int32_t leader_seen_while_activating = 0;
    runtime->SetLeader("g", false, 4);
    // The lambda has no return statement, so without the explicit return type it would deduce void
    // and not fit the activator. It captures a local by reference and is replaced by the null
    // activator further down, before that local dies.
    MurreSetClusterRuntimeActivator([&](MurreClusterRuntimeStart& start) -> std::shared_ptr<MurreClusterRuntime> {
        start.on_created(runtime);
        // Asked in the middle of activation: the service can answer 4 only if it already uses the
        // runtime passed to on_created.
        leader_seen_while_activating = service->LeaderId("g");
        throw IOException("log store refused");
    });
    auto& s = Make(TestClusterOptions(""));
    EXPECT_THROW(s.Start(), IOException);
    EXPECT_EQ(leader_seen_while_activating, 4);
    // The fake still has leader 4 for this group, so -1 shows that the failed start let go of the
    // runtime.
    EXPECT_EQ(s.LeaderId("g"), -1);
    EXPECT_FALSE(s.IsStarted());
    EXPECT_EQ(s.ReadRefusalReason(false, "base"), MURRE_SERVICE_NOT_STARTED);
    const auto dir = s.WorkDirForTesting();
    EXPECT_TRUE(fs::exists(dir));
    // Stop has work to do even though IsStarted is false: the directory of the failed start is
    // removed here and not by Start.
    s.Stop();
    EXPECT_FALSE(fs::exists(dir));

    MurreSetClusterRuntimeActivator(nullptr);
    auto& t = Make(TestClusterOptions("/given"));
    EXPECT_THROW(t.Start(), InvalidInputException);
    // With a log directory given, no private one is made, so nothing is left for Stop to remove.
    EXPECT_TRUE(t.WorkDirForTesting().empty());
    unsetenv("TMPDIR");
}

TEST_F(ServiceFixture, StopClearsOnlyItsOwnCurrentRuntime) {
    auto other_runtime = std::make_shared<FakeClusterRuntime>();
    MurreSharedRuntimeClusterRaftService never_started(*db.instance, TestClusterOptions("/x"));
    auto& s = Started();
    EXPECT_EQ(MurreCurrentClusterRuntime(), runtime);
    // The current runtime is shared by the whole process. A service that never set it must not
    // clear it, even on the same database instance.
    never_started.Stop();
    EXPECT_EQ(MurreCurrentClusterRuntime(), runtime);
    {
        // Declared before the service b and so destroyed after it, which keeps the database
        // instance alive as long as b uses it.
        DuckDB second(nullptr);
        MurreSetClusterRuntimeActivator([&](MurreClusterRuntimeStart&) { return other_runtime; });
        MurreSharedRuntimeClusterRaftService b(*second.instance, TestClusterOptions("/y"));
        b.Start();
        EXPECT_EQ(MurreCurrentClusterRuntime(), other_runtime);
        s.Stop();  // not the current one: left alone
        EXPECT_EQ(MurreCurrentClusterRuntime(), other_runtime);
        b.Stop();
    }
    EXPECT_EQ(MurreCurrentClusterRuntime(), nullptr);
    // Although s was no longer the current service when it stopped, its own runtime was still shut
    // down.
    EXPECT_TRUE(runtime->lifecycle_stopped);
}

TEST_F(ServiceFixture, StatusRowsBeforeStart) {
    auto options = TestClusterOptions("/x", "");
    auto& s = Make(options);
    auto rows = s.RaftInfo(false);
    // An assertion that ends the test, because front and back on an empty vector are undefined.
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.front(), std::make_pair(std::string("raft_service_impl"), std::string("shared_runtime")));
    EXPECT_EQ(Row(rows, "raft_started"), "false");
    EXPECT_EQ(Row(rows, "raft_group_id"), "murre-cluster:");
    EXPECT_EQ(Row(rows, "raft_configured_member_count"), "0");
    EXPECT_EQ(Row(rows, "raft_configured_members"), "");
    EXPECT_EQ(Row(rows, "raft_physical_group_count"), "0");
    EXPECT_EQ(Row(rows, "raft_runtime_state"), "absent");
    EXPECT_EQ(Row(rows, "raft_read_refusal_reason"), MURRE_SERVICE_NOT_STARTED);
    EXPECT_EQ(Row(rows, "raft_cluster_min_abi"), "12");
    // RaftInfo(false) leaves this row out altogether; RaftInfo(true) adds it as the one extra row
    // counted at the end.
    EXPECT_EQ(Row(rows, "raft_payload_history"), "<missing>");
    EXPECT_EQ(rows.back().first, "raft_multiraft_forward_failures");
    auto keys = Keys(rows);
    const std::vector<std::string> tail = {"raft_payload_history_checksum", "raft_typed_apply_count",
                                           "raft_read_barrier_requests"};
    // Looks for the three keys as one unbroken run, so both their order and their adjacency are
    // fixed.
    auto it = std::search(keys.begin(), keys.end(), tail.begin(), tail.end());
    EXPECT_NE(it, keys.end());
    // 52 rows in all. Adding or dropping a row in RaftInfo means changing this sum.
    EXPECT_EQ(keys.size(), 17u + 29u + 6u);
    EXPECT_EQ(s.RaftInfo(true).size(), rows.size() + 1);
}

TEST_F(ServiceFixture, ACatalogGroupsBindingIsJudgedByItsNamesAlsoBeforeStart) {
    auto& s = Make(TestClusterOptions("/x"));
    const auto base = s.ClusterGroupId();
    const auto g2 = MurreCatalogGroupRaftIdFor(base, "g2");
    // The same ids are judged before and after Start, so the answers cannot depend on a running
    // runtime.
    for (bool started : {false, true}) {
        if (started) s.Start();
        EXPECT_TRUE(s.IsRaftGroupOfCatalogGroup(g2, "g2")) << started;
        // An empty catalog group name stands for the base group.
        EXPECT_TRUE(s.IsRaftGroupOfCatalogGroup(base, "")) << started;
        EXPECT_FALSE(s.IsRaftGroupOfCatalogGroup(base, "g2")) << started;
        EXPECT_FALSE(s.IsRaftGroupOfCatalogGroup(MurreCatalogGroupRaftIdFor(base, "g3"), "g2")) << started;
        EXPECT_FALSE(s.IsRaftGroupOfCatalogGroup("", "g2")) << started;
    }
}

TEST_F(ServiceFixture, StatusRowsOfARunningLeader) {
    auto options = TestClusterOptions("/x");
    options.peers = ParseMurreClusterPeers("n0=murre:alpha:9494,n1:learner=murre:beta:9494");
    options.peers[0].raft_id = 1;
    options.peers[1].raft_id = 2;
    auto& s = Make(options);
    s.Start();
    runtime->SetLeader("base", true, 1);
    {
        std::lock_guard<std::mutex> lock(runtime->mutex);
        auto& st = runtime->statuses["base"];
        st.data_applied_index = 4;
        // One microsecond over a full millisecond, so the reported window has to round up to 2.
        st.configured_coalescing_window_us = 1001;
        // Applied 10, commit 12 and data applied 4 all differ, so the rows show which is used: the
        // lag is 10 - 4 = 6, not 12 - 4 = 8.
        runtime->applied["base"] = 10;
        runtime->commit["base"] = 12;
        auto index = std::make_shared<MurreMultiRaftCommittedPeerIndex>();
        // The committed entry has no endpoint and leaves n1 out. The leader endpoint row must then
        // come from the options, and the two member rows must differ.
        index->peers = {{"n0", "", 1, false, 1}};
        index->positions_by_node_id["n0"] = 0;
        index->positions_by_raft_id[1] = 0;
        runtime->membership = {true, true, 1, index};
    }
    auto rows = s.RaftInfo(true);
    EXPECT_EQ(Row(rows, "raft_configured_members"), "1:voter:n0:murre:alpha:9494,2:learner:n1:murre:beta:9494");
    EXPECT_EQ(Row(rows, "raft_config_members"), "1:voter:n0");
    EXPECT_EQ(Row(rows, "raft_initialized"), "true");
    EXPECT_EQ(Row(rows, "raft_is_leader"), "true");
    EXPECT_EQ(Row(rows, "raft_leader_node_id"), "n0");
    EXPECT_EQ(Row(rows, "raft_leader_endpoint"), "murre:alpha:9494");  // from the configured peer
    EXPECT_EQ(Row(rows, "raft_commit_index"), "12");
    EXPECT_EQ(Row(rows, "raft_last_log_index"), "10");
    EXPECT_EQ(Row(rows, "raft_local_applied_index"), "10");
    EXPECT_EQ(Row(rows, "raft_duckdb_applied_index"), "4");
    EXPECT_EQ(Row(rows, "raft_duckdb_applied_lag"), "6");
    EXPECT_EQ(Row(rows, "raft_read_safe"), "true");
    EXPECT_EQ(Row(rows, "raft_linearizable_read_safe"), "true");
    EXPECT_EQ(Row(rows, "raft_proposal_coalesced_window_ms"), "2");
    EXPECT_EQ(Row(rows, "raft_log_store"), "memory");
    EXPECT_EQ(Row(rows, "raft_payload_history"), "");
    // No key repeats.
    auto keys = Keys(rows);
    // Sorting puts equal keys next to each other, which is what adjacent_find needs to detect a
    // repeat.
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(std::adjacent_find(keys.begin(), keys.end()), keys.end());

    // A follower may still serve local reads, but linearizable reads are refused with the leader
    // named.
    runtime->SetLeader("base", false, 2);
    rows = s.RaftInfo(false);
    EXPECT_EQ(Row(rows, "raft_read_safe"), "true");
    EXPECT_EQ(Row(rows, "raft_linearizable_read_safe"), "false");
    EXPECT_EQ(Row(rows, "raft_linearizable_read_refusal_reason"),
              "linearizable replicated reads require leader barrier on node 2");
    {
        std::lock_guard<std::mutex> lock(runtime->mutex);
        runtime->statuses["base"].quarantine = {"base", true, "apply", 3, 1, "torn"};
        // Data applied 20 is ahead of applied 10; the lag must stop at 0 and not wrap around as an
        // unsigned difference would.
        runtime->statuses["base"].data_applied_index = 20;
    }
    rows = s.RaftInfo(false);
    EXPECT_EQ(Row(rows, "raft_read_safe"), "false");
    // The node is still a follower here, so this shows that quarantine takes precedence over the
    // leader refusal.
    EXPECT_EQ(Row(rows, "raft_linearizable_read_refusal_reason"), "local raft group is quarantined: torn");
    EXPECT_EQ(Row(rows, "raft_duckdb_applied_lag"), "0");
}

TEST(StatusRows, WindowRoundsUpAndPeerListSorts) {
    // Pairs of microseconds and expected milliseconds on both sides of a boundary: 1000 gives 1,
    // 1001 gives 2, and 0 stays 0.
    const std::pair<std::uint64_t, std::uint64_t> cases[] = {{0, 0}, {1, 1}, {999, 1}, {1000, 1}, {1001, 2}, {5000, 5}};
    for (auto [us, ms] : cases) EXPECT_EQ(MurreCoalescingWindowMs(us), ms) << us;
    // Listed with raft id 2 first, so the expected text proves sorting by id; false leaves the
    // endpoints out.
    std::vector<MurreMultiRaftPeer> peers = {{"b", "murre:b:1", 2, true, 0}, {"a", "murre:a:1", 1, false, 1}};
    EXPECT_EQ(MurreFormatRaftPeerList(peers, false), "1:voter:a,2:learner:b");
    std::vector<MurreMultiRaftPeer> none;
    EXPECT_EQ(MurreFormatRaftPeerList(none, true), "");
}

}  // namespace
}  // namespace duckdb
