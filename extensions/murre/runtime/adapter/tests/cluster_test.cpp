// Whole groups on in-process nodes over the memory transport: proposals, leader changes,
// membership, snapshots and teardown.
#include <gtest/gtest.h>

#include <thread>

#include "extensions/murre/raft/log/group_log_store.hpp"
#include "extensions/murre/runtime/adapter/nuraft_adapter.hpp"
#include "extensions/murre/runtime/batch_format.hpp"
#include "extensions/murre/runtime/follower_lease.hpp"
#include "extensions/murre/testing/adapter/blob_apply_target.hpp"
#include "extensions/murre/testing/adapter/group_cluster.hpp"
#include "extensions/murre/wire/murre_replicated_entry.hpp"

namespace duckdb {
namespace {

// Zero stands for a target that is not the key-value one, so two such members would compare equal.
// Compare checksums only for groups whose members run MurreKvApplyTarget.
std::uint64_t Checksum(MurreAdapterCluster& c, int node, const std::string& group) {
    auto* kv = dynamic_cast<MurreKvApplyTarget*>(c.MemberAt(node, group)->target.get());
    return kv ? kv->Checksum() : 0;
}

// Request ids run on over the three rounds (r0 to r149) while the keys repeat, so k7 is written
// with 7, then 57, then 107. The final state therefore depends on the order of application, which
// is what the checksums compare.
TEST(Cluster, ProposalsCommitOnEveryNodeAcrossLeaderChanges) {
    MurreAdapterCluster c({});
    c.StartGroup("g1");
    int n = 0;
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 50; ++i, ++n) {
            auto r =
                c.Propose("g1", MurreAdapterCluster::Put("g1", "r" + std::to_string(n), "k" + std::to_string(i), n));
            ASSERT_EQ(r.code, MurreMultiRaftProposalCode::accepted) << r.reason;
        }
        const int leader = c.WaitForLeader("g1");
        ASSERT_NE(leader, 0);
        // Moves leadership on: the next round runs under another leader.
        c.MemberAt(leader, "g1")->adapter->YieldLeadership();
        // The old leader goes in as the third argument so that it does not count as the answer.
        // Without it the wait could return at once with the node that is just stepping down.
        ASSERT_NE(c.WaitForLeader("g1", std::chrono::seconds(10), leader), 0);
    }
    const int leader = c.WaitForLeader("g1");
    // The leader's applied index is the common point. The members may be compared only once they
    // have all reached it, as a follower that lags by one entry has a different checksum without
    // being wrong.
    const std::uint64_t applied = c.MemberAt(leader, "g1")->target->AppliedIndex();
    ASSERT_TRUE(c.WaitForApplied("g1", applied));
    EXPECT_EQ(Checksum(c, 1, "g1"), Checksum(c, 2, "g1"));
    EXPECT_EQ(Checksum(c, 1, "g1"), Checksum(c, 3, "g1"));
    // The checksum covers the contents of the target, while this digest is kept by the adapter's
    // state machine, so the two are checked separately.
    EXPECT_EQ(c.MemberAt(1, "g1")->adapter->StateMachineAppliedDigest(),
              c.MemberAt(2, "g1")->adapter->StateMachineAppliedDigest());
}

}  // namespace
}  // namespace duckdb

namespace duckdb {
namespace {

// Builds on Put so that the group and request id stay filled in, then replaces type and payload;
// the key "k" and the value 0 passed to Put do not survive. Callers must vary the id, as they do
// for Put.
MurreMultiRaftProposalInput Blob(const std::string& group, const std::string& id, std::size_t bytes, char fill) {
    MurreMultiRaftProposalInput p = MurreAdapterCluster::Put(group, id, "k", 0);
    p.payload_type = "blob";
    p.payload.assign(bytes, fill);
    return p;
}

// The three groups share the nodes and use the same key and values, and only the request ids
// differ by prefix (a0, b0, c0). Checksums are compared between members of one group, not between
// groups.
TEST(Cluster, FiveNodesAndSeveralGroupsCommitIndependently) {
    MurreAdapterClusterOptions o;
    o.nodes = 5;
    MurreAdapterCluster c(o);
    for (const char* g : {"a", "b", "c"}) c.StartGroup(g);
    for (int i = 0; i < 30; ++i)
        for (const char* g : {"a", "b", "c"}) {
            auto r = c.Propose(g, MurreAdapterCluster::Put(g, std::string(g) + std::to_string(i), "x", i));
            ASSERT_EQ(r.code, MurreMultiRaftProposalCode::accepted) << g << " " << r.reason;
        }
    for (const char* g : {"a", "b", "c"}) {
        const int leader = c.WaitForLeader(g);
        ASSERT_TRUE(c.WaitForApplied(g, c.MemberAt(leader, g)->target->AppliedIndex()));
        for (int n = 1; n <= 5; ++n) EXPECT_EQ(Checksum(c, n, g), Checksum(c, 1, g)) << g << " node " << n;
    }
    // Killing one group's leader leaves the other groups alone.
    const int leader = c.WaitForLeader("a");
    // Stops only the member of group a on that node. Its members of b and c keep running there, so
    // the proposal to b below succeeds even where the same node leads b.
    c.StopMember(leader, "a");
    ASSERT_NE(c.WaitForLeader("a", std::chrono::seconds(10), leader), 0);
    EXPECT_EQ(c.Propose("a", MurreAdapterCluster::Put("a", "after", "x", 99)).code,
              MurreMultiRaftProposalCode::accepted);
    EXPECT_EQ(c.Propose("b", MurreAdapterCluster::Put("b", "after", "x", 99)).code,
              MurreMultiRaftProposalCode::accepted);
}

// Walks one replacement from start to end under constant writes: start the member, add it as a
// learner, promote it, move leadership to it, remove the old leader. Each step relies on the one
// before, so the order cannot be changed.
TEST(Cluster, LearnerAddedUnderLoadIsPromotedAndTheOldLeaderRemoved) {
    MurreAdapterClusterOptions o;
    o.nodes = 4;
    // Three of the four nodes form the group at first. Node 4 is there but has no member of g1
    // until StartMember below.
    o.members = 3;
    MurreAdapterCluster c(o);
    c.StartGroup("g1");
    std::atomic<bool> stop{false};
    std::atomic<int> accepted{0};
    // Rejections and time-outs are expected while leadership moves, so the thread counts only what
    // was accepted and asserts nothing itself. Its ids carry the prefix l, which keeps them apart
    // from the final proposal "last".
    std::thread load([&] {
        for (int i = 0; !stop.load(); ++i)
            if (c.Propose("g1", MurreAdapterCluster::Put("g1", "l" + std::to_string(i), "k", i),
                          std::chrono::seconds(3))
                    .code == MurreMultiRaftProposalCode::accepted)
                ++accepted;
    });
    // The member has to run before the leader adds it, since from then on the leader replicates to
    // it. Its own list already names all four nodes.
    c.StartMember(4, "g1", {1, 2, 3, 4});
    const int leader = c.WaitForLeader("g1");
    auto* lm = c.MemberAt(leader, "g1");
    // With position 0, rfind can match only at the start of the string and returns npos otherwise,
    // so a result of 0 means "begins with". The same idiom is used for the other replies.
    EXPECT_EQ(lm->runtime->AddLearner(MurreAdapterCluster::PeerOf(4)).rfind("ok,add_learner,n4,4", 0), 0u);
    std::string promoted;
    // Promotion may be refused while the learner is still catching up, so it is retried up to 100
    // times at 50 ms, about five seconds. The empty start value does not begin with "ok,", which
    // lets the first round run.
    for (int i = 0; i < 100 && promoted.rfind("ok,", 0) != 0; ++i) {
        promoted = lm->runtime->PromoteServer("n4", 4);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(promoted, "ok,promote_server,n4,4");
    // A leader does not remove itself: it hands leadership to the new member first.
    EXPECT_EQ(lm->runtime->RemoveServer("n" + std::to_string(leader), static_cast<std::uint64_t>(leader))
                  .rfind("membership_rejected,remove_server", 0),
              0u);
    bool moved = false;
    // A refused transfer returns false and can be asked for again. The loop gives it 100 tries at
    // 20 ms, about two seconds.
    for (int i = 0; i < 100 && !moved; ++i) {
        moved = lm->adapter->TransferLeadershipTo(4);
        if (!moved) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(moved);
    ASSERT_EQ(c.WaitForLeader("g1", std::chrono::seconds(10), leader), 4);
    std::string removed;
    const std::string old_id = "n" + std::to_string(leader);
    // The removal now goes to node 4, which has only just taken over and may not accept a
    // membership change yet, hence the retries. From here on lm points to a member that no longer
    // leads.
    for (int i = 0; i < 100 && removed.rfind("ok,", 0) != 0; ++i) {
        removed = c.MemberAt(4, "g1")->runtime->RemoveServer(old_id, static_cast<std::uint64_t>(leader));
        if (removed.rfind("ok,", 0) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(removed.rfind("ok,remove_server," + old_id, 0), 0u) << removed;
    // The load ends only after the removal, so every membership change above ran with writes in
    // flight. The join comes before the count is read, which makes the count final.
    stop.store(true);
    load.join();
    EXPECT_GT(accepted.load(), 0);
    const int next = c.WaitForLeader("g1", std::chrono::seconds(10), leader);
    ASSERT_NE(next, 0);
    std::vector<std::uint64_t> ids;
    for (const auto& p : c.MemberAt(next, "g1")->adapter->CommittedPeers()) ids.push_back(p.raft_id);
    // Sorting frees the check from the order in which the peers are reported. If node 2 led at
    // first, the expected ids are 1, 3 and 4.
    std::sort(ids.begin(), ids.end());
    std::vector<std::uint64_t> expected;
    for (int i = 1; i <= 4; ++i)
        if (i != leader) expected.push_back(static_cast<std::uint64_t>(i));
    EXPECT_EQ(ids, expected);
    c.StopMember(leader, "g1");
    EXPECT_EQ(c.Propose("g1", MurreAdapterCluster::Put("g1", "last", "k", 1)).code,
              MurreMultiRaftProposalCode::accepted);
    ASSERT_TRUE(c.WaitForApplied("g1", c.MemberAt(next, "g1")->target->AppliedIndex()));
    EXPECT_EQ(Checksum(c, 4, "g1"), Checksum(c, next, "g1"));
}

TEST(Cluster, TransferUnderLoadEndsTheOldLeadersLeaseReads) {
    MurreAdapterCluster c({});
    c.StartGroup("g1");
    const int leader = c.WaitForLeader("g1");
    auto* lm = c.MemberAt(leader, "g1");
    ASSERT_EQ(c.Propose("g1", MurreAdapterCluster::Put("g1", "w0", "k", 0)).code, MurreMultiRaftProposalCode::accepted);
    // Shows that the lease was being served before the transfer. Without this, the count of zero
    // further down would also hold for a leader that had no lease at all.
    ASSERT_TRUE(lm->adapter->TryServeLeaderLeaseRead(0).lease_served);
    std::atomic<bool> stop{false};
    std::thread load([&] {
        for (int i = 1; !stop.load(); ++i)
            c.Propose("g1", MurreAdapterCluster::Put("g1", "w" + std::to_string(i), "k", i), std::chrono::seconds(2));
    });
    // Picks a voter other than the leader: 2 if node 1 leads, otherwise 1.
    const int to = leader == 1 ? 2 : 1;
    bool transferred = false;
    for (int i = 0; i < 50 && !transferred; ++i) {
        transferred = lm->adapter->TransferLeadershipTo(static_cast<std::uint64_t>(to));
        if (!transferred) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(transferred);
    // From the call on the old leader serves no lease read.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(800);
    int served = 0;
    // Polls without sleeping so that even a short moment of lease service would be counted. The
    // writes go on during the whole window, because stop is set only afterwards.
    while (std::chrono::steady_clock::now() < until)
        if (lm->adapter->TryServeLeaderLeaseRead(0).lease_served) ++served;
    stop.store(true);
    load.join();
    EXPECT_EQ(served, 0);
    EXPECT_EQ(c.WaitForLeader("g1", std::chrono::seconds(5), leader), to);
}

// Tries one id from each kind of bad target and checks that the adapter turns it down before the
// core enters its transferring state. The leader must come out of it still leading.
TEST(Cluster, TransferRefusalsNeverReachTheCore) {
    MurreAdapterClusterOptions o;
    o.nodes = 4;
    o.members = 3;
    MurreAdapterCluster c(o);
    c.StartGroup("g1");
    const int leader = c.WaitForLeader("g1");
    auto* lm = c.MemberAt(leader, "g1");
    c.StartMember(4, "g1", {1, 2, 3, 4});
    ASSERT_EQ(lm->runtime->AddLearner(MurreAdapterCluster::PeerOf(4)).rfind("ok,", 0), 0u);
    // Chooses a voter that is not the leader: 2 if node 3 leads, otherwise 3. Node 4 will not do,
    // as it is the learner and stands for a case of its own.
    const int behind = leader == 3 ? 2 : 3;
    c.Network().IsolateNode("n" + std::to_string(behind), true);
    // With one voter cut off, the leader and the remaining voter still form a majority of three.
    // These entries go on without the isolated node, whose log falls behind.
    for (int i = 0; i < 5; ++i) c.Propose("g1", MurreAdapterCluster::Put("g1", "b" + std::to_string(i), "k", i));
    // In order: zero, 2^31, which is one more than a signed 32-bit id can hold, the leader itself,
    // the learner, and the voter left behind.
    for (std::uint64_t id : {std::uint64_t{0}, std::uint64_t{2147483648ULL}, static_cast<std::uint64_t>(leader),
                             std::uint64_t{4}, static_cast<std::uint64_t>(behind)}) {
        EXPECT_FALSE(lm->adapter->TransferLeadershipTo(id)) << id;
        // A false return alone would not show that the core was left untouched, as a transfer
        // could have begun and then been reported as failed.
        EXPECT_FALSE(lm->adapter->ServerForTesting()->is_transferring()) << id;
    }
    EXPECT_TRUE(lm->adapter->IsLeader());
}

TEST(Cluster, SnapshotShippedInObjectsInstallsPastTheFollowersLogEnd) {
    MurreAdapterClusterOptions o;
    o.nodes = 4;
    o.members = 3;
    o.snapshot_distance = 8;
    // Every member gets the blob target, node 4 included, and the casts below depend on it: with
    // another target they would yield null and be dereferenced.
    o.target_factory = [](int, const std::string&) { return std::make_shared<MurreBlobApplyTarget>(); };
    MurreAdapterCluster c(o);
    c.StartGroup("g1");
    // Thirty payloads of 64 KiB make 1920 KiB, well above the 1 MiB checked at the end, so the
    // state is large. The fill letter changes with i and starts again at 'a' for i = 26.
    for (int i = 0; i < 30; ++i)
        ASSERT_EQ(c.Propose("g1", Blob("g1", "b" + std::to_string(i), 64 * 1024, static_cast<char>('a' + i % 26))).code,
                  MurreMultiRaftProposalCode::accepted);
    const int leader = c.WaitForLeader("g1");
    auto* lm = c.MemberAt(leader, "g1");
    ASSERT_GT(lm->adapter->CreateSnapshotForProbe(), 0u);
    const auto leader_log = lm->adapter->LogStoreForTesting();
    // The first entries are gone from the leader's log, so a new member cannot be brought up from
    // entries alone and has to receive the snapshot.
    EXPECT_GT(leader_log->start_index(), 1u);  // compacted
    c.StartMember(4, "g1", {1, 2, 3, 4});
    auto* blob4 = dynamic_cast<MurreBlobApplyTarget*>(c.MemberAt(4, "g1")->target.get());
    // Must be armed before AddLearner, which starts the replication that leads to the install.
    // Armed later, the first install could already have gone through.
    blob4->FailNextInstallAfterWriting();
    ASSERT_EQ(lm->runtime->AddLearner(MurreAdapterCluster::PeerOf(4)).rfind("ok,", 0), 0u);
    auto* blob_leader = dynamic_cast<MurreBlobApplyTarget*>(lm->target.get());
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    auto* m4 = c.MemberAt(4, "g1");
    // Equal state is not enough to stop waiting: the failing install writes before it fails, so
    // the quarantine must also be lifted and a second install counted. The checks after the loop
    // repeat these conditions, so a time-out shows which one was not met.
    while (std::chrono::steady_clock::now() < until &&
           (blob4->State() != blob_leader->State() || m4->adapter->ApplyQuarantined() || blob4->Installs() < 2))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_GT(blob_leader->State().size(), 1024u * 1024u);
    EXPECT_EQ(blob4->State(), blob_leader->State());
    // The failed first install latched the quarantine; the whole one that followed cleared it.
    EXPECT_GE(blob4->Installs(), 2);
    EXPECT_FALSE(c.MemberAt(4, "g1")->adapter->ApplyQuarantined());
    const auto log4 = c.MemberAt(4, "g1")->adapter->LogStoreForTesting();
    EXPECT_GT(log4->start_index(), 1u);
    // Equality is allowed, since a log that holds nothing after the snapshot has its next slot at
    // its start index.
    EXPECT_GE(log4->next_slot(), log4->start_index());
}

// A member restarted on its compacted durable log with an apply target that lost its state and no
// kept snapshot: nothing could ever be applied again, and the start says so instead of stalling.
TEST(Cluster, ARestartWhoseLogBeginsPastItsStateIsRefused) {
    MurreAdapterClusterOptions o;
    o.snapshot_distance = 8;
    MurreAdapterCluster c(o);
    c.StartGroup("g1");
    for (int i = 0; i < 30; ++i)
        ASSERT_EQ(c.Propose("g1", MurreAdapterCluster::Put("g1", "p" + std::to_string(i), "k", i)).code,
                  MurreMultiRaftProposalCode::accepted);
    const int leader = c.WaitForLeader("g1");
    ASSERT_TRUE(c.WaitForApplied("g1", 30));
    auto* lm = c.MemberAt(leader, "g1");
    ASSERT_GT(lm->adapter->CreateSnapshotForProbe(), 0u);
    // The case depends on this: if the log still began at 1, an empty target could be rebuilt by
    // replaying it and the refusal below would not occur.
    ASSERT_GT(lm->adapter->LogStoreForTesting()->start_index(), 1u);
    c.StopMember(leader, "g1");
    // The same durable log with the state it applied: the start goes through.
    c.StartMember(leader, "g1", {1, 2, 3});
    EXPECT_TRUE(c.MemberAt(leader, "g1")->adapter->IsRunning());
    c.StopMember(leader, "g1");
    // The member record outlives the stop, so putting a fresh target into it changes what the next
    // start finds. The target has applied nothing, while the log begins past index 1 and the
    // entries in between no longer exist.
    lm->target = std::make_shared<MurreKvApplyTarget>();
    EXPECT_THROW(c.StartMember(leader, "g1", {1, 2, 3}), std::runtime_error);
}

TEST(Cluster, AFailingStateManagerStopsItsGroup) {
    MurreAdapterCluster c({});
    c.StartGroup("g1");
    const int leader = c.WaitForLeader("g1");
    const int victim = leader == 1 ? 2 : 1;
    auto* vm = c.MemberAt(victim, "g1");
    // Installed before any change of term, so that the next attempt to persist state on the victim
    // throws.
    vm->fail_state_persist = [](const std::string&) { throw std::runtime_error("disk full"); };
    // A change of term makes the victim persist a vote or a term. The leader yields: a yield is
    // refused while no voter has caught up, and a transfer nobody takes within an election
    // time-out ends with the same leader and term, so it yields again until the term moves.
    // The group stops running first; its transport group fail-stops a moment later.
    const auto election_ms = MurreBuildNuRaftParams(MurreMultiRaftGroupConfig{}).election_timeout_upper_bound_ms;
    // The limit scales with the default election time-out instead of being fixed: an upper bound
    // of 400 ms would give 40 seconds, enough for many yields that come to nothing.
    const auto until = std::chrono::steady_clock::now() + 100 * std::chrono::milliseconds(election_ms);
    bool yielded = false;
    // Both conditions have to hold before the loop ends, because the adapter and the transport
    // stop at different moments.
    while (std::chrono::steady_clock::now() < until &&
           (vm->adapter->IsRunning() || !c.NodeAt(victim).transport->GroupFailStopped("g1"))) {
        const int now_leading = c.WaitForLeader("g1", std::chrono::milliseconds(50), victim);
        // Once the victim has stopped, no more yields are asked for and the loop only waits for
        // the transport. The yield stands on the left of the "or" on purpose: with yielded first,
        // short-circuiting would skip further yields after one success.
        if (vm->adapter->IsRunning() && now_leading != 0)
            yielded = c.MemberAt(now_leading, "g1")->adapter->YieldLeadership() || yielded;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(yielded) << "no leader yielded";
    EXPECT_FALSE(vm->adapter->IsRunning()) << "the victim's group still runs";
    EXPECT_FALSE(vm->adapter->IsLeader());
    EXPECT_EQ(vm->adapter->LeaderId(), -1);
    EXPECT_TRUE(c.NodeAt(victim).transport->GroupFailStopped("g1"));
    try {
        // A stopped group throws from the call itself instead of handing back a rejected result,
        // so ADD_FAILURE is reached only if nothing was thrown. Just the start of the message is
        // compared, as the reason after it may vary.
        vm->adapter->BeginPropose({MurreAdapterCluster::Put("g1", "x", "k", 1)});
        ADD_FAILURE() << "no system exit";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("multi-raft NuRaft system_exit for g1: ", 0), 0u) << e.what();
    }
    // The other two carry on.
    EXPECT_EQ(c.Propose("g1", MurreAdapterCluster::Put("g1", "on", "k", 2)).code, MurreMultiRaftProposalCode::accepted);
}

// A follower's listener stops only between requests; once stopped it takes none, and the other
// two members go on committing.
TEST(Cluster, AListenerStopsOnlyWhileNoRequestRuns) {
    MurreAdapterCluster c({});
    c.StartGroup("g1");
    ASSERT_EQ(c.Propose("g1", MurreAdapterCluster::Put("g1", "p0", "k", 0)).code, MurreMultiRaftProposalCode::accepted);
    const int leader = c.WaitForLeader("g1");
    const int f = leader == 1 ? 2 : 1;
    auto* follower = c.MemberAt(f, "g1");
    ASSERT_TRUE(c.WaitForApplied("g1", c.MemberAt(leader, "g1")->target->AppliedIndex()));
    // The next heartbeat is held inside the follower's log while the listener runs it.
    auto engine = c.NodeAt(f).engine;
    MurreArmMultiRaftGroupLockPauseForTesting(engine, "g1");
    // Waits until a request really sits in the pause. Only then does the refusal on the next line
    // prove something; with an idle listener the stop would be allowed.
    ASSERT_TRUE(MurreWaitForMultiRaftGroupLockPauseForTesting(engine, 5000));
    EXPECT_FALSE(follower->adapter->TryStopListenerIfIdle());
    MurreReleaseMultiRaftGroupLockPauseForTesting(engine);
    bool stopped = false;
    // After the release the held request needs a moment to finish, so the stop is tried for up to
    // 1000 rounds of 1 ms. The assignment inside the condition keeps the result for the assertion.
    for (int i = 0; i < 1000 && !(stopped = follower->adapter->TryStopListenerIfIdle()); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(stopped);
    // Read after the listener has stopped, so nothing more can arrive and the value must still be
    // the same at the end.
    const std::uint64_t held = follower->target->AppliedIndex();
    for (int i = 1; i <= 5; ++i)
        ASSERT_EQ(c.Propose("g1", MurreAdapterCluster::Put("g1", "p" + std::to_string(i), "k", i)).code,
                  MurreMultiRaftProposalCode::accepted);
    // Once the other follower applied them, the leader had sent them to both.
    auto* other = c.MemberAt(6 - leader - f, "g1");
    // The node ids add up to 6, so 6 - leader - f is the third one: leader 3 and follower 1 give
    // 2. The wait below watches that member alone, because the stopped follower will not reach
    // this index.
    const std::uint64_t committed = c.MemberAt(leader, "g1")->target->AppliedIndex();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (other->target->AppliedIndex() < committed && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_GE(other->target->AppliedIndex(), committed) << "the running follower did not apply the proposals";
    EXPECT_EQ(follower->target->AppliedIndex(), held);
}

TEST(Cluster, StopWaitsForALockFreeReaderAndTeardownDuringAnAppend) {
    MurreAdapterCluster c({});
    c.StartGroup("g1");
    const int leader = c.WaitForLeader("g1");
    auto* lm = c.MemberAt(leader, "g1");
    lm->adapter->SetPublishedReaderPauseForTesting(200000);
    // Minus two is neither a node id nor the -1 that stands for no leader, so a reader that stored
    // nothing would be noticed.
    std::atomic<std::int64_t> seen{-2};
    std::thread reader([&] { seen = lm->adapter->PublishedLeaderId(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Appends in flight while the group stops: each completes, none hangs.
    auto pending = lm->adapter->BeginPropose({MurreAdapterCluster::Put("g1", "p1", "k", 1)});
    const auto started = std::chrono::steady_clock::now();
    // The reader is still inside its pause at this point. The stop has to last until it leaves,
    // which the lower limit of 100 ms checks, and the reader must still get the right leader id.
    c.StopMember(leader, "g1");
    const auto stopped = std::chrono::steady_clock::now();
    reader.join();
    EXPECT_EQ(seen.load(), leader);
    EXPECT_GE(stopped - started, std::chrono::milliseconds(100));
    ASSERT_TRUE(pending->Wait());
    const auto results = pending->Results();
    // Only the number of results is checked, not the code: the append may have committed before
    // the stop or been cut off by it, and both are valid.
    ASSERT_EQ(results.size(), 1u);
}

}  // namespace
}  // namespace duckdb

namespace duckdb {
namespace {

TEST(LeaseProof, ExpiryIsTheCoresLeaseForOneToFiveVoters) {
    for (int n = 1; n <= 5; ++n) {
        MurreAdapterClusterOptions o;
        o.nodes = n;
        MurreAdapterCluster c(o);
        c.StartGroup("g1");
        const int leader = c.WaitForLeader("g1");
        ASSERT_NE(leader, 0) << n;
        auto server = c.MemberAt(leader, "g1")->adapter->ServerForTesting();
        // A new leader may not have a lease yet, and the core then reports 0. The wait is limited
        // to 200 rounds of 2 ms, about 400 ms.
        for (int i = 0; i < 200 && server->leader_lease_expiry_us() == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        const auto proof = MurreComputeLeaderLeaseProof(server);
        const std::uint64_t now = MurreRaftCoreSteadyMicros();
        EXPECT_TRUE(proof.leader) << n;
        EXPECT_TRUE(proof.quorum_fresh) << n;
        EXPECT_GT(proof.expiry, now) << n;
        // The core's expiry is read after the proof was computed and may have been renewed in
        // between, so the proof can be smaller but not larger.
        EXPECT_LE(proof.expiry, server->leader_lease_expiry_us()) << n;
        // Never past the election lower bound the successor waits for.
        EXPECT_LT(proof.expiry, now + 200000) << n;
        // The older window runs past it.
        MurreSetLeaseFaultSwitchesForTesting({true, false});
        const auto legacy = MurreComputeLeaderLeaseProof(server);
        MurreSetLeaseFaultSwitchesForTesting({});
        // With a single voter the older window is not compared, only computed.
        if (n > 1) {
            EXPECT_GT(legacy.expiry, MurreRaftCoreSteadyMicros() + 200000) << n;
        }
        // A follower must not obtain a leader's proof. With one node the loop finds only the
        // leader and checks nothing.
        for (int f = 1; f <= n; ++f) {
            if (f == leader) continue;
            EXPECT_FALSE(MurreComputeLeaderLeaseProof(c.MemberAt(f, "g1")->adapter->ServerForTesting()).leader);
        }
    }
}

}  // namespace
}  // namespace duckdb

namespace duckdb {
namespace {

TEST(LeaseHooks, GrantsOnlyForStampedVotersWhileRunning) {
    MurreAdapterCluster c({});
    c.StartGroup("g1");
    const int leader = c.WaitForLeader("g1");
    auto* lm = c.MemberAt(leader, "g1");
    ASSERT_EQ(c.Propose("g1", MurreAdapterCluster::Put("g1", "a", "k", 1)).code, MurreMultiRaftProposalCode::accepted);
    // The hooks are held by value and used again after the member has stopped, so they must not
    // depend on it still running.
    const auto hooks = c.NodeAt(leader).transport->GroupHooks("g1");
    ASSERT_TRUE(hooks.grant_provider);
    const std::uint64_t f = leader == 1 ? 2 : 1;
    EXPECT_EQ(hooks.lease_demand_factory(0), nullptr);
    // Version 0 means that no grant was given. Id 0 is no peer, so it gets neither a demand
    // factory nor a grant.
    EXPECT_EQ(hooks.grant_provider(0).version, 0u);
    EXPECT_EQ(hooks.grant_provider(f).version, 0u);  // no demand yet
    lm->adapter->NoteFollowerReadLeaseRequest(f);
    lm->adapter->NoteFollowerReadLeaseRequest(9);  // not a member
    MurreFollowerReadLeaseGrant g;
    // Demand alone is not enough: the grant also needs a stamp from the follower, which arrives
    // with its replies to the leader. The loop waits up to 500 rounds of 2 ms, about a second.
    for (int i = 0; i < 500 && g.version == 0; ++i) {
        g = hooks.grant_provider(f);
        if (g.version == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(g.version, 2u);
    EXPECT_NE(g.echo_stamp, 0u);  // the follower's own stamp comes back
    // The upper 16 bits of a stamp hold the incarnation. All nodes share this process, so the
    // follower's stamp carries the same value as the one read here.
    EXPECT_EQ(g.echo_stamp >> 48, MurreFollowerReadLeaseIncarnation());
    EXPECT_EQ(hooks.grant_provider(9).version, 0u);
    // A stamp of another incarnation (a restarted follower) replaces the held one; that follower's
    // runtime refuses a grant echoing a stamp not its own, so a forged one can only cost it leases.
    hooks.responder_stamp(f, 1);
    EXPECT_EQ(hooks.grant_provider(f).echo_stamp, 1u);
    // The stamp 1 has 0 in its upper 16 bits and so belongs to another incarnation. It converts to
    // 0, which gives no usable time for a lease.
    EXPECT_EQ(MurreFollowerReadLeaseEchoSteadyMicros(1, MurreFollowerReadLeaseSteadyMicros()), 0u);
    c.StopMember(leader, "g1");
    // Callable after stop, and nothing is granted any more.
    EXPECT_EQ(hooks.grant_provider(f).version, 0u);
    EXPECT_NE(hooks.lease_demand_factory(f), nullptr);
}

// The transports ask the group which appends revoke follower leases: a write does, a read
// barrier, a heartbeat and a configuration entry do not.
TEST(LeaseHooks, ReadBarriersLeaveFollowerLeasesStanding) {
    MurreAdapterCluster c({});
    c.StartGroup("g1");
    const int leader = c.WaitForLeader("g1");
    const auto hooks = c.NodeAt(leader).transport->GroupHooks("g1");
    ASSERT_TRUE(hooks.append_advances);
    MurreReplicatedEntry barrier;
    barrier.group_id = "g1";
    barrier.catalog_id = "c";
    barrier.tenant_id = "t";
    barrier.request_id = "rb";
    barrier.payload_type = MURRE_ENTRY_READ_BARRIER;
    auto read_barrier = MurreAdapterCluster::Put("g1", "rb", "k", 0);
    // Put supplies the envelope; type and payload are then replaced together, since the type tells
    // how the payload is to be decoded.
    read_barrier.payload_type = MURRE_REPLICATED_ENTRY_PAYLOAD_TYPE;
    read_barrier.payload = MurreEncodeReplicatedEntry(barrier);
    const auto put = MurreAdapterCluster::Put("g1", "w", "k", 1);
    auto append = [](std::vector<nuraft::ptr<nuraft::log_entry>> entries) {
        auto req = std::make_shared<nuraft::req_msg>(1, nuraft::msg_type::append_entries_request, 1, 2, 0, 0, 0);
        for (auto& e : entries) req->log_entries().push_back(e);
        return req;
    };
    // Packs the proposals into one application entry, so a case can hold several proposals in one
    // entry or spread them over several entries.
    auto batch = [](const std::vector<MurreMultiRaftProposalInput>& ps) {
        return std::make_shared<nuraft::log_entry>(
            1, nuraft::buffer::from_string(MurreEncodeMultiRaftProposalBatch(ps)), nuraft::log_val_type::app_log);
    };
    auto config =
        std::make_shared<nuraft::log_entry>(1, nuraft::buffer::from_string("cfg"), nuraft::log_val_type::conf);
    struct Case {
        const char* what;
        nuraft::ptr<nuraft::req_msg> req;
        bool advances;
    };
    // One write anywhere in the request is enough to make it advance, even behind a barrier. A
    // batch that cannot be decoded counts as a write, because taking it for harmless could leave a
    // follower serving reads on an outdated lease.
    const Case cases[] = {
        {"a heartbeat", append({}), false},
        {"a read barrier", append({batch({read_barrier})}), false},
        {"two barriers and a configuration", append({batch({read_barrier, read_barrier}), config}), false},
        {"a write", append({batch({put})}), true},
        {"a barrier, then a write", append({batch({read_barrier}), batch({put})}), true},
        {"an undecodable batch",
         append(
             {std::make_shared<nuraft::log_entry>(1, nuraft::buffer::from_string("x"), nuraft::log_val_type::app_log)}),
         true},
    };
    for (const auto& k : cases) EXPECT_EQ(hooks.append_advances(*k.req), k.advances) << k.what;
}

}  // namespace
}  // namespace duckdb
