// Everything at once on one group: submitters, the pipelined worker, status readers, lock-free
// lease readers and a lease publisher; and the lock-free paths while the runtime mutex is held.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "extensions/murre/runtime/tests/runtime_fixture.hpp"

namespace duckdb {
namespace {

using runtime_test::Group;
using runtime_test::Put;

// Sets up node 1 as a follower of leader 2 with a running proposal worker. The 3 given with the
// leader and the 5 given with the peers are repeated in the lease grants below, which have to
// match this state. The commit index is far above anything the tests submit. All of it is set
// before the start.
Group& FollowerWithWorker(Group& g) {
    g.config.start_proposal_worker = true;
    g.config.max_inflight_batches = 4;
    g.config.peers = {{"n1", "raft://n1", 1, false, 1}, {"n2", "raft://n2", 2, false, 1}};
    g.adapter->SetCommittedPeers(g.config.peers, 5);
    g.adapter->SetLeader(2, 3);
    g.adapter->SetCommitIndex(1 << 30);
    g.Started();
    return g;
}

// Six submitters send 300 proposals each while readers and a lease publisher run against the same
// group.
TEST(Concurrency, SubmittersWorkerReadersAndPublisher) {
    Group g;
    auto& rt = FollowerWithWorker(g).runtime;
    constexpr int kSubmitters = 6, kEach = 300;
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> status_reads{0}, lease_calls{0}, lease_served{0};
    std::vector<std::thread> others;
    others.emplace_back([&] {
        while (!stop) {
            (void)rt->Status();
            ++status_reads;
        }
    });
    for (int r = 0; r < 2; ++r)
        others.emplace_back([&] {
            while (!stop) {
                const auto res = rt->TryServeFollowerReadLeaseLockFree();
                // A lease answer counts as served only if its token still holds afterwards, the
                // same two steps a real reader takes around its read.
                if (res.disposition == 1 &&
                    rt->RevalidateFollowerReadLeaseLockFree(MurreMultiRaftGroupRuntime::TokenOf(res)))
                    ++lease_served;
                ++lease_calls;
            }
        });
    others.emplace_back([&] {
        std::uint64_t gen = 1;
        while (!stop) {
            // A grant covering what this follower has applied so far.
            const std::uint64_t applied = g.target->AppliedIndex();
            // Each grant has a higher generation than the last.
            MurreFollowerReadLeaseGrant grant{2, gen++, 3, applied, 5, MurreFollowerReadLeaseUnixMicros(), 100000};
            // Nothing is granted until something has been applied.
            if (applied) rt->ObserveFollowerReadLease(2, grant, MurreFollowerReadLeaseResponderStamp());
            if (gen % 7 == 0) rt->EvaluateQuiesce(0);
            std::this_thread::yield();
        }
    });
    std::vector<std::thread> submitters;
    std::atomic<int> accepted{0};
    for (int s = 0; s < kSubmitters; ++s)
        submitters.emplace_back([&, s] {
            for (int i = 0; i < kEach; ++i) {
                const auto r = rt->SubmitAndWait(
                    Put("s" + std::to_string(s) + "-" + std::to_string(i), "k" + std::to_string(s), i), 10000);
                accepted += r.code == MurreMultiRaftProposalCode::accepted;
            }
        });
    // Submitters are joined before `stop` is set, so the other threads run for the whole load.
    for (auto& t : submitters) t.join();
    stop = true;
    for (auto& t : others) t.join();
    EXPECT_EQ(accepted.load(), kSubmitters * kEach);
    // 1800 applied in total: no proposal was lost and none was applied twice.
    EXPECT_EQ(g.target->AppliedCount(), static_cast<std::uint64_t>(kSubmitters * kEach));
    // Each submitter writes 0 to 299 to its own key, so a final 299 shows that its last write was
    // applied last.
    for (int s = 0; s < kSubmitters; ++s) EXPECT_EQ(g.target->Register("k" + std::to_string(s)), kEach - 1);
    EXPECT_GT(status_reads.load(), 0u);
    EXPECT_GT(lease_calls.load(), 0u);
    // Every proposal has given back its place in the pending count.
    EXPECT_EQ(g.pending->pending_proposals.load(), 0u);
}

TEST(Concurrency, LockFreePathsAnswerWhileTheRuntimeMutexIsHeld) {
    Group g;
    auto& rt = FollowerWithWorker(g).runtime;
    // Gives the target a non-zero applied index for the grant to cover.
    ASSERT_EQ(rt->SubmitAndWait(Put("seed", "k", 1), 5000).code, MurreMultiRaftProposalCode::accepted);
    MurreFollowerReadLeaseGrant grant{2, 1, 3, g.target->AppliedIndex(), 5, MurreFollowerReadLeaseUnixMicros(), 100000};
    rt->ObserveFollowerReadLease(2, grant, MurreFollowerReadLeaseResponderStamp());
    std::atomic<bool> holding{false}, done{false};
    std::thread holder([&] {
        holding = true;
        rt->HoldRuntimeMutexForTesting(300);
        done = true;
    });
    while (!holding) std::this_thread::yield();
    // `holding` is set just before the hold call, so this gives the holder time to get the mutex.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::uint64_t answered = 0, served = 0;
    while (!done && answered < 2000) {
        const auto r = rt->TryServeFollowerReadLeaseLockFree();
        served += r.disposition == 1;
        (void)rt->PublishedLeaderId();
        (void)rt->ProposalCoalescerIdle();
        (void)rt->PublishedLifecycleState();
        (void)rt->WarmAdmissionFence();
        ++answered;
    }
    // Read before the join, after which `done` is always true. A path that took the mutex would
    // block until the hold ended and leave fewer than 2000 answers.
    const bool still_held = !done;
    holder.join();
    EXPECT_TRUE(still_held) << "the reads finished only after the hold";
    EXPECT_EQ(answered, 2000u);
    EXPECT_GT(served, 0u);
}

}  // namespace
}  // namespace duckdb
