// Three servers on real threads: writes from several client threads commit on every
// server, results complete once each, and shutdown leaves nothing running. Run under
// ThreadSanitizer by `make test-tsan`.
#include <gtest/gtest.h>

#include "extensions/murre/raft/core/testing/threaded_cluster.hpp"

using namespace nuraft;
using namespace nuraft::testing;

TEST(RaftCoreThreads, ConcurrentWritesCommitEverywhere) {
    ThreadedCluster cluster;
    ptr<raft_server> leader = cluster.leader();
    ASSERT_TRUE(leader);
    constexpr int kThreads = 4, kWrites = 500;
    std::atomic<int> ok{0}, other{0}, handlers{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < kThreads; ++t)
        clients.emplace_back([&] {
            std::vector<ptr<cmd_result<ptr<buffer>>>> mine;
            for (int i = 0; i < kWrites; ++i) {
                auto r = leader->append_entries({buffer::from_string("w")});
                r->when_ready([&, r](ptr<buffer>&, ptr<std::exception>&) {
                    ++handlers;
                    (r->get_result_code() == OK ? ok : other)++;
                });
                mine.push_back(r);
            }
            for (auto& r : mine) r->get();
        });
    for (auto& c : clients) c.join();
    EXPECT_EQ(handlers.load(), kThreads * kWrites);
    EXPECT_EQ(ok.load(), kThreads * kWrites) << other.load() << " did not commit";
    const std::uint64_t commit = leader->get_committed_log_idx();
    EXPECT_GE(commit, static_cast<std::uint64_t>(kThreads * kWrites) + 1);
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
