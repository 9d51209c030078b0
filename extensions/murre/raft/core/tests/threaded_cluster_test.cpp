// Three servers on real threads: writes from several client threads commit on every
// server, results complete once each, and shutdown leaves nothing running. Run under
// ThreadSanitizer by `make test-tsan`.
#include <gtest/gtest.h>

#include "extensions/murre/testing/core/threaded_cluster.hpp"

using namespace nuraft;
using namespace nuraft::testing;

TEST(RaftCoreThreads, ConcurrentWritesCommitEverywhere) {
    ThreadedCluster cluster;
    ptr<raft_server> leader = cluster.leader();
    ASSERT_TRUE(leader);
    constexpr int kThreads = 4, kWrites = 300;
    std::atomic<int> ok{0}, unknown{0}, calls{0}, handlers{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < kThreads; ++t)
        clients.emplace_back([&] {
            ptr<raft_server> to = leader;
            for (int i = 0; i < kWrites; ++i) {
                // Leadership may move on a loaded machine: a refused write goes to the new leader.
                for (;;) {
                    ++calls;
                    auto r = to->append_entries({buffer::from_string("w")});
                    r->when_ready([&](ptr<buffer>&, ptr<std::exception>&) { ++handlers; });
                    r->get();
                    const cmd_result_code code = r->get_result_code();
                    if (code == OK) {
                        ++ok;
                    } else if (code == NOT_LEADER || code == FAILED) {
                        if (auto next = cluster.leader()) to = next;
                        continue;
                    } else {
                        ++unknown;
                    }
                    break;
                }
            }
        });
    for (auto& c : clients) c.join();
    // get() returns once the result is set; its handler runs just after, on the commit thread.
    const auto settle = Clock::now() + std::chrono::seconds(2);
    while (handlers.load() < calls.load() && Clock::now() < settle)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(handlers.load(), calls.load()) << "one handler call per result";
    EXPECT_EQ(ok.load() + unknown.load(), kThreads * kWrites);
    EXPECT_GT(ok.load(), kThreads * kWrites * 9 / 10);
    leader = cluster.leader();
    ASSERT_TRUE(leader);
    const std::uint64_t commit = leader->get_committed_log_idx();
    EXPECT_GE(commit, static_cast<std::uint64_t>(ok.load()) + 1);
    // Followers learn the commit index with the next append and apply it.
    const auto until = Clock::now() + std::chrono::seconds(5);
    bool all = false;
    while (!all && Clock::now() < until) {
        all = true;
        for (auto& s : cluster.servers()) all = all && s->get_sm_commit_idx() >= commit;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(all);
    cluster.stop();
    EXPECT_EQ(leader->append_entries({buffer::from_string("late")})->get_result_code(), NOT_LEADER);
}

// A leader cut off from its followers steps down within an election time-out: what it had
// proposed is answered then as of unknown outcome, not at the 3 s result time-out.
TEST(RaftCoreThreads, ALeaderThatStepsDownAnswersWhatItProposedAtOnce) {
    ThreadedCluster cluster;
    ptr<raft_server> leader = cluster.leader();
    ASSERT_TRUE(leader);
    const int cut = leader->get_id();
    cluster.set_link_filter([cut](int from, int to, req_msg&) { return from != cut && to != cut; });
    const auto start = Clock::now();
    auto pending = leader->append_entries({buffer::from_string("w")});
    ASSERT_TRUE(pending->get_accepted());
    pending->get();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    EXPECT_EQ(pending->get_result_code(), CANCELLED);
    EXPECT_FALSE(leader->is_leader());
    EXPECT_LT(took.count(), 2500) << "answered at the step-down, not at the result time-out";
    cluster.set_link_filter(nullptr);
}
