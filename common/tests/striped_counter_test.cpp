#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "common/striped_counter.hpp"

namespace {

// Up to kStripes threads started together each get a stripe of their own, and counts added and
// subtracted on many threads at once sum exactly, also where more threads share the stripes.
TEST(StripedCounter, ThreadsGetStripesInTurnAndTheSumIsExact) {
    constexpr std::size_t kThreads = 2 * qm::StripedCounter::kStripes;
    std::vector<std::size_t> stripes(kThreads);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] { stripes[t] = qm::StripedCounter::ThreadStripe(); });
        threads.back().join();
    }
    threads.clear();
    std::set<std::size_t> first(stripes.begin(), stripes.begin() + qm::StripedCounter::kStripes);
    EXPECT_EQ(first.size(), qm::StripedCounter::kStripes);

    qm::StripedCounter counter;
    for (std::size_t t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20000; ++i) counter.Sub(counter.Add());
            // Each thread leaves t counts behind.
            for (std::size_t i = 0; i < t; ++i) counter.Add();
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(counter.Sum(), static_cast<std::int64_t>(kThreads * (kThreads - 1) / 2));
}

}  // namespace
