/*
 * Checks that a serial worker runs jobs in the order submitted and that wait() returns only after
 * they are done. A job that throws makes the worker skip the later ones until wait() has rethrown
 * the error.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <vector>

#include "common/serial_worker.hpp"

TEST(SerialWorker, JobsRunInOrderAndWaitSeesAllOfThem) {
    std::vector<int> seen;  // touched only by the worker until wait() returns
    qm::SerialWorker worker(1);
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 500; ++i) worker.submit([&seen, i] { seen.push_back(i); });
        worker.wait();
        // The second round adds to the first, so the list grows from 500 to 1000 and the worker is
        // shown to go on after a wait.
        ASSERT_EQ(seen.size(), 500u * (round + 1));
        for (int i = 0; i < 500; ++i) EXPECT_EQ(seen[500 * round + i], i);
    }
}

TEST(SerialWorker, TheFirstFailureSkipsLaterJobsAndIsRethrownOnce) {
    std::atomic<int> ran{0};
    qm::SerialWorker worker(2);
    worker.submit([&] { ran++; });
    worker.submit([] { throw std::runtime_error("first"); });
    worker.submit([] { throw std::runtime_error("second"); });
    worker.submit([&] { ran++; });
    try {
        worker.wait();
        FAIL() << "no failure reported";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "first");
    }
    // Only the first job counted; the fourth was skipped.
    EXPECT_EQ(ran.load(), 1);
    // The worker is usable again once the failure was taken.
    worker.submit([&] { ran++; });
    EXPECT_NO_THROW(worker.wait());
    EXPECT_EQ(ran.load(), 2);
}
