// The apply target runner on a group database file: command checks in order, runs by log index,
// outcomes of refused commands, the read-visibility publication and the test holds, and the
// snapshot operations over a recording package.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "duckdb.hpp"
#include "duckdb/common/error_data.hpp"
#include "duckdb/common/local_file_system.hpp"
#include "extensions/murre/apply/replicated/replicated_entry_apply_target.hpp"
#include "extensions/murre/storage/physical_catalog_registry.hpp"
#include "extensions/murre/wire/murre_typed_mutation_entries.hpp"
#include "extensions/murre/wire/murre_typed_payloads.hpp"

namespace replicated_entry_apply_target_test {

using namespace duckdb;
using T = MurreReplicatedPayloadType;
namespace fs = std::filesystem;

// Every entry the helpers build carries this catalog id, and Command copies it into the envelope,
// so a catalog mismatch appears only where a test changes the envelope by hand.
constexpr const char* kCatalog = "0b7e1c2a-5d3f-4e6a-9b1c-2d3e4f5a6b7c";

// Turns a thrown exception into its bare message: RawMessage leaves out DuckDB's error-type
// prefix, so tests can compare whole strings. A call that does not throw gives "none", which makes
// a missing refusal readable in the failure output.
std::string Refusal(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return ErrorData(e).RawMessage();
    }
    return "none";
}

// Schema, table and column type must agree with CreateT, or the append would not fit the table it
// is aimed at. The chunk has DuckDB's standard vector capacity, so pass only a few ids.
std::string Rows(std::vector<int64_t> ids) {
    DataChunk chunk;
    chunk.Initialize(Allocator::DefaultAllocator(), {LogicalType::BIGINT});
    for (idx_t r = 0; r < ids.size(); r++) chunk.SetValue(0, r, Value::BIGINT(ids[r]));
    // SetValue does not change the row count; without this line the chunk would still count as
    // empty.
    chunk.SetCardinality(ids.size());
    return MurreEncodeAppendChunkPayload("main", "t", chunk);
}

// The defaults describe an entry for group "g1" with no catalog group, which is what Open()
// without arguments accepts.
std::string Entry(T type, const std::string& payload, const std::string& request, const std::string& group = "g1",
                  const std::string& catalog_group = "") {
    return MurreEncodeReplicatedMutation(group, kCatalog, "7", "s1", type, request, payload, catalog_group);
}

// The primary key on id matters: the batch test relies on it to get a duplicate row refused.
std::string CreateT() {
    return Entry(
        T::CREATE_TABLE,
        MurreEncodeCreateTablePayload("main", "t", {"id"}, {LogicalType::BIGINT}, {""}, {1}, {"PRIMARY KEY (id)"}),
        "c1");
}

// Decodes the bytes it is given and copies the identity fields out of them, so the envelope and
// the entry agree from the start. A test can then change one field and know which check it trips.
// applied_index is left at its default; only log_index gives the position.
MurreMultiRaftAppliedCommand Command(const std::string& bytes, uint64_t index, uint64_t term = 1) {
    auto entry = MurreDecodeReplicatedEntry(bytes);
    MurreMultiRaftAppliedCommand c;
    c.group_id = c.shard_id = entry.group_id;
    c.tenant_id = entry.tenant_id;
    c.catalog_id = entry.catalog_id;
    c.request_id = entry.request_id;
    c.shard_epoch = 1;
    c.log_index = index;
    c.term = term;
    c.payload_type = MURRE_REPLICATED_ENTRY_PAYLOAD_KIND;
    c.payload = bytes;
    return c;
}

// Records what the runner asks of the snapshot package; the package bytes are the index.
class RecordingPackage final : public MurreSnapshotPackageFunctions {
   public:
    // Takes its settings when it is prepared and acts on them when it is materialised, so a test
    // can look at the artifacts between the two steps.
    struct Prepared final : MurrePreparedDuckDBGroupSnapshot {
        std::string bytes;
        bool fail = false;
        std::function<void()> during;
        // Held as long as this object lives. The registry test depends on that: the reader count
        // stays at one until the prepared snapshot is destroyed.
        std::shared_ptr<MurrePhysicalCatalogReadLease> lease;
        std::string MaterializePackage() override {
            // The hook runs before the failure check, so it is called even for a materialisation
            // that is set to fail.
            if (during) during();
            if (fail) throw InvalidInputException("materialise failed");
            return bytes;
        }
        // Throws so that a runner path asking for a package file shows up as a test failure and
        // does not pass unnoticed.
        std::uint64_t MaterializePackageFile(const std::string&) override {
            throw InvalidInputException("the recording package has no file form");
        }
    };
    std::unique_ptr<MurrePreparedDuckDBGroupSnapshot> PrepareGroupSnapshot(
        DatabaseInstance&, FileSystem&, const std::string& dir, const std::string& group, uint64_t index,
        const std::string&, std::shared_ptr<MurrePhysicalCatalogReadLease> lease) override {
        calls.push_back("prepare " + group + " " + std::to_string(index));
        // The directory is really created on disk, because the cleanup tests check whether the
        // runner removes it.
        fs::create_directories(dir);
        auto p = std::make_unique<Prepared>();
        p->bytes = "package@" + std::to_string(index);
        // The flag and the hook are copied here, so setting them on the package after
        // PrepareGroupSnapshot has no effect on a snapshot already prepared.
        p->fail = fail_materialize;
        p->during = during_materialize;
        p->lease = std::move(lease);
        return p;
    }
    void ValidatePackage(DatabaseInstance&, const std::string& package, const std::string&, uint64_t index,
                         const std::string&) override {
        calls.push_back("validate " + package + " " + std::to_string(index));
    }
    // Records the call first, then runs the hook, then fails if told to. A failed install is
    // therefore still listed in calls, but leaves no staging directory behind from this package.
    std::string InstallPackage(DatabaseInstance&, FileSystem&, const std::string& package, const std::string& staging,
                               const std::string&, uint64_t index, const std::string&, const std::string&) override {
        calls.push_back("install " + package + " " + std::to_string(index));
        if (during_install) during_install();
        if (fail_install) throw InvalidInputException("install failed");
        fs::create_directories(staging);
        return "";
    }
    // Filled without a lock, which is why the test with two threads gives each runner its own
    // package.
    std::vector<std::string> calls;
    bool fail_materialize = false;
    bool fail_install = false;
    // The hooks run in the middle of an install or a materialisation, which lets a test observe
    // the runner's state, or measure overlap, at exactly that moment.
    std::function<void()> during_install;
    std::function<void()> during_materialize;
};

// Gives each test a fresh directory, a database file and a runner that is created but not opened.
// Tests call Open themselves, since some check the closed state or place files in the snapshot
// directory first.
class Runner : public ::testing::Test {
   protected:
    void SetUp() override {
        // The process id and the test name together keep parallel test processes, and tests within
        // one process, out of each other's files.
        dir = fs::temp_directory_path() / ("runner_" + std::to_string(::getpid()) + "_" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A run that was killed may have left a directory with the same name; its old database
        // would bring back old applied indexes.
        fs::remove_all(dir);
        fs::create_directories(dir / "snapshots");
        db = std::make_unique<DuckDB>((dir / "g.db").string());
        package = std::make_shared<RecordingPackage>();
        runner = MurreCreateReplicatedEntryApplyTargetRunner(*db->instance, &filesystem, (dir / "snapshots").string(),
                                                             "key", nullptr, nullptr, "", nullptr, package);
    }
    void TearDown() override {
        // The runner works on the instance owned by db, so it goes first; the files are removed
        // only after the database has let go of them.
        runner.reset();
        db.reset();
        fs::remove_all(dir);
    }
    // The path is the file db already has open. A second call without Close in between is refused.
    void Open(const std::string& group = "g1", const std::string& catalog_group = "") {
        runner->Open({group, catalog_group, "", (dir / "g.db").string()});
    }
    fs::path dir;
    LocalFileSystem filesystem;
    std::unique_ptr<DuckDB> db;
    std::shared_ptr<RecordingPackage> package;
    std::shared_ptr<MurreReplicatedEntryApplyTargetRunner> runner;
};

TEST_F(Runner, CommandChecksRefuseInOrder) {
    auto base = Command(Entry(T::READ_BARRIER, "", "r1"), 1);
    // The command itself is valid here, so the closed state is the only possible reason for the
    // refusal.
    EXPECT_EQ(Refusal([&] { runner->Apply(base); }), "replicated-entry apply target is closed");
    Open();
    // Each change is made to a copy of base, so no case inherits the damage of an earlier one.
    auto with = [&](const std::function<void(MurreMultiRaftAppliedCommand&)>& change) {
        auto c = base;
        change(c);
        return Refusal([&] { runner->Apply(c); });
    };
    struct Case {
        std::function<void(MurreMultiRaftAppliedCommand&)> change;
        std::string text;
    };
    // Where the change is made decides which check answers. Setting group_id to "g2" on a g1 entry
    // makes envelope and entry disagree, giving "group mismatch". Building the whole command from
    // a g2 entry keeps the two in agreement, so it gets past that comparison and is refused
    // because the runner was opened for g1. Likewise tenant "8" differs from the entry's tenant,
    // while an empty tenant is reported as an envelope mismatch.
    std::vector<Case> cases = {
        {[](auto& c) { c.payload_type = ""; }, "received unexpected payload type"},
        {[](auto& c) { c.payload_type = "murre.replicated_entry.v2"; }, "received unexpected payload type"},
        {[](auto& c) { c.payload.clear(); }, "received empty payload"},
        {[](auto& c) { c.payload = "junk"; }, "failed to parse ReplicatedEntry protobuf"},
        {[](auto& c) { c.group_id = "g2"; }, "group mismatch"},
        {[](auto& c) { c.shard_id = "g2"; }, "shard mismatch"},
        {[](auto& c) { c = Command(Entry(T::READ_BARRIER, "", "r1", "g2"), 1); },
         "command does not match opened group"},
        {[](auto& c) { c = Command(Entry(T::READ_BARRIER, "", "r1", "g1", "cg2"), 1); },
         "catalog-group identity mismatch"},
        {[](auto& c) { c.request_id = "r2"; }, "request id mismatch"},
        {[](auto& c) { c.catalog_id = "x"; }, "catalog id mismatch"},
        {[](auto& c) { c.tenant_id = "8"; }, "tenant id mismatch"},
        {[](auto& c) { c.tenant_id = ""; }, "ordered envelope mismatch"},
        {[](auto& c) { c.shard_epoch = 2; }, "ordered envelope mismatch"},
        {[](auto& c) { c.log_index = 0; }, "requires a log/applied index"},
    };
    // The expected texts are fragments, so they are searched for within the message and the full
    // message is printed when one is not found.
    for (auto& k : cases) {
        auto text = with(k.change);
        EXPECT_NE(text.find(k.text), std::string::npos) << text;
    }
    // None of the refused commands may move the index.
    EXPECT_EQ(runner->AppliedIndex(), 0u);
    // applied_index stands in for a missing log index.
    auto c = base;
    c.log_index = 0;
    c.applied_index = 3;
    runner->Apply(c);
    EXPECT_EQ(runner->AppliedIndex(), 3u);
    EXPECT_EQ(runner->DataAppliedIndex(), 0u);  // a READ_BARRIER carries no data
}

// A runner opened without a catalog group accepts a binding entry that names one. An ordinary
// entry gets no such allowance: opened for "cg2", the runner refuses an entry for "cg1".
TEST_F(Runner, BindingEntryNeedsNoCatalogGroupOnTheRunner) {
    Open("g1", "");
    auto binding = Command(MurreEncodeReplicatedCatalogScopeBinding("g1", "g1", kCatalog, "7", "b1", "any-group"), 1);
    runner->Apply(binding);
    EXPECT_EQ(runner->AppliedIndex(), 1u);
    auto other = Command(Entry(T::READ_BARRIER, "", "r1", "g1", "cg1"), 2);
    // Changing the catalog group takes a Close and a new Open, as an open runner refuses to be
    // opened again.
    runner->Close();
    Open("g1", "cg2");
    EXPECT_NE(Refusal([&] { runner->Apply(other); }).find("catalog-group identity mismatch"), std::string::npos);
}

TEST_F(Runner, BatchesApplyRunsOfOneIndex) {
    Open();
    std::vector<MurreMultiRaftAppliedCommand> setup = {Command(CreateT(), 1)};
    runner->ApplyBatch(setup);
    auto append = [&](int64_t id, uint64_t index, uint64_t term = 1) {
        return Command(Entry(T::APPEND_CHUNK, Rows({id}), "a" + std::to_string(id)), index, term);
    };
    // Two runs: ids 1 and 2 share index 5, id 3 stands alone at 6. The jump from 1 to 5 shows that
    // indexes need not be consecutive, only not go backwards.
    std::vector<MurreMultiRaftAppliedCommand> batch = {append(1, 5), append(2, 5), append(3, 6)};
    runner->ApplyBatch(batch);
    EXPECT_EQ(runner->AppliedIndex(), 6u);
    for (auto& c : batch) EXPECT_EQ(c.outcome, MurreMultiRaftApplyOutcome::ok);

    // The run at 7 is applied before the order error is found. The command at 8 is not: the step
    // back to 7 is noticed while 8 is still waiting, so the index ends at 7 and not 8.
    std::vector<MurreMultiRaftAppliedCommand> back = {append(4, 7), append(5, 8), append(6, 7)};
    EXPECT_EQ(Refusal([&] { runner->ApplyBatch(back); }),
              "replicated-entry apply target received out-of-order log index");
    EXPECT_EQ(runner->AppliedIndex(), 7u);  // the run before the failure stays applied

    // Commands with one index must also have one term. The run is refused as a whole, so not even
    // id 7, whose term is fine, is applied.
    std::vector<MurreMultiRaftAppliedCommand> terms = {append(7, 9, 1), append(8, 9, 2)};
    EXPECT_EQ(Refusal([&] { runner->ApplyBatch(terms); }),
              "replicated-entry apply target received one log index with multiple terms");
    EXPECT_EQ(runner->AppliedIndex(), 7u);

    // A duplicate key is refused alike: only that command gets an outcome.
    std::vector<MurreMultiRaftAppliedCommand> refused = {append(1, 10, 1)};
    // Id 1 was inserted at index 5 under request "a1". A new request id makes this a separate
    // request that collides on the primary key, not a repeat of the old one.
    refused[0] = Command(Entry(T::APPEND_CHUNK, Rows({1}), "dup"), 10);
    std::vector<MurreMultiRaftAppliedCommand> fine = {append(20, 11)};
    runner->ApplyBatch(refused);
    runner->ApplyBatch(fine);
    // A key conflict does not throw out of ApplyBatch, unlike the order and term errors above; the
    // caller has to read the outcome of the command.
    EXPECT_EQ(refused[0].outcome, MurreMultiRaftApplyOutcome::precondition_failed);
    EXPECT_FALSE(refused[0].outcome_message.empty());
    EXPECT_EQ(fine[0].outcome, MurreMultiRaftApplyOutcome::ok);
    EXPECT_TRUE(fine[0].outcome_message.empty());
    EXPECT_EQ(runner->DataAppliedIndex(), 11u);
    EXPECT_EQ(runner->AppliedTerm(), 1u);

    // Reopened, the indexes come back from the file.
    runner->Close();
    // A closed runner reports 0, whatever the file holds.
    EXPECT_EQ(runner->AppliedIndex(), 0u);
    Open();
    EXPECT_EQ(runner->AppliedIndex(), 11u);
    EXPECT_EQ(Refusal([&] { Open(); }), "replicated-entry apply target is already open");
}

TEST_F(Runner, VisibilityIsOddWhileACommitIsHeld) {
    Open();
    std::vector<MurreMultiRaftAppliedCommand> setup = {Command(CreateT(), 1)};
    runner->ApplyBatch(setup);
    // The pair is a sequence number and the visible data index. An even sequence means that no
    // change is under way.
    auto before = runner->ReadVisibilitySnapshotLockFree();
    EXPECT_EQ(before.first % 2, 0u);
    EXPECT_EQ(before.second, 1u);
    // The hold has to be armed before the writer starts, or the commit could pass without
    // stopping.
    auto armed = MurreSetTargetGroupPreCommitHoldForTesting("g1", 300);
    EXPECT_NE(armed.find("armed=true"), std::string::npos);
    // ApplyBatch stays inside the hold until it ends, so it needs a thread of its own for the main
    // thread to read meanwhile.
    std::thread writer([&] {
        std::vector<MurreMultiRaftAppliedCommand> c = {Command(Entry(T::APPEND_CHUNK, Rows({1}), "a1"), 2)};
        runner->ApplyBatch(c);
    });
    // Waits until the writer is really inside the hold; a read taken earlier could still see the
    // state before the change.
    while (MurreTargetGroupPreCommitHoldStatusForTesting().find("active=true") == std::string::npos) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The reader does not hand out the odd sequence. It returns (0, 0), which means "no stable
    // view now, try again".
    EXPECT_EQ(runner->ReadVisibilitySnapshotLockFree(), (std::pair<uint64_t, uint64_t>(0, 0)));
    writer.join();
    auto after = runner->ReadVisibilitySnapshotLockFree();
    EXPECT_EQ(after.first % 2, 0u);
    // The sequence has grown as well as being even again, so a reader comparing two snapshots can
    // tell that a commit happened between them.
    EXPECT_GT(after.first, before.first);
    EXPECT_EQ(after.second, 2u);
    EXPECT_NE(MurreTargetGroupPreCommitHoldStatusForTesting().find("entered=1,completed=1"), std::string::npos);
}

TEST_F(Runner, HoldsAreOneShotAndArmingRaisesTheGeneration) {
    // Neither a zero duration nor an empty group name arms the hold.
    auto first = MurreSetTargetGroupApplyHoldForTesting("g1", 0);
    EXPECT_NE(first.find("armed=false"), std::string::npos);
    auto second = MurreSetTargetGroupApplyHoldForTesting("", 50);
    EXPECT_NE(second.find("armed=false"), std::string::npos);
    MurreSetTargetGroupApplyHoldForTesting("g1", 1);
    Open();
    // Two commands pass through a hold armed once. Only the first enters it, so the counters stay
    // at one.
    for (uint64_t i = 1; i <= 2; i++) {
        auto c = Command(Entry(T::READ_BARRIER, "", "r" + std::to_string(i)), i);
        runner->Apply(c);
    }
    EXPECT_NE(MurreTargetGroupApplyHoldStatusForTesting().find("armed=false"), std::string::npos);
    EXPECT_NE(MurreTargetGroupApplyHoldStatusForTesting().find("entered=1,completed=1"), std::string::npos);
    // The hold is set through free functions and not through the runner, so it is cleared here to
    // keep it from reaching later tests.
    MurreSetTargetGroupApplyHoldForTesting("", 0);
}

TEST_F(Runner, LockFreeReadersNeverSeeATornPublication) {
    Open();
    std::vector<MurreMultiRaftAppliedCommand> setup = {Command(CreateT(), 1)};
    runner->ApplyBatch(setup);
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> bad{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; r++) {
        readers.emplace_back([&] {
            // Kept per reader thread: the sequence must not go backwards as seen by any one
            // reader.
            uint64_t last_seq = 0;
            while (!stop) {
                auto [seq, visible] = runner->ReadVisibilitySnapshotLockFree();
                // Zero is the answer while a change is in progress, not a publication, so it is
                // skipped and does not count as going backwards.
                if (seq == 0) continue;
                // The visible index was read before AppliedIndex is called, and the applied index
                // only grows in this test. A visible value above it would therefore mean that data
                // was announced before it was applied.
                if (seq % 2 || seq < last_seq || visible > runner->AppliedIndex()) bad++;
                last_seq = seq;
            }
        });
    }
    // Row id and log index are the same number, from 2 to 39, index 1 being the table creation.
    // That gives the final visible index of 39.
    for (int64_t i = 2; i < 40; i++) {
        std::vector<MurreMultiRaftAppliedCommand> c = {
            Command(Entry(T::APPEND_CHUNK, Rows({i}), "a" + std::to_string(i)), static_cast<uint64_t>(i))};
        runner->ApplyBatch(c);
    }
    stop = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(bad.load(), 0u);
    EXPECT_EQ(runner->ReadVisibilitySnapshotLockFree().second, 39u);
}

TEST_F(Runner, SnapshotBoundsAndArtifactCleanup) {
    // Created with the database instance alone, so both snapshot operations are refused for lack
    // of a filesystem.
    auto bare = MurreCreateReplicatedEntryApplyTargetRunner(*db->instance);
    bare->Open({"g1", "cg1", "", ""});
    EXPECT_EQ(Refusal([&] { bare->PrepareSnapshot(1); }), "replicated-entry apply target has no snapshot filesystem");
    EXPECT_EQ(Refusal([&] { bare->InstallSnapshot(1, "x"); }),
              "replicated-entry apply target has no snapshot filesystem");
    bare->Close();

    // A slash cannot be part of one directory name; the group "a/b" shows up as "a_b" in the
    // artifact names below.
    Open("a/b");
    auto c = Command(MurreEncodeReplicatedMutation("a/b", kCatalog, "7", "s1", T::READ_BARRIER, "r1", "", ""), 10);
    runner->Apply(c);
    // The applied index is 10, so 0 and 9 are too low. A higher index is accepted, as the later
    // call with 11 shows.
    EXPECT_EQ(Refusal([&] { runner->PrepareSnapshot(0); }),
              "replicated-entry apply target snapshot index must cover applied index");
    EXPECT_EQ(Refusal([&] { runner->PrepareSnapshot(9); }),
              "replicated-entry apply target snapshot index must cover applied index");
    auto root = dir / "snapshots";
    // Exporting at 10 removes this group's older exports: "7", and "007", which also reads as 7.
    // It keeps "12" because it is newer, "x" because it is no number, and 18446744073709551616
    // because it is one more than 64 bits can hold. Another group's directory is left alone, and
    // the export's own directory for 10 is gone once the bytes are returned.
    for (auto* suffix : {"12", "7", "x", "007", "18446744073709551616"}) {
        fs::create_directories(root / (std::string("replicated-entry-snapshot-a_b-") + suffix));
    }
    fs::create_directories(root / "replicated-entry-snapshot-other-3");
    EXPECT_EQ(runner->ExportSnapshot(10), "package@10");
    std::set<std::string> left;
    for (auto& e : fs::directory_iterator(root)) left.insert(e.path().filename().string());
    EXPECT_EQ(left, (std::set<std::string>{"replicated-entry-snapshot-a_b-12", "replicated-entry-snapshot-a_b-x",
                                           "replicated-entry-snapshot-a_b-18446744073709551616",
                                           "replicated-entry-snapshot-other-3"}));

    // A failed materialisation removes its own artifacts.
    package->fail_materialize = true;
    auto prepared = runner->PrepareSnapshot(11);
    EXPECT_TRUE(fs::exists(root / "replicated-entry-snapshot-a_b-11"));
    EXPECT_EQ(Refusal([&] { prepared->Export(); }), "materialise failed");
    EXPECT_FALSE(fs::exists(root / "replicated-entry-snapshot-a_b-11"));
}

TEST_F(Runner, OpenSweepsTheGroupsCutInstallsAndExports) {
    auto root = dir / "snapshots";
    // These names have the full form for group g1: an install directory ending in an index, or a
    // temporary export ending in two numbers.
    const std::set<std::string> cut_dirs = {"replicated-entry-install-g1-40", "replicated-entry-snapshot-g1-40.tmp.77"};
    const std::set<std::string> cut_files = {"replicated-entry-install-g1-40.package.3152.1",
                                             "replicated-entry-snapshot-g1-40.package.9.2"};
    // Each name misses the pattern in one way, such as a suffix that is not a number. For
    // "g1-2-40" the part after "g1-" is "2-40", which is not an index, so the files of group
    // "g1-2" survive a sweep for "g1".
    const std::set<std::string> kept_dirs = {"replicated-entry-snapshot-g1-40",  // a finished export
                                             "replicated-entry-install-g1-x",
                                             "replicated-entry-install-g1-2-40",  // group "g1-2"
                                             "replicated-entry-snapshot-g1-40.tmp.x", "replicated-entry-install-g2-40"};
    // The kind of the entry counts too: the first and third names would fit a directory but are
    // plain files here, and the second lacks the last number of a package name.
    const std::set<std::string> kept_files = {"replicated-entry-install-g1-41",
                                              "replicated-entry-install-g1-40.package.1",
                                              "replicated-entry-snapshot-g1-40.tmp.5"};
    for (const auto* names : {&cut_dirs, &kept_dirs})
        for (const auto& name : *names) fs::create_directories(root / name);
    for (const auto* names : {&cut_files, &kept_files})
        for (const auto& name : *names) std::ofstream(root / name) << "x";
    // The leftovers are placed before this call because opening is what triggers the sweep.
    Open();
    std::set<std::string> left, want(kept_dirs);
    want.insert(kept_files.begin(), kept_files.end());
    for (auto& e : fs::directory_iterator(root)) left.insert(e.path().filename().string());
    EXPECT_EQ(left, want);
}

TEST_F(Runner, InstallMovesIndexesAndHidesVisibilityMeanwhile) {
    Open();
    auto c = Command(Entry(T::READ_BARRIER, "", "r1"), 4);
    runner->Apply(c);
    EXPECT_EQ(Refusal([&] { runner->InstallSnapshot(3, "p"); }),
              "replicated-entry apply target refuses a stale snapshot");
    EXPECT_EQ(Refusal([&] { runner->InstallSnapshot(0, "p"); }),
              "replicated-entry apply target refuses a stale snapshot");
    // A snapshot at exactly the applied index is only validated; the last recorded call is
    // "validate" and nothing is installed.
    runner->InstallSnapshot(4, "p4");
    EXPECT_EQ(package->calls.back(), "validate p4 4");
    // Starts at a value the runner should not report during an install, so the check below also
    // fails if the hook never runs.
    std::pair<uint64_t, uint64_t> during{1, 1};
    package->during_install = [&] { during = runner->ReadVisibilitySnapshotLockFree(); };
    runner->InstallSnapshot(9, "p9");
    EXPECT_EQ(package->calls.back(), "install p9 9");
    EXPECT_EQ(during, (std::pair<uint64_t, uint64_t>(0, 0)));
    auto after = runner->ReadVisibilitySnapshotLockFree();
    EXPECT_EQ(after.first % 2, 0u);
    EXPECT_EQ(after.second, 9u);
    EXPECT_EQ(runner->AppliedIndex(), 9u);
    EXPECT_EQ(runner->DataAppliedIndex(), 9u);
    // The recording package did create this staging directory, so its absence shows that the
    // runner removed it after the install.
    EXPECT_FALSE(fs::exists(dir / "snapshots" / "replicated-entry-install-g1-9"));
    // A failed install keeps the indexes and still ends the change.
    package->during_install = nullptr;
    package->fail_install = true;
    EXPECT_EQ(Refusal([&] { runner->InstallSnapshot(12, "p12"); }), "install failed");
    EXPECT_EQ(runner->AppliedIndex(), 9u);
    // A read of (0, 0) here would mean that the failed install had left the change open and
    // readers locked out.
    EXPECT_EQ(runner->ReadVisibilitySnapshotLockFree().second, 9u);
}

TEST_F(Runner, InstallAndMaterialiseOnTwoRunnersShareOneMutex) {
    // The mutex is handed to both runners. They have separate databases, groups and packages, so
    // it is what has to keep the two hooks apart.
    auto mutex = std::make_shared<std::mutex>();
    DuckDB other_db((dir / "h.db").string());
    auto a = MurreCreateReplicatedEntryApplyTargetRunner(*db->instance, &filesystem, (dir / "snapshots").string(), "",
                                                         mutex, nullptr, "", nullptr, package);
    auto other_package = std::make_shared<RecordingPackage>();
    auto b = MurreCreateReplicatedEntryApplyTargetRunner(*other_db.instance, &filesystem, (dir / "snapshots").string(),
                                                         "", mutex, nullptr, "", nullptr, other_package);
    a->Open({"g1", "", "", ""});
    b->Open({"g2", "", "", ""});
    std::atomic<int> inside{0};
    std::atomic<int> overlap{0};
    // Counts how many threads are inside at once. The sleep stretches the time spent inside, so
    // that missing exclusion would very likely show up as an overlap.
    auto critical = [&] {
        if (++inside > 1) overlap++;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        inside--;
    };
    other_package->during_install = critical;
    package->during_materialize = critical;
    std::thread installs([&] {
        // The indexes have to rise, since an install below the applied index is refused as stale.
        for (uint64_t i = 1; i <= 20; i++) b->InstallSnapshot(i, "p");
    });
    for (uint64_t i = 1; i <= 20; i++) {
        a->ExportSnapshot(i);
    }
    installs.join();
    EXPECT_EQ(overlap.load(), 0);
    EXPECT_EQ(b->AppliedIndex(), 20u);
}

}  // namespace replicated_entry_apply_target_test

namespace replicated_entry_apply_target_test {

// The runner as its group file's single apply owner in the node's registry.
TEST_F(Runner, OpenAndCloseThroughThePhysicalCatalogRegistry) {
    auto registry = MurrePhysicalCatalogRegistry::Create(*db->instance);
    auto owned = MurreCreateReplicatedEntryApplyTargetRunner(*db->instance, &filesystem, (dir / "snapshots").string(),
                                                             "", nullptr, nullptr, "", registry, package);
    // This variable hides the namespace alias fs for plain use, but a name before "::" is looked
    // up among namespaces and types only, so fs::create_directories still means std::filesystem.
    auto& fs = FileSystem::GetFileSystem(*db->instance);
    fs::create_directories(dir / "catalogs");
    // Alias and path come from the registry's own helpers, so that the reference follows the
    // naming the registry uses for this group.
    MurreMultiRaftApplyTargetRef ref{
        "g1", "", MurrePhysicalCatalogRegistry::CatalogAliasForGroup("g1"),
        MurrePhysicalCatalogRegistry::CatalogPathForGroup(fs, (dir / "catalogs").string(), "g1")};
    auto broken = ref;
    broken.database_path.clear();
    EXPECT_EQ(Refusal([&] { owned->Open(broken); }), "physical apply catalog requires group, alias, and database path");
    // The failed Open must leave the runner closed, not half open, so that a correct Open can
    // follow.
    EXPECT_EQ(Refusal([&] { owned->Apply(*std::make_unique<MurreMultiRaftAppliedCommand>()); }),
              "replicated-entry apply target is closed");
    owned->Open(ref);
    // A second owner of the same group is refused, and the first stays open.
    auto second =
        MurreCreateReplicatedEntryApplyTargetRunner(*db->instance, nullptr, "", "", nullptr, nullptr, "", registry);
    EXPECT_NE(Refusal([&] { second->Open(ref); }).find("already has an apply owner"), std::string::npos);
    auto c = Command(Entry(T::READ_BARRIER, "", "r1"), 3);
    owned->Apply(c);
    EXPECT_EQ(owned->AppliedIndex(), 3u);
    auto metrics = owned->PhysicalMetrics();
    EXPECT_TRUE(metrics.open);
    EXPECT_TRUE(metrics.attached);
    EXPECT_EQ(metrics.shard_id, "g1");
    EXPECT_EQ(metrics.transaction_commit_count, 1u);
    {
        // A prepared snapshot keeps its read lease, and so the catalog attached, until it is destroyed.
        auto prepared = owned->PrepareSnapshot(3);
        EXPECT_EQ(owned->PhysicalMetrics().active_readers, 1u);
        // Close throws while the lease is held, yet the runner already counts as closed: the Apply
        // after it is refused. Once the prepared snapshot is destroyed at the end of this block,
        // the group can be opened again.
        EXPECT_EQ(Refusal([&] { owned->Close(); }),
                  "replicated-entry apply target physical catalog detach is still pending");
        EXPECT_EQ(Refusal([&] { owned->Apply(c); }), "replicated-entry apply target is closed");
    }
    // Reopened on the same file, the applied index is read back.
    owned->Open(ref);
    EXPECT_EQ(owned->AppliedIndex(), 3u);
    owned->Close();
}

}  // namespace replicated_entry_apply_target_test
