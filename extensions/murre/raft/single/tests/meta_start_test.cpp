// Starting the metadata state machine over what an earlier run left: the stored snapshot
// (blob store, or raft-snapshot.bin moved into it), compaction through it, the applied index
// checked against the log, and the legacy replay.
#include <gtest/gtest.h>

#include "duckdb/common/error_data.hpp"
#include "extensions/murre/apply/replicated/replicated_apply_spine.hpp"
#include "extensions/murre/raft/single/durable_files.hpp"
#include "extensions/murre/raft/single/tests/meta_test_support.hpp"
#include "extensions/murre/raft/types/memory_log_store.hpp"

namespace murre_meta_test {
namespace {

// A memory log that has lost one entry.
class HoledLog : public duckdb::MurreMemoryLogStore {
   public:
    // Index whose entry reads back as null. The logs here begin at 1, so the default 0 leaves the
    // log whole until a test sets it.
    std::uint64_t hole = 0;
    nuraft::ptr<nuraft::log_entry> entry_at(std::uint64_t index) override {
        return index == hole ? nullptr : MurreMemoryLogStore::entry_at(index);
    }
};

// After a refused start only `error` is filled. `snapshot` is 0 when the machine holds none.
struct Outcome {
    std::string error;
    std::uint64_t applied = 0;
    std::string history;
    std::uint64_t snapshot = 0;
    std::uint64_t log_start = 0;
};

// Leaves the other fields at their defaults, since the table loop stops comparing once an error is
// expected.
Outcome Refused(const char* error) {
    Outcome out;
    out.error = error;
    return out;
}

// Restart drops the machine and the log before opening them again, so the log is read back from
// its directory; the database stays open throughout. A refused start leaves `node.machine` null,
// so the early return must come before the machine is read.
Outcome StartOutcome(Node& node, const std::string& group, LogKind kind) {
    Outcome out;
    out.error = ErrorOf([&] { node.Restart(group, kind); });
    if (!out.error.empty()) return out;
    out.applied = node.machine->last_commit_index();
    out.history = Joined(node.machine->payload_history);
    auto s = node.machine->last_snapshot();
    out.snapshot = s ? s->get_last_log_idx() : 0;
    out.log_start = node.log->start_index();
    return out;
}

// Leaves entries 1 to 3 in the log, all of term 1, with 3 as the applied index.
void CommitXyz(Node& node) {
    node.Commit(1, "x");
    node.Commit(2, "y");
    node.Commit(3, "z");
}

// Wraps the payload in a valid checksummed record, so a start gets past the record check and
// judges the content. Cases that want a broken record use write_file instead.
void WriteRecord(Node& node, const std::string& name, const std::string& payload) {
    duckdb::MurreWriteChecksummedDurableRecord(*node.files, node.File(name), payload);
}

TEST(meta_start, ConstructionOrder) {
    struct Case {
        const char* name;
        LogKind kind;
        std::function<void(Node&)> prepare;
        Outcome expected;
    };
    // Expected values run: error, applied index, replayed history, snapshot index, first log
    // index. Cases that expect success pin all five.
    const std::vector<Case> cases = {
        {"legacy replay from the log's start",
         LogKind::segmented,
         [](Node& n) { CommitXyz(n); },
         {"", 3, "x,y,z", 0, 1}},
        {"legacy replay from a compacted start",
         LogKind::segmented,
         [](Node& n) {
             CommitXyz(n);
             // Drops entry 1 after it was applied. The applied index 3 still lies within the
             // remaining 2..3, so the start is accepted, but the replay can only yield "y,z".
             n.log->compact(1);
         },
         {"", 3, "y,z", 0, 2}},
        {"snapshot file, log compacted through it",
         LogKind::segmented,
         [](Node& n) {
             CommitXyz(n);
             // The snapshot at 3 covers the whole log, so the next start compacts through it: the
             // log begins at 4 and no payload is left to replay.
             ASSERT_EQ(Capture(*n.machine, 3), "");
             EXPECT_TRUE(std::filesystem::exists(n.File("raft-snapshot.bin")));
         },
         {"", 3, "", 3, 4}},
        {"snapshot in the blob store",
         LogKind::duckdb,
         [](Node& n) {
             CommitXyz(n);
             ASSERT_EQ(Capture(*n.machine, 3), "");
             // The DuckDB log store keeps the snapshot itself, so no file appears beside it.
             EXPECT_FALSE(std::filesystem::exists(n.File("raft-snapshot.bin")));
         },
         {"", 3, "", 3, 4}},
        {"a snapshot older than the log end leaves the log",
         LogKind::segmented,
         [](Node& n) {
             CommitXyz(n);
             ASSERT_EQ(Capture(*n.machine, 3), "");
             // Entry 4 lies past the snapshot at 3. The log therefore keeps its start at 1 and all
             // four payloads are replayed, which also shows that capturing alone does not compact.
             n.Commit(4, "w");
         },
         {"", 4, "x,y,z,w", 3, 1}},
        {"applied index past the log's end", LogKind::segmented,
         [](Node& n) {
             CommitXyz(n);
             // The log is closed before its directory is removed. The applied index is kept
             // outside that directory and still says 3, while the reopened log is empty.
             n.Stop();
             std::filesystem::remove_all(n.LogDir());
         },
         Refused("durable Raft applied index exceeds available durable log")},
        {"applied index behind the log's start", LogKind::segmented,
         [](Node& n) {
             CommitXyz(n);
             // The log now starts at 3. With the applied index set back to 1, entry 2 would be the
             // next to apply and it is gone.
             n.log->compact(2);
             WriteRecord(n, "raft-applied.bin", "1");
         },
         Refused("durable Raft applied index is behind the retained durable log; snapshot reseed required")},
        {"damaged raft-applied.bin", LogKind::segmented,
         [](Node& n) {
             CommitXyz(n);
             write_file(n.File("raft-applied.bin"), "GOLM junk");
         },
         Refused("durable Raft state record is invalid")},
        {"damaged raft-snapshot.bin", LogKind::segmented,
         [](Node& n) {
             CommitXyz(n);
             ASSERT_EQ(Capture(*n.machine, 3), "");
             auto bytes = read_file(n.File("raft-snapshot.bin"));
             // One flipped bit near the end leaves the record recognizable, so the refusal is the
             // checksum mismatch and not the invalid-record error of the previous case.
             bytes[bytes.size() - 12] ^= 1;
             write_file(n.File("raft-snapshot.bin"), bytes);
         },
         Refused("durable Raft state checksum mismatch")},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        Node node((tmp / "a.db").string(), (tmp / "a").string());
        node.Start("", c.kind);
        c.prepare(node);
        // Some cases have already stopped the node; a second Stop only resets null pointers.
        node.Stop();
        const auto got = StartOutcome(node, "", c.kind);
        EXPECT_EQ(got.error, c.expected.error);
        if (!c.expected.error.empty()) continue;
        EXPECT_EQ(got.applied, c.expected.applied);
        EXPECT_EQ(got.history, c.expected.history);
        EXPECT_EQ(got.snapshot, c.expected.snapshot);
        EXPECT_EQ(got.log_start, c.expected.log_start);
    }
}

TEST(meta_start, SnapshotFileMovesIntoTheBlobStore) {
    TempDir tmp;
    Node node((tmp / "a.db").string(), (tmp / "a").string());
    node.Start();
    CommitXyz(node);
    ASSERT_EQ(Capture(*node.machine, 3), "");
    // Read before the restart, because the move into the blob store removes the file.
    const auto stored = read_file(node.File("raft-snapshot.bin"));
    node.Stop();
    // Both kinds of log use this directory, so the segmented files go before the DuckDB store
    // opens there. Its log starts empty, and applied index 3 is accepted because the snapshot
    // covers it.
    std::filesystem::remove_all(node.LogDir());
    const auto got = StartOutcome(node, "", LogKind::duckdb);
    ASSERT_EQ(got.error, "");
    EXPECT_EQ(got.applied, 3u);
    EXPECT_EQ(got.snapshot, 3u);
    EXPECT_EQ(got.log_start, 4u);
    EXPECT_FALSE(std::filesystem::exists(node.File("raft-snapshot.bin")));
    std::string blob;
    ASSERT_TRUE(std::dynamic_pointer_cast<duckdb::MurreDuckDBLogStore>(node.log)->ReadSnapshotBlob(blob));
    // The blob holds the bare payload and the file held the checksummed record, so encoding the
    // blob again must give the file's exact bytes.
    EXPECT_EQ(duckdb::MurreEncodeChecksummedDurableRecord(blob), stored);
}

TEST(meta_start, AMissingEntryInsideTheLogRefusesTheStart) {
    TempDir tmp;
    Node node((tmp / "a.db").string(), (tmp / "a").string());
    // Start uses a log that is already set, and the test keeps its own typed pointer to open the
    // hole later.
    auto log = std::make_shared<HoledLog>();
    node.log = log;
    node.Start();
    CommitXyz(node);
    // Only the machine is dropped. Stop would also release the node's log, and the next Start
    // would then open a segmented one.
    node.machine.reset();
    // Entry 2 lies inside 1..3, so the log's bounds still cover the applied index and only reading
    // the entry reveals the gap.
    log->hole = 2;
    EXPECT_EQ(ErrorOf([&] { node.Start(); }), "durable Raft applied index references missing log entry");
}

TEST(meta_start, NamedGroupStartsFromTheDatabaseAndItsSnapshot) {
    TempDir tmp;
    Node node((tmp / "g.db").string(), (tmp / "g").string());
    {
        // Records applied index 2 and term 5 for g1 in the database.
        duckdb::Connection connection(*node.database);
        duckdb::MurreRecordReplicatedAppliedIndex(connection, "g1", 2, 5);
    }
    // The database is ahead of an empty log: refused without a snapshot that covers it.
    EXPECT_EQ(ErrorOf([&] { node.Start("g1"); }), "durable Raft applied index exceeds available durable log");
    // A stored snapshot at the applied index: no log check, the term comes from the database.
    node.Stop();
    // The artifact has no term field, so the 5 expected below can only come from the database.
    WriteRecord(node, "raft-snapshot.bin", Artifact(2, {"a", "b"}));
    node.Start("g1");
    EXPECT_EQ(node.machine->last_commit_index(), 2u);
    auto s = node.machine->last_snapshot();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->get_last_log_idx(), 2u);
    EXPECT_EQ(s->get_last_log_term(), 5u);
    EXPECT_EQ(s->get_type(), nuraft::snapshot::logical_object);
    // The artifact carries "a" and "b", yet a named group does not load them into its history.
    EXPECT_TRUE(node.machine->payload_history.empty());
    // The memory-only form loads nothing.
    MurreMemoryStateMachine memory(*node.database->instance, "g1", node.log);
    // The database still records index 2 for g1, but without files and a directory the machine
    // does not take it up.
    EXPECT_EQ(memory.last_commit_index(), 0u);
    EXPECT_FALSE(memory.last_snapshot());
}

}  // namespace
}  // namespace murre_meta_test
