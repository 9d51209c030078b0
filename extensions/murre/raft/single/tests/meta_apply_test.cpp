// Committing entries into the metadata state machine: what each kind of entry does to the
// counts, the hash chains and raft-applied.bin, the DEGRADED line, named groups through the
// runner, and the checks the probes run beside it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "duckdb/common/error_data.hpp"
#include "extensions/murre/apply/replicated/catalog_scope.hpp"
#include "extensions/murre/apply/replicated/replicated_apply_test_hooks.hpp"
#include "extensions/murre/meta/meta_verify.hpp"
#include "extensions/murre/raft/single/durable_files.hpp"
#include "extensions/murre/raft/single/tests/meta_test_support.hpp"
#include "extensions/murre/storage/database_catalog_mutex.hpp"

namespace murre_meta_test {
namespace {

using duckdb::ErrorData;
using duckdb::ExceptionType;

// The record's text, or "none" when no record can be read, so that expectations can be plain
// strings.
std::string Applied(Node& node) {
    std::string text;
    if (!duckdb::MurreReadChecksummedDurableRecord(*node.files, node.File("raft-applied.bin"), text)) return "none";
    return text;
}

// The error's type and text.
std::string Raised(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        ErrorData data(e);
        return duckdb::Exception::ExceptionTypeToString(data.Type()) + ": " + data.RawMessage();
    }
    return "nothing";
}

TEST(meta_apply, EachKindOfEntryInLegacyMode) {
    TempDir tmp;
    Node node((tmp / "a.db").string(), (tmp / "a").string());
    node.Start();
    // One committed entry and the state expected right after it. The counts are running totals, so
    // each row builds on the ones before it.
    struct Step {
        std::uint64_t index;
        std::string payload;
        bool config;
        std::uint64_t applied_count, degraded_count, payload_count;
        const char* applied_file;  // an accepted entry leaves the file as it was
    };
    // The junk at 2 is skipped but still moves the index, and the file says 2. The unsupported
    // entries at 3 and 5 raise degraded_count too. The configuration at 4 moves the index and the
    // file but none of the three counts. The barrier accepted at 6 leaves the file at 5.
    const std::vector<Step> steps = {
        {1, Barrier("r1"), false, 1, 0, 1, "none"},
        {2, "not an entry", false, 1, 0, 2, "2"},
        {3, Unsupported("u1"), false, 1, 1, 3, "3"},
        {4, "", true, 1, 1, 3, "4"},
        {5, Unsupported("u2"), false, 1, 2, 4, "5"},
        {6, Barrier("r2"), false, 2, 2, 5, "5"},
        {7, "", false, 2, 2, 5, "7"},
    };
    testing::internal::CaptureStderr();
    for (auto& s : steps) {
        SCOPED_TRACE(s.index);
        if (s.config) {
            node.CommitConfig(s.index);
        } else {
            node.Commit(s.index, s.payload);
        }
        // The machine's fields are read under its own mutex.
        std::lock_guard lock(node.machine->mutex);
        EXPECT_EQ(node.machine->applied_index, s.index);
        EXPECT_EQ(node.machine->applied_count, s.applied_count);
        EXPECT_EQ(node.machine->degraded_count, s.degraded_count);
        EXPECT_EQ(node.machine->committed_payload_count, s.payload_count);
        // Every committed index adds one history item, configurations included, so the size always
        // matches the index.
        EXPECT_EQ(node.machine->payload_history.size(), s.index);
        EXPECT_EQ(Applied(node), s.applied_file);
    }
    const auto err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("[murre-raft] metadata state machine DEGRADED at log_idx=3: skipped an unsupported committed "
                       "ReplicatedEntry ("),
              0u)
        << err;
    // Searches after the first newline: the second unsupported entry, at 5, must not print the
    // line again.
    EXPECT_EQ(err.find("DEGRADED", err.find("\n")), std::string::npos) << "printed once only";
    EXPECT_NE(err.find("must be drained + reseeded\n"), std::string::npos);
    // Stays at the first such index although 5 degraded the machine as well.
    EXPECT_EQ(node.machine->first_degraded_index, 3u);
    EXPECT_FALSE(node.machine->last_degraded_reason.empty());
    // Skipping an entry is not an apply error: the machine goes on and keeps none.
    EXPECT_EQ(node.machine->LastApplyError(), "");
}

TEST(meta_apply, HashChainsAgainstKnownValues) {
    struct Case {
        std::vector<std::string> payloads;
        std::uint64_t committed;
    };
    // With nothing committed, the hash is the FNV-1a 64-bit offset basis. The other values pin the
    // chain, so a change in how payloads are fed into it fails here.
    const std::vector<Case> cases = {
        {{}, 0xcbf29ce484222325ULL},
        {{"x"}, 0x529a64dc8ff592d4ULL},
        {{"x", "y", "z"}, 0x600e451be3f397cdULL},
        {{"", "a"}, 0xba8fd8a23d5c6cdfULL},
        {{std::string(3, '\0')}, 0xf93f2ed424c34ea2ULL},
    };
    for (auto& c : cases) {
        TempDir tmp;
        Node node((tmp / "h.db").string(), (tmp / "h").string());
        // A separate machine on the node's database; the node itself is never started.
        MurreMemoryStateMachine machine(*node.database->instance, "", nullptr);
        for (std::size_t i = 0; i < c.payloads.size(); i++) {
            auto buffer = nuraft::buffer::from_string(c.payloads[i]);
            // Log indexes start at 1, and index 0 would be ignored as already applied.
            machine.commit(i + 1, *buffer);
        }
        // The committed chain takes in every payload here although none is accepted, while the
        // applied chain stays at its start value.
        EXPECT_EQ(machine.committed_hash, c.committed);
        EXPECT_EQ(machine.applied_hash, MurreMemoryStateMachine::kFnvOffset) << "nothing was accepted";
    }
    // The applied chain covers accepted entries only, in order.
    TempDir tmp;
    Node node((tmp / "h.db").string(), (tmp / "h").string());
    MurreMemoryStateMachine machine(*node.database->instance, "", nullptr);
    const std::vector<std::string> payloads = {Barrier("a"), "junk", Barrier("b")};
    for (std::size_t i = 0; i < payloads.size(); i++) {
        auto buffer = nuraft::buffer::from_string(payloads[i]);
        machine.commit(i + 1, *buffer);
    }
    qm::Fnv1a64 expected;
    // Skips the junk at position 1, which must leave no trace in the applied chain.
    for (auto* p : {&payloads[0], &payloads[2]}) {
        // The length goes in before the bytes, so the boundaries count: "ab","c" and "a","bc" give
        // different hashes although the joined text is the same.
        expected.add_u64(p->size());
        expected.add(*p);
    }
    EXPECT_EQ(machine.applied_hash, expected.value());
    EXPECT_EQ(machine.applied_count, 2u);
}

TEST(meta_apply, IndexesAtOrBelowTheAppliedOneAreIgnored) {
    TempDir tmp;
    Node node((tmp / "a.db").string(), (tmp / "a").string());
    node.Start();
    node.Commit(1, Barrier("r1"));
    node.Commit(2, "two");
    const auto hash = node.machine->committed_hash;
    // Index 2 is the one applied last, 1 is older, and 0 lies before the first entry.
    for (std::uint64_t index : {2u, 1u, 0u}) {
        // A valid barrier, which would be accepted and raise applied_count to 2 if the index were
        // new.
        auto buffer = nuraft::buffer::from_string(Barrier("again"));
        EXPECT_EQ(node.machine->commit(index, *buffer)->size(), 0u);
        auto config = nuraft::cs_new<nuraft::cluster_config>(index);
        // Configurations fall under the same index rule, so this must leave the history alone as
        // well.
        node.machine->commit_config(index, config);
    }
    EXPECT_EQ(node.machine->payload_history, (std::vector<std::string>{Barrier("r1"), "two"}));
    EXPECT_EQ(node.machine->committed_hash, hash);
    EXPECT_EQ(node.machine->applied_count, 1u);
    EXPECT_EQ(node.machine->last_commit_index(), 2u);
}

TEST(meta_apply, AFailedApplyIsKeptAndThrownWithTheIndexUnchanged) {
    TempDir tmp;
    Node node((tmp / "a.db").string(), (tmp / "a").string());
    node.Start();
    node.Commit(1, Barrier("r1"));
    // Arms a single failure in the apply path, and the reset to 0 below keeps it from reaching the
    // retry or a later test.
    duckdb::MurreSetReplicatedApplyFailuresForTesting(1);
    const auto raised = Raised([&] { node.Commit(2, CreateTable("c1", "t1")); });
    duckdb::MurreSetReplicatedApplyFailuresForTesting(0);
    EXPECT_NE(raised, "nothing");
    EXPECT_FALSE(node.machine->LastApplyError().empty());
    // The text kept in the machine is also part of what the caller sees thrown.
    EXPECT_NE(raised.find(node.machine->LastApplyError()), std::string::npos) << raised;
    EXPECT_EQ(node.machine->last_commit_index(), 1u);
    // The failed entry is not in the history either, so the retry can't add it twice.
    EXPECT_EQ(node.machine->payload_history.size(), 1u);
    // NuRaft retries the same index; it applies and clears the error.
    node.Commit(2, CreateTable("c1", "t1"));
    EXPECT_EQ(node.machine->last_commit_index(), 2u);
    EXPECT_EQ(node.machine->LastApplyError(), "");
}

TEST(meta_apply, NamedGroupAppliesThroughTheRunnerAndTheChecksReadIt) {
    TempDir tmp;
    Node node((tmp / "g.db").string(), (tmp / "g").string());
    node.Start("g1", LogKind::duckdb, "k1");
    auto& db = *node.database->instance;
    using T = duckdb::MurreReplicatedPayloadType;
    const auto create = CreateTable("create", "t");
    duckdb::DataChunk chunk;
    chunk.Initialize(duckdb::Allocator::DefaultAllocator(),
                     {duckdb::LogicalType::BIGINT, duckdb::LogicalType::VARCHAR});
    // The first column holds 1, 2 and 3, which gives the count of 3, the sum of 6 and the 3
    // distinct values that the row checks rely on.
    for (int r = 0; r < 3; r++) {
        chunk.SetValue(0, r, duckdb::Value::BIGINT(r + 1));
        chunk.SetValue(1, r, duckdb::Value("v"));
    }
    // SetValue doesn't set the row count, so without this the encoded chunk would have no rows.
    chunk.SetCardinality(3);
    const auto append =
        duckdb::MurreEncodeReplicatedMutation("g1", kCatalog, "7", "s1", T::APPEND_CHUNK, "append",
                                              duckdb::MurreEncodeAppendChunkPayload("main", "t", chunk), "");
    // The create has to come first, because the append needs its table.
    node.Commit(1, create);
    node.Commit(2, append);
    // Brings the database's applied index to 3 although only two entries were applied, which is
    // why the checks below expect 3.
    node.CommitConfig(3);
    EXPECT_EQ(node.machine->applied_count, 2u);
    EXPECT_EQ(Applied(node), "none") << "a named group keeps its index in the database";

    // These three calls match the real state and must not throw. The cases below repeat them with
    // one argument wrong.
    duckdb::MurreVerifyAppliedIndex(db, "g1", 3);
    duckdb::MurreReadRaftAppliedState(db, "g1", 3);
    duckdb::MurreQueryTypedRowStats(db, kCatalog, "7", "main", "t", 3, 6);
    struct Check {
        std::function<void()> run;
        const char* raised;
    };
    // The messages give the value found and then the one expected: 3/5 means the database is at 3
    // and the caller asked for 5. In the last case the count agrees and only the sum, 6 against 7,
    // differs.
    const std::vector<Check> checks = {
        {[&] { duckdb::MurreVerifyAppliedIndex(db, "g1", 5); },
         "IO: DuckDB Raft applied index diverged for group g1: 3/5"},
        {[&] { duckdb::MurreReadRaftAppliedState(db, "g1", 2); },
         "IO: DuckDB Raft applied state diverged for group g1: index 3/2 term 1/1"},
        {[&] { duckdb::MurreReadRaftAppliedState(db, "other", 3); },
         "IO: DuckDB Raft applied state missing for group other"},
        {[&] { duckdb::MurreQueryTypedRowStats(db, kCatalog, "7", "main", "t", 3, 7); },
         "IO: durable Raft replay typed rows diverged: count 3/3 sum 6/7 distinct 3"},
    };
    for (auto& c : checks) EXPECT_EQ(Raised(c.run), c.raised);
    // A table name is a name: quotes in it do not reach the SQL as text.
    const auto hostile = Raised([&] {
        duckdb::MurreQueryTypedRowStats(db, kCatalog, "7", "main",
                                        "t\"; DROP TABLE murre_internal.raft_applied_state; --", 0, 0);
    });
    EXPECT_EQ(hostile.rfind("IO: durable Raft replay typed row query failed: ", 0), 0u) << hostile;
    // The state table named in the hostile text can still be read, so the DROP didn't run.
    duckdb::MurreReadRaftAppliedState(db, "g1", 3);

    // An entry of another group is refused by the runner: kept as the error, index unchanged.
    EXPECT_NE(Raised([&] { node.Commit(4, Barrier("r", "g2")); }), "nothing");
    EXPECT_EQ(node.machine->LastApplyError(), "replicated-entry apply target command does not match opened group");
    EXPECT_EQ(node.machine->last_commit_index(), 3u);

    // After a restart the index comes from the database, without replaying the log.
    node.Restart("g1", LogKind::duckdb, "k1");
    EXPECT_EQ(node.machine->last_commit_index(), 3u);
    // An empty history shows that no entry was committed again to get back to index 3.
    EXPECT_TRUE(node.machine->payload_history.empty());
}

TEST(meta_apply, WaitersWakeOnEveryIndexAndInstallsWaitForReaders) {
    auto database = std::make_unique<duckdb::DuckDB>(nullptr);
    MurreMemoryStateMachine machine(*database->instance, "", nullptr);
    // Raised once per committed index, so 40 commits must give 40.
    int callbacks = 0;
    machine.on_applied = [&] { callbacks++; };
    // Either order works: if the commits finish before this thread gets to wait, the predicate is
    // already true and wait returns at once.
    std::thread waiter([&] {
        std::unique_lock lock(machine.mutex);
        machine.applied_signal.wait(lock, [&] { return machine.applied_index >= 40; });
    });
    for (std::uint64_t i = 1; i <= 40; i++) {
        auto buffer = nuraft::buffer::from_string("p" + std::to_string(i));
        machine.commit(i, *buffer);
    }
    waiter.join();
    EXPECT_EQ(callbacks, 40);

    // A reader holding the database's catalog mutex keeps an install out until it lets go.
    MurreMemoryStateMachine fresh(*database->instance, "", nullptr);
    const auto bytes = Artifact(1, {"a"});
    // Describes the artifact at index 1 with its exact byte length.
    auto s = Descriptor(1, bytes.size());
    std::uint64_t id = 0;
    Save(fresh, s, id, bytes, true, true);
    auto catalog = duckdb::MurreDatabaseCatalogMutex(*database->instance);
    // Written by the installer thread and read here while that thread may be running, so it has to
    // be atomic.
    std::atomic<bool> installed{false};
    std::thread installer;
    {
        // Held in shared mode to the end of this block. The join stands outside it, since joining
        // here would wait for an install that is itself waiting for this lock.
        std::shared_lock reader(*catalog);
        installer = std::thread([&] { installed = fresh.apply_snapshot(s); });
        // Gives the installer time to reach the mutex. If the thread starts late, the check below
        // still passes, so a slow machine can't cause a false failure.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_FALSE(installed) << "installed while a reader held the catalog";
    }
    installer.join();
    EXPECT_TRUE(installed);
}

}  // namespace
}  // namespace murre_meta_test
