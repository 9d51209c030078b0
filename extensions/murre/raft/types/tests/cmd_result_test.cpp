/*
 * Exercises a result that is set once and can be picked up by a handler or by a blocking get(). A
 * handler registered early is held until set_result runs it; one registered later runs inside
 * when_ready. Only one handler may wait at a time, and the last test hands the value over between
 * two threads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "extensions/murre/raft/types/nuraft.hpp"

using namespace nuraft;

namespace {

using result = cmd_result<ptr<buffer>>;

TEST(RaftCmdResult, PendingResultReportsInProgress) {
    result r;
    EXPECT_FALSE(r.has_result());
    EXPECT_EQ(r.get_result_code(), RESULT_NOT_EXIST_YET);
    EXPECT_EQ(r.get_result_str(), cmd_result_code_text(RESULT_NOT_EXIST_YET));
    EXPECT_FALSE(r.get_accepted());
    // Acceptance is separate from completion: it can be marked while the result is still pending.
    r.accept();
    EXPECT_TRUE(r.get_accepted());
}

TEST(RaftCmdResult, HandlerBeforeAndAfterTheResult) {
    auto value = buffer::from_string("v");
    ptr<std::exception> no_err;

    result before;
    int calls = 0;
    before.when_ready([&](ptr<buffer>& v, ptr<std::exception>& e) {
        ++calls;
        EXPECT_EQ(v, value);
        EXPECT_EQ(e, nullptr);
    });
    EXPECT_EQ(calls, 0);
    before.set_result(value, no_err, OK);
    EXPECT_EQ(calls, 1);

    result after;
    auto err = std::make_shared<std::runtime_error>("boom");
    ptr<std::exception> e = err;
    after.set_result(nullptr, e, FAILED);
    bool ran = false;
    after.when_ready([&](ptr<buffer>&, ptr<std::exception>& got) {
        ran = true;
        EXPECT_EQ(got, e);
    });
    EXPECT_TRUE(ran);  // at once, on this thread
    EXPECT_EQ(after.get_result_code(), FAILED);
    EXPECT_EQ(after.get_result_str(), "request failed");
}

TEST(RaftCmdResult, HandlerMayReadTheResult) {
    result r;
    std::string seen;
    // The handler calls back into the same object, so the result has to be visible before the
    // handler runs, and set_result must not hold a non-recursive lock around the call.
    r.when_ready([&](ptr<buffer>&, ptr<std::exception>&) {
        seen = std::string(r.get()->view());
        EXPECT_TRUE(r.has_result());
        EXPECT_EQ(r.get_result_code(), OK);
    });
    ptr<std::exception> no_err;
    r.set_result(buffer::from_string("payload"), no_err);
    EXPECT_EQ(seen, "payload");
}

TEST(RaftCmdResult, SecondPendingHandlerIsRefusedAndTheFirstStillRuns) {
    result r;
    int first = 0, second = 0;
    r.when_ready([&](ptr<buffer>&, ptr<std::exception>&) { ++first; });
    try {
        r.when_ready([&](ptr<buffer>&, ptr<std::exception>&) { ++second; });
        FAIL() << "second handler accepted";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "cmd_result already has a ready handler");
    }
    ptr<std::exception> no_err;
    // A null value with no error still completes the result; readiness does not depend on the
    // value.
    r.set_result(nullptr, no_err);
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 0);
    // Once ready, further handlers run at once.
    r.when_ready([&](ptr<buffer>&, ptr<std::exception>&) { ++second; });
    EXPECT_EQ(second, 1);
}

TEST(RaftCmdResult, GetIsWokenByAnotherThread) {
    result r;
    std::atomic<bool> handler_ran{false};
    r.when_ready([&](ptr<buffer>&, ptr<std::exception>&) { handler_ran = true; });
    std::thread setter([&] {
        ptr<std::exception> no_err;
        r.set_result(buffer::from_string("late"), no_err, OK);
    });
    ptr<buffer> v = r.get();
    // get() may return before the handler has run on the other thread, so handler_ran is checked
    // only after the join. The join also precedes ASSERT_NE, whose early return would otherwise
    // destroy a joinable std::thread and end the process.
    setter.join();
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->view(), "late");
    EXPECT_TRUE(handler_ran);
}

}  // namespace
