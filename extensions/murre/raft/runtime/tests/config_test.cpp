/*
 * Starts a group through the shared fixture, expects it to report running, and expects Stop to
 * succeed.
 */
#include <gtest/gtest.h>

#include "extensions/murre/raft/runtime/tests/runtime_fixture.hpp"

namespace duckdb {
namespace {

using runtime_test::BaseConfig;

TEST(Config, SmokeStartStop) {
    runtime_test::Group g;
    auto& rt = g.Started();
    EXPECT_EQ(rt.Status().state, MurreMultiRaftGroupState::running);
    EXPECT_TRUE(rt.Stop());
}

}  // namespace
}  // namespace duckdb
