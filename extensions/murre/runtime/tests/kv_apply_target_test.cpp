// The kv apply target that this and later test suites apply through: registers, request-id
// dedup, and its durable snapshot file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "extensions/murre/runtime/proposal.hpp"
#include "extensions/murre/testing/runtime/kv_apply_target.hpp"
#include "extensions/murre/wire/murre_replicated_entry.hpp"

namespace duckdb {
namespace {

// Feeds hand-made commands straight into the target and checks the outcome it writes back into
// each one, along with registers, counters and the applied index. A payload is a small text: P
// sets a register, A adds to it, and C swaps in a new value if the expected one is there. Batches
// are kept in named vectors because the results are read from the commands afterwards. The target
// must be opened before it applies anything, and a refused command does not move the applied
// index.
MurreMultiRaftAppliedCommand Cmd(std::uint64_t index, const std::string& id, const std::string& payload) {
    MurreMultiRaftAppliedCommand c;
    c.log_index = index;
    c.request_id = id;
    c.payload = payload;
    return c;
}

TEST(KvApplyTarget, AppliesDedupsAndRefuses) {
    MurreKvApplyTarget t;
    auto closed = Cmd(1, "a", "P x 1");
    EXPECT_THROW(t.Apply(closed), std::runtime_error);
    t.Open({});
    // Request a comes three times. With other bytes it is an identity conflict; with identical
    // bytes, trailing spaces included, it is a duplicate that reports ok again.
    std::vector<MurreMultiRaftAppliedCommand> batch = {Cmd(1, "a", "P x 5   "), Cmd(1, "b", "A x 2"),
                                                       Cmd(1, "c", "Q x 2"), Cmd(1, "a", "P x 6"),
                                                       Cmd(1, "a", "P x 5   ")};
    t.ApplyBatch(batch);
    EXPECT_EQ(batch[0].outcome, MurreMultiRaftApplyOutcome::ok);
    EXPECT_EQ(batch[2].outcome, MurreMultiRaftApplyOutcome::precondition_failed);
    EXPECT_EQ(batch[2].outcome_message, "kv command not understood");
    EXPECT_EQ(batch[3].outcome, MurreMultiRaftApplyOutcome::request_identity_conflict);
    EXPECT_EQ(batch[4].outcome, MurreMultiRaftApplyOutcome::ok);
    // 5 + 2. Had the repeated put run again, the register would be back at 5.
    EXPECT_EQ(t.Register("x"), 7);
    EXPECT_EQ(t.AppliedCount(), 2u);
    // The conflicting reuse of request a is not counted as a duplicate.
    EXPECT_EQ(t.DuplicateCount(), 1u);
    EXPECT_EQ(t.AppliedIndex(), 1u);
}

TEST(KvApplyTarget, CompareAndSetSwapsOnlyOnTheExpectedValue) {
    MurreKvApplyTarget t;
    t.Open({});
    // Register x is absent, then 3, survives a swap expecting 2, and becomes 4 by the swap
    // expecting 3. The last two lack a new value or give one that is no number.
    std::vector<MurreMultiRaftAppliedCommand> batch = {Cmd(1, "a", "C x 0 1"), Cmd(2, "b", "P x 3"),
                                                       Cmd(3, "c", "C x 2 9"), Cmd(4, "d", "C x 3 4"),
                                                       Cmd(5, "e", "C x 3"), Cmd(6, "f", "C x 4 z")};
    t.ApplyBatch(batch);
    // An absent register matches no expected value.
    EXPECT_EQ(batch[0].outcome_message, "cas_failed");
    EXPECT_EQ(batch[2].outcome_message, "cas_failed");
    EXPECT_EQ(batch[3].outcome_message, "cas_swapped");
    EXPECT_EQ(batch[4].outcome, MurreMultiRaftApplyOutcome::precondition_failed);
    EXPECT_EQ(batch[5].outcome, MurreMultiRaftApplyOutcome::precondition_failed);
    EXPECT_EQ(t.Register("x"), 4);
    // The malformed commands at 5 and 6 leave the index at 4.
    EXPECT_EQ(t.AppliedIndex(), 4u);
}

TEST(KvApplyTarget, AReplicatedReadBarrierMovesTheIndexAndNoRegister) {
    MurreKvApplyTarget t;
    t.Open({});
    // The type goes inside the encoded entry, while the command is marked as carrying a replicated
    // entry.
    auto replicated = [](std::uint64_t index, const std::string& id, std::uint32_t type) {
        MurreReplicatedEntry e;
        e.group_id = "g1";
        e.catalog_id = "kv";
        e.tenant_id = "1";
        e.payload_type = type;
        e.request_id = id;
        auto c = Cmd(index, id, MurreEncodeReplicatedEntry(e));
        c.payload_type = MURRE_REPLICATED_ENTRY_PAYLOAD_TYPE;
        return c;
    };
    // The text would be a valid put, but the payload type decides how it is read, so x must not
    // become 1.
    auto garbled = Cmd(4, "d", "P x 1");
    garbled.payload_type = MURRE_REPLICATED_ENTRY_PAYLOAD_TYPE;
    std::vector<MurreMultiRaftAppliedCommand> batch = {Cmd(1, "a", "P x 5"), replicated(2, "b", MURRE_ENTRY_READ_BARRIER),
                                                       replicated(3, "c", 3), garbled};
    t.ApplyBatch(batch);
    EXPECT_EQ(batch[1].outcome, MurreMultiRaftApplyOutcome::ok);
    // Another kind of replicated entry, or bytes that are none, is no kv command.
    EXPECT_EQ(batch[2].outcome, MurreMultiRaftApplyOutcome::precondition_failed);
    EXPECT_EQ(batch[3].outcome, MurreMultiRaftApplyOutcome::precondition_failed);
    EXPECT_EQ(t.Register("x"), 5);
    EXPECT_EQ(t.AppliedIndex(), 2u);
    // The barrier counts as applied, just like the put.
    EXPECT_EQ(t.AppliedCount(), 2u);
}

TEST(KvApplyTarget, SnapshotFileSurvivesReopenAndRefusesDamage) {
    // The process id keeps test runs that overlap from sharing a file.
    const auto dir = std::filesystem::temp_directory_path() / ("murre-kv-target-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string path = (dir / "kv.snapshot").string();
    {
        // The scope ends this target before a second one opens the same file.
        MurreKvApplyTarget t(path);
        t.Open({});
        auto c = Cmd(3, "r", "P k 9");
        t.Apply(c);
        t.Close();
    }
    MurreKvApplyTarget again(path);
    again.Open({});
    EXPECT_EQ(again.Register("k"), 9);
    EXPECT_EQ(again.AppliedIndex(), 3u);
    auto replay = Cmd(3, "r", "P k 9");
    again.Apply(replay);  // the same request again changes nothing
    // The single apply was made by the earlier target, so the count came back from the file.
    EXPECT_EQ(again.AppliedCount(), 1u);
    const std::string image = again.ExportSnapshot(3);
    again.Close();
    // A header with nothing after it, a real image with its last bytes replaced, and a wrong
    // header.
    for (const std::string& damaged :
         {std::string("MKV1\n"), image.substr(0, image.size() - 3) + "x\n", std::string("XKV1\n1 1 1\n")}) {
        // The temporary stream closes at the end of this statement, so the damage is on disk
        // before Open reads it.
        std::ofstream(path, std::ios::trunc) << damaged;
        MurreKvApplyTarget t(path);
        EXPECT_THROW(t.Open({}), std::runtime_error);
    }
    MurreKvApplyTarget installed;
    // Installing works on a target that has no file and was never opened.
    installed.InstallSnapshot(3, image);
    EXPECT_EQ(installed.Register("k"), 9);
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace duckdb
