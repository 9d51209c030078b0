// The concurrent append: all children released together, outcomes counted, and a thread that
// cannot start leaves nothing submitted and the call failing instead of hanging.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>

#include "extensions/murre/probes/knobs/batch_append.hpp"

namespace {

using duckdb::MurreBatchAppendChild;
using duckdb::MurreKnobSubmitAnswer;

// An activation that answers each submission from a script keyed by the payload.
class ScriptedGroup final : public duckdb::MurreKnobActivation {
   public:
    // Atomic because children submit from their own threads; with a plain int, concurrent
    // increments could be lost and the comparison with the child count would be unreliable.
    std::atomic<int> submitted{0};
    // Accepts any payload with code 0 until a test replaces it. Children call it concurrently, so
    // a replacement has to be set before the run and must either leave shared state unmodified or
    // lock what it writes.
    std::function<MurreKnobSubmitAnswer(const std::string&)> answer = [](const std::string&) {
        return MurreKnobSubmitAnswer{0, ""};
    };

    MurreKnobSubmitAnswer SubmitDecodedReplicatedEntryToGroup(const std::string&, const std::string& payload,
                                                              const duckdb::MurreReplicatedEntry&,
                                                              std::uint64_t) override {
        // Counted before the script is called, so a submission whose answer throws is counted too.
        // The throwing case below relies on this when it expects as many submissions as children.
        ++submitted;
        return answer(payload);
    }
    // The overrides from here on return fixed values and touch no state, so what a test sees
    // depends on the script alone.
    std::string BaseGroupId() override { return "g"; }
    std::string CatalogGroupRaftId(const std::string&) override { return ""; }
    bool HasGroup(const std::string&) override { return true; }
    bool IsLeaderForGroup(const std::string&) override { return true; }
    bool SetCoalescingWindowForGroup(const std::string&, std::uint64_t) override { return true; }
    std::string HoldGroupRuntimeMutex(const std::string&, std::uint64_t) override { return ""; }
    std::string SetPreferredLeaderConvergenceHold(const std::string&, bool) override { return ""; }
    bool ArmFollowerReadLeaseSafeWindow(const std::string&, std::uint64_t, std::uint64_t, std::uint64_t) override {
        return false;
    }
    duckdb::MurreKnobReadLeaseProof ReadLeaseProof(const std::string&) override { return {}; }
    bool FenceLeaderResponse(const std::string&) override { return false; }
    bool YieldLeadership(const std::string&) override { return false; }
    duckdb::MurreKnobReconcileAnswer ReconcileTable(const duckdb::MurreKnobTableGrouping&) override { return {}; }
};

// The payload is the child's index in decimal. A script can pick out a child by its text, and a
// test can turn that text back into an index into answers and latency_us.
std::vector<MurreBatchAppendChild> Children(size_t count) {
    std::vector<MurreBatchAppendChild> children(count);
    for (size_t i = 0; i < count; ++i) children[i].encoded = std::to_string(i);
    return children;
}

TEST(knobs_batch_append, CountsAcceptedDuplicateAndRejectedChildren) {
    struct Case {
        size_t count;
        std::set<std::string> rejected, duplicate, throwing;
        std::uint64_t accepted, rejected_count;
    };
    // In the third row 16 children contain three rejections and one duplicate: 16 - 3 = 13
    // accepted, so a duplicate counts as accepted. In the fourth, the child that throws counts in
    // neither total, which leaves 3 and 0.
    const Case cases[] = {
        {2, {}, {}, {}, 2, 0},
        {64, {}, {}, {}, 64, 0},
        {16, {"0", "5", "15"}, {"1"}, {}, 13, 3},
        {4, {}, {}, {"2"}, 3, 0},
    };
    for (auto& c : cases) {
        ScriptedGroup group;
        group.answer = [&](const std::string& payload) -> MurreKnobSubmitAnswer {
            if (c.throwing.count(payload)) throw std::runtime_error("boom");
            if (c.rejected.count(payload)) return {5, "plan_rejected"};
            if (c.duplicate.count(payload)) return {1, ""};
            return {0, ""};
        };
        auto out = duckdb::MurreRunBatchAppend(group, "g", Children(c.count));
        EXPECT_EQ(out.accepted, c.accepted) << c.count;
        EXPECT_EQ(out.rejected, c.rejected_count) << c.count;
        EXPECT_EQ(group.submitted.load(), static_cast<int>(c.count));
        EXPECT_LE(out.p50_us, out.p99_us);
        for (auto& thrown : c.throwing) {
            // The payload doubles as the slot: "2" checks answers[2], which must carry code 4 and
            // the exception's text, with a latency of zero.
            auto i = std::stoul(thrown);
            EXPECT_EQ(out.answers[i].code, 4);
            EXPECT_EQ(out.answers[i].reason, "boom");
            EXPECT_EQ(out.latency_us[i], 0u);
        }
    }
}

TEST(knobs_batch_append, ChildrenThatSleptOnTheReleaseAllSubmitOnce) {
    // A spin limit of zero puts every child to sleep before the release; a slow start keeps the
    // early ones parked for a while. Each must still submit, exactly once, after the release.
    for (size_t count : {size_t(2), size_t(64)}) {
        ScriptedGroup group;
        std::mutex mutex;
        // A multiset keeps repeated payloads, so a child that submitted twice would show up in
        // both the size and its own count; a plain set would hide it.
        std::multiset<std::string> seen;
        group.answer = [&](const std::string& payload) -> MurreKnobSubmitAnswer {
            std::lock_guard lock(mutex);
            seen.insert(payload);
            return {0, ""};
        };
        size_t starts = 0;
        auto start = [&](std::function<void()> work) {
            // The delayed start is the last one: with 64 children, 63 threads have already been
            // started when the 20 ms pause begins.
            if (++starts == count) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            return std::thread(std::move(work));
        };
        const auto before = std::chrono::steady_clock::now().time_since_epoch().count();
        auto out = duckdb::MurreRunBatchAppend(group, "g", Children(count), start, std::chrono::microseconds(0));
        EXPECT_EQ(out.accepted, count);
        EXPECT_EQ(seen.size(), count);
        for (size_t i = 0; i < count; ++i) {
            EXPECT_EQ(seen.count(std::to_string(i)), 1u) << i;
            // The comparison needs start_ns to come from the steady clock in that clock's own
            // ticks, as `before` does.
            EXPECT_GT(out.start_ns[i], before) << i;
        }
    }
}

TEST(knobs_batch_append, TheLowerMedianAndTheLargestLatencyAreReported) {
    ScriptedGroup group;
    group.answer = [](const std::string& payload) -> MurreKnobSubmitAnswer {
        if (payload == "0") throw std::runtime_error("boom");
        // sleep_for guarantees a minimum, so the lower bounds below hold on a loaded machine; the
        // upper bound on the median leaves 35 ms of slack for late wake-ups.
        std::this_thread::sleep_for(std::chrono::milliseconds(payload == "1" ? 5 : 40));
        return {0, ""};
    };
    // Latencies 0 (thrown), about 5 ms and about 40 ms: the lower median is the 5 ms child.
    auto out = duckdb::MurreRunBatchAppend(group, "g", Children(3));
    EXPECT_EQ(out.latency_us[0], 0u);
    EXPECT_GE(out.p50_us, 5000u);
    EXPECT_LT(out.p50_us, 40000u);
    EXPECT_GE(out.p99_us, 40000u);
}

TEST(knobs_batch_append, AThreadThatCannotStartLeavesNothingSubmitted) {
    // Out of 64 starts these fail the first, the second and the last, so zero, one or 63 threads
    // already exist when the exception is thrown.
    for (size_t failing : {size_t(0), size_t(1), size_t(63)}) {
        ScriptedGroup group;
        size_t starts = 0;
        auto start = [&](std::function<void()> work) {
            if (starts++ == failing)
                throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
            return std::thread(std::move(work));
        };
        // The exception must reach the caller with the earlier threads already ended and joined:
        // destroying a std::thread that is still joinable would terminate the process.
        EXPECT_THROW(duckdb::MurreRunBatchAppend(group, "g", Children(64), start), std::system_error) << failing;
        EXPECT_EQ(group.submitted.load(), 0) << failing;
    }
}

}  // namespace
