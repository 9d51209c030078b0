// The runtime probes' in-memory apply target: refusals, the applied index and the checksum
// (expected values computed apart from this code: FNV-1a over request id, 0xff, payload, 0xff).
#include <gtest/gtest.h>

#include "extensions/murre/probes/runtime/probe_apply_target.hpp"
#include "extensions/murre/tests/error_of.hpp"

namespace {

using namespace duckdb;
using murre_testing::ErrorOf;

MurreMultiRaftAppliedCommand Command(const std::string& request_id, const std::string& payload,
                                     std::uint64_t index) {
    MurreMultiRaftAppliedCommand c;
    c.request_id = request_id;
    c.payload = payload;
    c.applied_index = index;
    return c;
}

std::uint64_t ChecksumOf(const std::vector<std::pair<std::string, std::string>>& requests) {
    MurreMultiRaftHttpRuntimeProbeApplyTarget target;
    target.Open({});
    std::uint64_t index = 0;
    for (const auto& [id, payload] : requests) {
        auto c = Command(id, payload, ++index);
        target.Apply(c);
    }
    return target.Checksum();
}

TEST(ProbeApplyTarget, ChecksumVectors) {
    EXPECT_EQ(MurreProbeChecksumMix(0, ""), 0xaf64724c8602eb6eULL);
    EXPECT_EQ(ChecksumOf({{"r1", "p1"}}), 0x805020aece59ce53ULL);
    EXPECT_EQ(ChecksumOf({{"r1", "p1"}, {"r2", "p2"}}), 0xc18cedbd151699efULL);
    // Order, one payload byte, and a character moved across the separator all change it.
    EXPECT_EQ(ChecksumOf({{"r2", "p2"}, {"r1", "p1"}}), 0xa8eefe6d29c355d3ULL);
    EXPECT_EQ(ChecksumOf({{"r1", "p1"}, {"r2", "p3"}}), 0xc18eedbd15171cc6ULL);
    EXPECT_EQ(ChecksumOf({{"r", "1p1"}, {"r2", "p2"}}), 0x353267b2c406a873ULL);
}

TEST(ProbeApplyTarget, RefusalsLeaveTheTargetUnchanged) {
    MurreMultiRaftHttpRuntimeProbeApplyTarget target;
    EXPECT_EQ(target.AppliedIndex(), 0u);
    auto early = Command("a", "x", 5);
    EXPECT_EQ(ErrorOf([&] { target.Apply(early); }), "Multi-Raft HTTP runtime probe apply target is closed");
    EXPECT_EQ(target.AppliedIndex(), 0u);
    EXPECT_EQ(target.Checksum(), 0u);

    target.Open({});
    auto a = Command("a", "x", 5);
    target.Apply(a);
    auto b = Command("b", "y", 3);
    target.Apply(b);
    EXPECT_EQ(target.AppliedIndex(), 5u);  // an older index never lowers it
    const auto sum = target.Checksum();

    auto again = Command("a", "other", 9);
    EXPECT_EQ(ErrorOf([&] { target.Apply(again); }),
              "Multi-Raft HTTP runtime probe applied duplicate request_id 'a'");
    EXPECT_EQ(target.AppliedIndex(), 5u);
    EXPECT_EQ(target.Checksum(), sum);

    // Reopening keeps what was applied.
    target.Close();
    EXPECT_NE(ErrorOf([&] { target.Apply(again); }), "");
    target.Open({});
    EXPECT_EQ(ErrorOf([&] { target.Apply(again); }),
              "Multi-Raft HTTP runtime probe applied duplicate request_id 'a'");

    // A batch records no refusal of its own: the first refusal leaves the batch.
    std::vector<MurreMultiRaftAppliedCommand> batch{Command("c", "z", 6), Command("a", "z", 7), Command("d", "z", 8)};
    EXPECT_NE(ErrorOf([&] { target.ApplyBatch(batch); }), "");
    EXPECT_EQ(target.AppliedIndex(), 6u);
}

TEST(ProbeApplyTarget, SnapshotsAreRefused) {
    MurreMultiRaftHttpRuntimeProbeApplyTarget target;
    EXPECT_EQ(ErrorOf([&] { target.ExportSnapshot(1); }), "multi-raft apply target does not support snapshots");
    EXPECT_EQ(ErrorOf([&] { target.InstallSnapshot(1, "x"); }),
              "multi-raft apply target does not support snapshot install");
    EXPECT_EQ(target.PrepareSnapshot(1), nullptr);
    EXPECT_EQ(target.PhysicalMetrics().lock_wait_count, 0u);
}

}  // namespace
