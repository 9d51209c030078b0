#include "common/inline_task.hpp"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <vector>

namespace {

// Small targets live inside the task, large ones on the heap: either way a task runs its
// target, hands it over on a move and releases it exactly once.
TEST(InlineTask, RunsMovesAndReleasesSmallAndLargeTargetsOnce) {
    auto token = std::make_shared<int>(0);
    int calls = 0;
    std::array<char, 200> big{};
    big[199] = 1;
    std::vector<qm::InlineTask<48>> tasks;
    tasks.emplace_back([token, &calls] { calls += 1; });
    tasks.emplace_back([token, &calls, big] { calls += 10 * big[199]; });
    EXPECT_EQ(token.use_count(), 3);
    tasks.reserve(64);  // moves both
    qm::InlineTask<48> moved = std::move(tasks[0]);
    EXPECT_FALSE(tasks[0]);
    ASSERT_TRUE(moved);
    moved();
    tasks[1]();
    EXPECT_EQ(calls, 11);
    tasks[0] = std::move(tasks[1]);
    tasks[0]();
    EXPECT_EQ(calls, 21);
    EXPECT_EQ(token.use_count(), 3);
    moved = nullptr;
    EXPECT_EQ(token.use_count(), 2);
    tasks.clear();
    EXPECT_EQ(token.use_count(), 1);
}

}  // namespace
