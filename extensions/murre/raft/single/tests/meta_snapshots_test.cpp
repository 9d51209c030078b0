// Snapshots of the metadata state machine: objects of 65,536 bytes, the order in which a
// receiver takes them, installs that fail and their retries, the artifact's bad forms, and both
// byte forms end to end.
#include <gtest/gtest.h>

#include "duckdb/common/error_data.hpp"
#include "extensions/murre/apply/replicated/replicated_apply_spine.hpp"
#include "extensions/murre/meta/meta_snapshot_functions.hpp"
#include "extensions/murre/raft/single/durable_files.hpp"
#include "extensions/murre/raft/single/tests/meta_test_support.hpp"

namespace murre_meta_test {
namespace {

constexpr std::uint64_t kObject = duckdb::kMurreLogicalSnapshotObjectBytes;

// A machine without files whose one committed payload makes a snapshot of `size` bytes.
struct Source {
    // The database is declared before the machine, which is initialised from its instance and must
    // be destroyed first.
    TempDir tmp;
    std::unique_ptr<duckdb::DuckDB> database = std::make_unique<duckdb::DuckDB>(nullptr);
    MurreMemoryStateMachine machine{*database->instance, "", nullptr};
    explicit Source(std::uint64_t size) {
        // An artifact with one payload has 30 bytes around it: tag 4, version 2, index 8, count 4,
        // length 4 and checksum 8. A size of 65,535 therefore takes a payload of 65,505 bytes.
        // Sizes under 30 would wrap around.
        auto buffer = nuraft::buffer::from_string(std::string(size - 30, 'p'));
        machine.commit(1, *buffer);
        EXPECT_EQ(Capture(machine, 1), "");
    }
};

// Asks for one object and gives its size as text, or "-1" for any refusal, so results compare
// directly with the table. Each call starts with an empty context, so a read does not depend on
// the one before.
std::string Served(MurreMemoryStateMachine& machine, std::uint64_t index, std::uint64_t id, bool& last) {
    auto s = Descriptor(index, 0);
    void* context = nullptr;
    nuraft::ptr<nuraft::buffer> data;
    last = false;
    const int n = machine.read_logical_snp_obj(s, context, id, data, last);
    if (n < 0) return "-1";
    return std::to_string(n);
}

TEST(meta_snapshots, ObjectsAreCutAt65536Bytes) {
    struct Case {
        std::uint64_t size;
        std::vector<std::string> objects;  // sizes served for ids 0, 1, ... then -1
    };
    const std::vector<Case> cases = {
        {kObject - 1, {"65535"}},
        {kObject, {"65536"}},
        {kObject + 1, {"65536", "1"}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.size);
        Source source(c.size);
        // Runs one id past the final object to check that reading beyond the end is refused and
        // does not return an empty object.
        for (std::size_t id = 0; id <= c.objects.size(); id++) {
            bool last = false;
            const auto served = Served(source.machine, 1, id, last);
            if (id == c.objects.size()) {
                EXPECT_EQ(served, "-1") << "past the end";
                continue;
            }
            EXPECT_EQ(served, c.objects[id]);
            // The flag must be set on the final object and on no earlier one. At exactly 65,536
            // bytes object 0 is already the last, with no empty object after it.
            EXPECT_EQ(last, id + 1 == c.objects.size());
        }
        bool last = false;
        EXPECT_EQ(Served(source.machine, 2, 0, last), "-1") << "another snapshot index";
        // Copied into a fresh machine, the payload history replays.
        auto database = std::make_unique<duckdb::DuckDB>(nullptr);
        MurreMemoryStateMachine target(*database->instance, "", nullptr);
        auto snapshot = source.machine.last_snapshot();
        std::string bytes;
        std::uint64_t objects = 0;
        duckdb::MurreCopyLogicalSnapshot(source.machine, &target, *snapshot, bytes, objects);
        EXPECT_EQ(objects, c.objects.size());
        // The bytes gathered during the copy must add up to the snapshot's size, with nothing lost
        // or repeated at the cut.
        EXPECT_EQ(bytes.size(), c.size);
        EXPECT_TRUE(target.apply_snapshot(*snapshot));
        EXPECT_EQ(target.payload_history, source.machine.payload_history);
        EXPECT_EQ(target.last_commit_index(), 1u);
        EXPECT_EQ(target.last_snapshot()->size(), c.size);
    }
}

TEST(meta_snapshots, CaptureRefusalsReachTheHandler) {
    TempDir tmp;
    Node node((tmp / "a.db").string(), (tmp / "a").string());
    node.Start();
    node.Commit(1, "x");
    node.Commit(2, "y");
    // Index 0 gets the same refusal as an index past the two committed entries.
    EXPECT_EQ(Capture(*node.machine, 0), "Murre snapshot index is ahead of committed state");
    EXPECT_EQ(Capture(*node.machine, 3), "Murre snapshot index is ahead of committed state");
    // The entry at 1 was committed, but the history already runs to 2, and an artifact's index has
    // to equal its payload count.
    EXPECT_EQ(Capture(*node.machine, 1), "Murre snapshot capture requires retained committed payload history");
    EXPECT_FALSE(node.machine->last_snapshot());
    // After a restart from a compacted log the history no longer starts at index 1.
    node.log->compact(1);
    node.Restart();
    EXPECT_EQ(node.machine->last_commit_index(), 2u);
    EXPECT_EQ(Capture(*node.machine, 2), "Murre snapshot capture requires retained committed payload history");
    auto s = Descriptor(2, 0);
    nuraft::async_result<bool>::handler_type none;
    // The outcome is reported by calling the handler, so an empty std::function throws here.
    EXPECT_THROW(node.machine->create_snapshot(s, none), std::bad_function_call);
}

TEST(meta_snapshots, ACaptureWhoseStoringFailsKeepsTheNewSnapshot) {
    auto database = std::make_unique<duckdb::DuckDB>(nullptr);
    auto log = std::make_shared<BlobLog>();
    auto files = LocalFs();
    TempDir tmp;
    MurreMemoryStateMachine machine(*database->instance, "", files.get(), tmp.path().string(), log, "");
    auto buffer = nuraft::buffer::from_string("x");
    machine.commit(1, *buffer);
    // Only the first save fails, so the later call to PersistSnapshotBytes can succeed.
    log->failing_saves = 1;
    EXPECT_EQ(Capture(machine, 1), "snapshot blob store is full");
    ASSERT_TRUE(machine.last_snapshot());
    EXPECT_EQ(machine.last_snapshot()->get_last_log_idx(), 1u);
    EXPECT_TRUE(log->blob.empty());
    // The captured bytes are still held by the machine, so storing can be repeated without another
    // capture.
    machine.PersistSnapshotBytes();
    EXPECT_EQ(log->blob, Artifact(1, {"x"}));
}

TEST(meta_snapshots, ReceiveOrder) {
    // One object as the sender would deliver it. The index names the snapshot it claims to belong
    // to and defaults to the 3 used by the final apply.
    struct Object {
        std::uint64_t id;
        bool first, last;
        std::string data;
        std::uint64_t index = 3;
    };
    struct Case {
        const char* name;
        std::uint64_t size;  // the descriptor's
        std::vector<Object> objects;
        const char* rejected;  // empty: every object taken
    };
    // The artifact is 41 bytes: 18 of header, three payloads of 4 + 1 and a checksum of 8. Cut at
    // 10, the tail has 31. An announced size of 40 is thus passed only when the tail arrives, and
    // a size of 0 by the first object.
    const std::string whole = Artifact(3, {"a", "b", "c"});
    const auto head = whole.substr(0, 10), tail = whole.substr(10);
    const std::uint64_t size = whole.size();
    // A repeated first object starts the transfer over and drops what came before, while a second
    // object 0 without the first flag is an error.
    const std::vector<Case> cases = {
        {"in order", size, {{0, true, false, head}, {1, false, true, tail}}, ""},
        {"one object", size, {{0, true, true, whole}}, ""},
        {"restart at a new first object",
         size,
         {{0, true, false, head}, {0, true, false, head}, {1, false, true, tail}},
         ""},
        {"id 1 first", size, {{1, true, false, head}}, "Murre snapshot install first logical object id mismatch"},
        {"non-first before the first",
         size,
         {{1, false, true, tail}},
         "Murre snapshot install received a non-first object before the first object"},
        {"object 0 twice",
         size,
         {{0, true, false, head}, {0, false, false, head}},
         "Murre snapshot install logical object id mismatch"},
        {"ids that skip",
         size,
         {{0, true, false, head}, {2, false, true, tail}},
         "Murre snapshot install logical object id mismatch"},
        {"empty object",
         size,
         {{0, true, false, head}, {1, false, true, ""}},
         "Murre snapshot install received an empty logical snapshot object"},
        {"data after the last",
         size,
         {{0, true, true, whole}, {1, false, false, "x"}},
         "Murre snapshot install received data after the final logical object"},
        {"another snapshot's object",
         size,
         {{0, true, false, head}, {1, false, true, tail, 4}},
         "Murre snapshot install received an object of another snapshot"},
        {"past the announced size",
         size - 1,
         {{0, true, false, head}, {1, false, true, tail}},
         "Murre snapshot install received more bytes than the snapshot size"},
        {"a descriptor of size 0",
         0,
         {{0, true, true, whole}},
         "Murre snapshot install received more bytes than the snapshot size"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        Node node((tmp / "r.db").string(), (tmp / "r").string());
        node.Start();
        // The capture has to be closed by GetCapturedStderr before the next case opens another
        // one.
        testing::internal::CaptureStderr();
        std::uint64_t refused_id = 0;
        bool refused = false;
        for (auto& o : c.objects) {
            auto s = Descriptor(o.index, c.size);
            std::uint64_t id = o.id;
            Save(*node.machine, s, id, o.data, o.first, o.last);
            // Save changes the id only when the object is taken, so an unchanged id is the sign of
            // a refusal. The rest of the case is then not sent.
            if (id == o.id) {
                refused = true;
                refused_id = id;
                break;
            }
            EXPECT_EQ(id, o.id + 1) << "the next id expected";
            // The latch is held from the first accepted object until the apply or a refusal ends
            // the transfer.
            EXPECT_TRUE(node.machine->install_latch);
        }
        const auto err = testing::internal::GetCapturedStderr();
        auto s = Descriptor(3, c.size);
        if (std::string(c.rejected).empty()) {
            EXPECT_FALSE(refused);
            EXPECT_EQ(err, "");
            EXPECT_TRUE(node.machine->apply_snapshot(s));
            EXPECT_EQ(Joined(node.machine->payload_history), "a,b,c");
            EXPECT_FALSE(node.machine->install_latch);
            continue;
        }
        EXPECT_TRUE(refused);
        EXPECT_EQ(err, std::string("Murre snapshot object rejected: ") + c.rejected + "\n");
        // Each refused case ends with its offending object, so a refusal at an earlier object with
        // another id would show here.
        EXPECT_EQ(refused_id, c.objects.back().id) << "the id is left unchanged";
        EXPECT_FALSE(node.machine->install_latch) << "the receive state is cleared";
        // The refusal dropped the collected bytes, so there is nothing to install. The apply
        // returns false but counts no failed install and writes no error file.
        EXPECT_FALSE(node.machine->apply_snapshot(s));
        EXPECT_EQ(node.machine->failed_install_count, 0u);
        EXPECT_FALSE(std::filesystem::exists(node.File("raft-snapshot-install-error.txt")));
    }
}

TEST(meta_snapshots, InstallOnAUsedMachineAndAnIncompleteTransfer) {
    const auto bytes = Artifact(3, {"a", "b", "c"});
    auto s = Descriptor(3, bytes.size());
    struct Case {
        const char* name;
        std::vector<std::string> committed;
        bool restart;       // the history then starts at the log's start
        const char* error;  // empty: installed
        const char* history;
    };
    // A machine that is behind first has its own entries compared with the artifact's, then takes
    // the rest: with "a" applied it adds "b" and "c". One already at index 3 succeeds without a
    // comparison and keeps "a,b,x". One past the index is refused, as installing would take it
    // back.
    const std::vector<Case> cases = {
        {"fresh", {}, false, "", "a,b,c"},
        {"behind, catches up", {"a"}, false, "", "a,b,c"},
        {"behind after a restart from a compacted log", {"a", "b"}, true, "", "a,b,c"},
        {"behind with other entries", {"x"}, false, "Murre snapshot artifact does not match the applied entries", "x"},
        {"at the index with other entries", {"a", "b", "x"}, false, "", "a,b,x"},
        {"past the index",
         {"a", "b", "c", "d"},
         false,
         "Murre snapshot install requires a fresh state machine",
         "a,b,c,d"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        Node node((tmp / "u.db").string(), (tmp / "u").string());
        node.Start();
        for (std::size_t i = 0; i < c.committed.size(); i++) node.Commit(i + 1, c.committed[i]);
        if (c.restart) {
            // Drops entry 1, so after the restart the history holds just "b" while the index is 2.
            // The install must line "b" up with the artifact's second payload, and it restores the
            // full history.
            node.log->compact(1);
            node.Restart();
        }
        std::uint64_t id = 0;
        Save(*node.machine, s, id, bytes, true, true);
        const bool installed = node.machine->apply_snapshot(s);
        const std::string error = c.error;
        EXPECT_EQ(installed, error.empty());
        EXPECT_EQ(node.machine->LastApplyError(), error);
        EXPECT_EQ(node.machine->failed_install_count, error.empty() ? 0u : 1u);
        if (!error.empty()) {
            // A counted failure also leaves its message in the node's directory, with the same
            // text as LastApplyError.
            EXPECT_EQ(read_file(node.File("raft-snapshot-install-error.txt")), error);
        }
        EXPECT_EQ(Joined(node.machine->payload_history), c.history);
    }
    // An incomplete transfer: false, not counted, nothing written.
    TempDir tmp;
    Node node((tmp / "i.db").string(), (tmp / "i").string());
    node.Start();
    std::uint64_t id = 0;
    // The first 5 bytes arrive without a last flag, so the transfer is still open when the apply
    // comes. The apply gives up and releases the latch.
    Save(*node.machine, s, id, bytes.substr(0, 5), true, false);
    EXPECT_FALSE(node.machine->apply_snapshot(s));
    EXPECT_EQ(node.machine->failed_install_count, 0u);
    EXPECT_FALSE(node.machine->install_latch);
    EXPECT_FALSE(std::filesystem::exists(node.File("raft-snapshot-install-error.txt")));
}

TEST(meta_snapshots, AnInstallWhoseStoringFailsFinishesOnTheRetry) {
    auto database = std::make_unique<duckdb::DuckDB>(nullptr);
    auto log = std::make_shared<BlobLog>();
    auto files = LocalFs();
    TempDir tmp;
    MurreMemoryStateMachine machine(*database->instance, "", files.get(), tmp.path().string(), log, "");
    const auto bytes = Artifact(2, {"a", "b"});
    auto s = Descriptor(2, bytes.size());
    // Sends the whole artifact as a single object and applies it, so both attempts do exactly the
    // same thing.
    auto send = [&] {
        std::uint64_t id = 0;
        Save(machine, s, id, bytes, true, true);
        return machine.apply_snapshot(s);
    };
    log->failing_saves = 1;
    EXPECT_FALSE(send());
    EXPECT_EQ(machine.failed_install_count, 1u);
    // The entries stay applied when storing fails. The next attempt therefore meets a machine that
    // is already at the snapshot's index.
    EXPECT_EQ(machine.last_commit_index(), 2u) << "the entries were replayed before storing failed";
    EXPECT_EQ(read_file(tmp / "raft-snapshot-install-error.txt"), "snapshot blob store is full");
    // The retry finds the index it already holds and only stores the bytes.
    EXPECT_TRUE(send());
    EXPECT_EQ(machine.failed_install_count, 1u);
    EXPECT_EQ(log->blob, bytes);
    // Replaying again would have given "a,b,a,b".
    EXPECT_EQ(Joined(machine.payload_history), "a,b");
    EXPECT_EQ(machine.last_snapshot()->get_last_log_idx(), 2u);
    // A later snapshot carries the machine on from there.
    const auto later_bytes = Artifact(3, {"a", "b", "c"});
    auto later = Descriptor(3, later_bytes.size());
    std::uint64_t id = 0;
    Save(machine, later, id, later_bytes, true, true);
    // The machine stands at 2 with matching entries, so this install adds only "c" and replaces
    // the stored bytes.
    EXPECT_TRUE(machine.apply_snapshot(later));
    EXPECT_EQ(Joined(machine.payload_history), "a,b,c");
    EXPECT_EQ(log->blob, later_bytes);
}

TEST(meta_snapshots, ArtifactBadForms) {
    const auto good = Artifact(1, {"x"});
    auto flipped = good;
    // The checksum is the last field, so changing the final byte leaves the header and payloads
    // valid and reaches the checksum test alone.
    flipped.back() ^= 1;
    // The header claims 4,294,967,295 payloads with 12 bytes left. The decoder has to refuse this
    // from the bytes at hand and not trust the count.
    const auto huge_count = "PNSM" + Le(1, 2) + Le(1, 8) + Le(0xffffffffULL, 4) + std::string(12, '\0');
    // The payload claims 100 bytes where 1 and the checksum follow. The checksum is zero too, but
    // the payload error is the one expected, so lengths are checked before it.
    const auto past_end = "PNSM" + Le(1, 2) + Le(1, 8) + Le(1, 4) + Le(100, 4) + "x" + Le(0, 8);
    struct Case {
        const char* name;
        std::string bytes;
        const char* error;
    };
    // The largest payload allowed is 16,777,216 bytes, and one more is refused even when the
    // artifact is otherwise well formed. An index of 2 with one payload passes the checksum and
    // fails only on the count.
    const std::vector<Case> cases = {
        {"version 2", Artifact(1, {"x"}, 2), "Murre snapshot artifact has invalid header"},
        {"short header", "PNSM", "Murre snapshot artifact has invalid header"},
        {"count 2^32-1 in 30 bytes", huge_count, "Murre snapshot artifact has invalid payload"},
        {"a length past the end", past_end, "Murre snapshot artifact has invalid payload"},
        {"a payload of 16 MiB + 1", Artifact(1, {std::string(16777217, 'p')}),
         "Murre snapshot artifact has invalid payload"},
        {"a flipped checksum byte", flipped, "Murre snapshot artifact checksum mismatch"},
        {"index other than the count", Artifact(2, {"x"}),
         "Murre snapshot artifact index does not match payload count"},
        {"a package tag with a bad version", "PSDM" + Le(2, 2) + std::string(30, '\0'),
         "Murre snapshot artifact has invalid header"},
    };
    auto& functions = duckdb::MurreCurrentMetaSnapshotFunctions();
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::uint64_t index = 0;
        std::vector<std::string> payloads;
        EXPECT_EQ(ErrorOf([&] { functions.decode_artifact(c.bytes, index, payloads); }), c.error);
    }
    std::uint64_t index = 0;
    std::vector<std::string> payloads;
    // An empty payload is valid and counts as an entry, so index 2 matches the two payloads here.
    functions.decode_artifact(Artifact(2, {"", "b"}), index, payloads);
    EXPECT_EQ(index, 2u);
    EXPECT_EQ(payloads, (std::vector<std::string>{"", "b"}));
    EXPECT_EQ(functions.encode_artifact(2, {"", "b"}), Artifact(2, {"", "b"}));
    // The encoder applies the same limit with its own message, so an artifact that no receiver
    // could decode is not produced.
    EXPECT_EQ(ErrorOf([&] { functions.encode_artifact(1, {std::string(16777217, 'p')}); }),
              "Murre snapshot payload exceeds maximum size");
    // Through an install the artifact's index must also be the descriptor's.
    auto database = std::make_unique<duckdb::DuckDB>(nullptr);
    MurreMemoryStateMachine machine(*database->instance, "", nullptr);
    // The artifact is sound by itself with index 1, while the descriptor says 2. Its size is the
    // true one, so the transfer passes and the mismatch appears at the apply.
    auto s = Descriptor(2, good.size());
    std::uint64_t id = 0;
    Save(machine, s, id, good, true, true);
    EXPECT_FALSE(machine.apply_snapshot(s));
    EXPECT_EQ(machine.LastApplyError(), "Murre snapshot artifact index does not match NuRaft snapshot metadata");
}

TEST(meta_snapshots, LegacyPathEndToEndWithRestarts) {
    TempDir tmp;
    Node source((tmp / "a.db").string(), (tmp / "a").string());
    source.Start();
    source.Commit(1, Barrier("r1"));
    // Not a valid replicated entry. It takes an index and a place in the history but is not
    // counted as applied.
    source.Commit(2, "junk");
    source.CommitConfig(3);
    ASSERT_EQ(Capture(*source.machine, 3), "");
    Node target((tmp / "b.db").string(), (tmp / "b").string());
    target.Start();
    auto snapshot = source.machine->last_snapshot();
    std::string bytes;
    std::uint64_t objects = 0;
    duckdb::MurreCopyLogicalSnapshot(*source.machine, target.machine.get(), *snapshot, bytes, objects);
    ASSERT_TRUE(target.machine->apply_snapshot(*snapshot));
    // The replay must judge the entries as the source did: of three indexes only the barrier
    // counts, and the running hash comes out equal.
    EXPECT_EQ(target.machine->applied_count, 1u);
    EXPECT_EQ(target.machine->committed_hash, source.machine->committed_hash);
    // NuRaft compacts the follower's log through the snapshot and goes on from there.
    target.log->compact(3);
    target.Restart();
    EXPECT_EQ(target.machine->last_commit_index(), 3u);
    EXPECT_EQ(target.machine->last_snapshot()->get_last_log_idx(), 3u);
    // The first entry after the snapshot. The restart that follows has to join the stored snapshot
    // at 3 with this one log entry to reach 4.
    target.Commit(4, "w");
    target.Restart();
    EXPECT_EQ(target.machine->last_commit_index(), 4u);
    // The history is rebuilt from the compacted log, which now starts at 4, so the payloads
    // covered by the snapshot are not in it.
    EXPECT_EQ(Joined(target.machine->payload_history), "w");
    auto other = Descriptor(9, 0);
    // Without a receiver the copy only reads from the source. The source has no snapshot at 9, so
    // the first read fails and the copy throws.
    EXPECT_EQ(ErrorOf([&] { duckdb::MurreCopyLogicalSnapshot(*source.machine, nullptr, other, bytes, objects); }),
              "NuRaft snapshot probe failed to read logical snapshot chunk");
}

}  // namespace
}  // namespace murre_meta_test
