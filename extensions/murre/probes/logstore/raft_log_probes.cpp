/*
 * Runs scripted scenarios against the encrypted shared Raft log and reports each as one line of
 * text or as a process exit status. A scenario opens an engine on its own directory, stages
 * entries with Append, makes them durable with Flush, and often closes it and opens a second
 * engine on the same directory to see what was really stored. Where a failure or a pause is
 * needed, the scenario keeps the block store beside the engine and arms the store's test hooks
 * just before the step under test. The crash probes leave through _exit, so their outcome is read
 * from the exit status and from a later recovery run.
 */
#include "extensions/murre/probes/logstore/raft_log_probes.hpp"

#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "extensions/murre/raft/log/core_multiraft_log_engine.hpp"
#include "extensions/murre/raft/log/duckdb/duckdb_block_store.hpp"
#include "extensions/murre/raft/log/group_log_store.hpp"

namespace duckdb {

namespace {

using EnginePtr = std::shared_ptr<MurreMultiRaftLogEngine>;

// The term defaults to 1, so an entry written with term 2 can be told apart from the one it
// replaces.
nuraft::ptr<nuraft::log_entry> ProbeEntry(const std::string& text, std::uint64_t term = 1) {
    return std::make_shared<nuraft::log_entry>(term, nuraft::buffer::from_string(text));
}

// Returns a copy, because callers pass the temporary result of EntryAt and a view could outlive
// it. A missing entry gives an empty string, so a comparison with expected text fails instead of
// dereferencing null.
std::string Payload(const nuraft::ptr<nuraft::log_entry>& entry) {
    if (!entry || entry->is_buf_null()) return {};
    return std::string(entry->get_buf().view());
}

// One thread per index, all released at the same moment; joined before it returns.
template <typename Fn>
void RunTogether(std::size_t count, Fn&& fn) {
    // Each thread counts itself in and then spins on start. The caller opens start only after
    // ready reaches count, so thread creation time does not spread the calls apart. An exception
    // leaving fn would end the process through std::terminate, so fn has to catch what it wants
    // reported.
    std::atomic<std::size_t> ready{0};
    std::atomic<bool> start{false};
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < count; ++i) {
        threads.emplace_back([&, i] {
            ready.fetch_add(1);
            while (!start.load()) std::this_thread::yield();
            fn(i);
        });
    }
    while (ready.load() < count) std::this_thread::yield();
    start.store(true);
    for (auto& t : threads) t.join();
}

// The first exception of a scenario's threads.
struct FirstError {
    std::mutex mutex;
    std::exception_ptr error;
    // Must be called inside a catch block, since std::current_exception is null elsewhere. Later
    // exceptions are dropped. The scenarios only ask whether one occurred and do not rethrow it.
    void Capture() {
        std::lock_guard lock(mutex);
        if (!error) error = std::current_exception();
    }
    bool Any() {
        std::lock_guard lock(mutex);
        return error != nullptr;
    }
};

// An engine together with the concrete store beneath it. Both point at the same store, so a
// failure or hold armed through store hits the next flush made through engine.
struct ProbeStore {
    std::shared_ptr<DuckDBMultiRaftSharedBlockStore> store;
    EnginePtr engine;
};

ProbeStore OpenProbeStore(FileSystem& fs, const std::string& directory, const std::string& key) {
    // The cast is needed because the flush failure, flush hold and staging count hooks are called
    // on the concrete store type.
    auto store = std::dynamic_pointer_cast<DuckDBMultiRaftSharedBlockStore>(
        MurreCreateDuckDBMultiRaftSharedBlockStore(fs, directory, key));
    return {store, MurreCreateCoreMultiRaftLogEngine(store)};
}

}  // namespace

// Walks one directory through append, flush, overwrite, compaction, quarantine and reopening, and
// returns at the first mismatch. The blocks depend on their order: later ones expect exactly the
// log the earlier ones left behind.
std::string MurreProbeDuckDBMultiRaftSharedLog(FileSystem& fs, const std::string& directory, const std::string& key) {
    // A std::exception from any call in this block counts as the expected refusal. Only reaching
    // the return reports a failure. The separate subdirectory keeps this attempt away from the log
    // used below.
    try {
        auto empty = MurreCreateCoreMultiRaftLogEngine(
            MurreCreateDuckDBMultiRaftSharedBlockStore(fs, fs.JoinPath(directory, "empty-key"), ""));
        empty->RegisterGroup("g1");
        empty->Recover();
        return "FAIL: encrypted DuckDB shared log accepted an empty key";
    } catch (const std::exception&) {
    }
    {
        // The engine is dropped at the end of the block with its entry still unflushed. The next
        // block opens the same directory and expects next slot 1, the value of a log without
        // entries, because indexes start at 1.
        auto a = MurreCreateDuckDBMultiRaftLogEngine(fs, directory, key);
        a->RegisterGroup("g1");
        a->Append("g1", ProbeEntry("lost-before-flush"));
        if (a->DurableIndex("g1") != 0) return "FAIL: encrypted DuckDB append became durable before flush";
    }
    {
        auto b = MurreCreateDuckDBMultiRaftLogEngine(fs, directory, key);
        b->RegisterGroup("g1");
        if (!b->Recover() || b->NextSlot("g1") != 1) return "FAIL: encrypted DuckDB replay kept unflushed append";
    }
    {
        // The coverage check receives the parent directory a2, while the engine lives in its
        // shared-duckdb-log child. Both paths have to keep that relation.
        const auto a2 = fs.JoinPath(directory, "applied-entry-coverage");
        auto c = MurreCreateDuckDBMultiRaftLogEngine(fs, fs.JoinPath(a2, "shared-duckdb-log"), key);
        c->RegisterGroup("covered");
        c->Append("covered", ProbeEntry("applied"));
        c->Flush("covered");
        if (!MurreMultiRaftDuckDBLogHasDurableState(fs, a2, key, "covered", 1))
            return "FAIL: retained applied entry was not recognized as durable recovery coverage";
        // Moving the floor past index 1 removes the only entry. The engine is released before the
        // second check, which must now answer false for the same index that was covered a moment
        // ago.
        c->InstallSnapshotThrough("covered", 1);
        c.reset();
        if (MurreMultiRaftDuckDBLogHasDurableState(fs, a2, key, "covered", 1))
            return "FAIL: compacted applied entry was mistaken for durable recovery coverage";
    }
    {
        const auto p = fs.JoinPath(directory, "registry-shared-engine");
        auto e1 = MurreGetOrCreateDuckDBMultiRaftLogEngine(fs, p, key);
        auto e2 = MurreGetOrCreateDuckDBMultiRaftLogEngine(fs, p, key);
        if (e1 != e2) return "FAIL: registry returned distinct shared log engines for one directory";
        e1->RegisterGroup("registry_g1");
        e2->RegisterGroup("registry_g2");
        // 50,000 µs is 50 ms, time enough for the two flushes released together below to meet in
        // one batch.
        e1->SetGroupCommitWindowMicros(50000);
        e1->RegisterGroup("registry_excluded");
        e1->Append("registry_g1", ProbeEntry("a"));
        e2->Append("registry_g2", ProbeEntry("b"));
        e1->Append("registry_excluded", ProbeEntry("excluded"));
        // Taken after the appends and before the flushes, so the later check for exactly one more
        // batch counts only the flush work of the two threads.
        const auto batches0 = e1->AppenderBatches();
        FirstError errors;
        const char* groups[] = {"registry_g1", "registry_g2"};
        RunTogether(2, [&](std::size_t i) {
            try {
                e1->Flush(groups[i]);
            } catch (...) {
                errors.Capture();
            }
        });
        if (errors.Any()) return "FAIL: registry shared engine concurrent flush failed";
        if (e1->DurableIndex("registry_g1") != 1 || e1->DurableIndex("registry_g2") != 1)
            return "FAIL: registry shared engine did not group-commit both groups";
        if (e1->DurableIndex("registry_excluded") != 0)
            return "FAIL: registry shared engine advanced an excluded group";
        if (e1->AppenderBatches() != batches0 + 1)
            return "FAIL: registry shared engine did not flush both groups in one appender batch";
        // Comes after the checks, since flushing this group any earlier would move the durable
        // index that has to read 0 above.
        e1->Flush("registry_excluded");
    }
    auto m = MurreCreateDuckDBMultiRaftLogEngine(fs, directory, key);  // open until the probe returns
    m->RegisterGroup("g1");
    m->RegisterGroup("g2");
    m->Append("g1", ProbeEntry("a"));
    m->Append("g2", ProbeEntry("p"));
    if (m->DurableIndex("g1") != 0 || m->DurableIndex("g2") != 0) return "FAIL: append became durable before flush";
    // g2 also holds a staged entry at this point, so its durable index staying 0 shows that a
    // flush covers only the group it names.
    m->Flush("g1");
    if (m->DurableIndex("g1") != 1 || m->DurableIndex("g2") != 0)
        return "FAIL: group-scoped flush advanced an excluded group";
    m->Flush("g2");
    m->Append("g1", ProbeEntry("b"));
    m->Append("g1", ProbeEntry("c"));
    m->Flush("g1");
    // g1 holds a, b and c at indexes 1 to 3. Writing at 2 replaces b and also drops c, which is
    // why the reopened log must report next slot 3 and not 4.
    m->WriteAt("g1", 2, ProbeEntry("B", 2));
    m->Flush("g1");
    // g2 held only index 1, so its log is now empty with start and next slot both 2. No flush
    // follows here, yet the reopened engine must see the new floor.
    m->CompactThrough("g2", 1);
    try {
        // The key differs from the real one by a prefix, and any std::exception up to and
        // including Recover counts as the refusal. m still has the directory open during this
        // attempt.
        auto wrong = MurreCreateDuckDBMultiRaftLogEngine(fs, directory, "nlriq-" + key);
        wrong->RegisterGroup("g1");
        wrong->Recover();
        return "FAIL: encrypted DuckDB shared log accepted the wrong key";
    } catch (const std::exception&) {
    }
    {
        auto r = MurreCreateDuckDBMultiRaftLogEngine(fs, directory, key);
        r->RegisterGroup("g1");
        r->RegisterGroup("g2");
        if (!r->Recover()) return "FAIL: recover rejected encrypted DuckDB shared log";
        if (r->NextSlot("g1") != 3 || r->StartIndex("g2") != 2 || r->NextSlot("g2") != 2)
            return "FAIL: recovered cursors are wrong";
        // The term decides the check: the replaced entry had the default term 1, its replacement
        // has term 2.
        auto replaced = r->EntryAt("g1", 2);
        if (!replaced || replaced->get_term() != 2) return "FAIL: write_at replacement did not replay";
        if (!r->QuarantineGroupForApplyFailure("g1", 2, "committed apply failed at index 2: probe"))
            return "FAIL: encrypted DuckDB shared log did not persist apply quarantine";
        auto q = r->GroupQuarantine("g1");
        if (!q.quarantined || q.kind != "apply_failure" || q.first_index != 2 || q.failure_count != 1)
            return "FAIL: encrypted DuckDB shared log exposed the wrong apply quarantine";
    }
    {
        // A fresh engine has to learn of the quarantine from storage. The entry at index 2 must
        // stay readable, so a quarantine marks the group without hiding its log.
        auto q = MurreCreateDuckDBMultiRaftLogEngine(fs, directory, key);
        q->RegisterGroup("g1");
        q->RegisterGroup("g2");
        if (!q->Recover()) return "FAIL: recover rejected apply-quarantined encrypted DuckDB shared log";
        auto record = q->GroupQuarantine("g1");
        if (!record.quarantined || record.kind != "apply_failure" || record.first_index != 2 || !q->EntryAt("g1", 2))
            return "FAIL: encrypted DuckDB apply quarantine did not survive restart with readable log";
        // The floor reaches index 2, the first index that failed to apply, so the snapshot
        // replaces the entry the quarantine was about.
        q->InstallSnapshotThrough("g1", 2);
        if (q->IsGroupQuarantined("g1"))
            return "FAIL: snapshot install did not clear encrypted DuckDB apply quarantine";
    }
    {
        auto last = MurreCreateDuckDBMultiRaftLogEngine(fs, directory, key);
        // Recovers g1 alone through RecoverGroup, where the blocks above replay with Recover.
        last->RegisterGroup("g1");
        if (!last->RecoverGroup("g1") || last->IsGroupQuarantined("g1"))
            return "FAIL: encrypted DuckDB apply quarantine clear did not survive restart";
    }
    return "OK";
}

// Ends the process without returning. Status 81 means the entry was only staged, 82 that the flush
// reported index 1 durable, and 87 that the flush gave some other answer.
void MurreProbeDuckDBMultiRaftCrashExit(FileSystem& fs, const std::string& directory, const std::string& key,
                                        bool durable) {
    auto engine = MurreCreateCoreMultiRaftLogEngine(MurreCreateDuckDBMultiRaftSharedBlockStore(fs, directory, key));
    engine->SetGroupCommitWindowMicros(1);
    engine->RegisterGroup("g");
    engine->Append("g", ProbeEntry(durable ? "durable-before-exit" : "staged-before-exit"));
    // _exit runs no destructors or atexit handlers, so no orderly shutdown gets a chance to write
    // the staged entry.
    if (!durable) _exit(81);
    auto [ok, index] = engine->Flush("g");
    _exit(ok && index == 1 ? 82 : 87);
}

// Reads back the group g that the crash exit probe wrote, so directory and key must be the same.
// One durable entry reads as next_slot=2, durable_index=1, entry_present=1; a lost staged entry as
// 1, 0 and 0.
std::string MurreProbeDuckDBMultiRaftCrashRecovery(FileSystem& fs, const std::string& directory,
                                                   const std::string& key) {
    auto engine = MurreCreateCoreMultiRaftLogEngine(MurreCreateDuckDBMultiRaftSharedBlockStore(fs, directory, key));
    engine->RegisterGroup("g");
    const bool recovered = engine->Recover();
    unsigned long long next = 0, durable = 0, present = 0;
    // The cursors are asked for only after a successful recovery. Otherwise they stay 0, and since
    // the line starts with ok either way, the caller has to look at recovered.
    if (recovered) {
        next = engine->NextSlot("g");
        durable = engine->DurableIndex("g");
        present = engine->EntryAt("g", 1) ? 1 : 0;
    }
    // The fixed text takes 54 characters, the two flags 1 digit each and the two 64-bit numbers at
    // most 20 each. That makes 96 plus the terminator, within 160.
    char line[160];
    std::snprintf(line, sizeof line, "ok,recovered=%llu,next_slot=%llu,durable_index=%llu,entry_present=%llu",
                  recovered ? 1ull : 0ull, next, durable, present);
    return line;
}

void MurreProbeDuckDBMultiRaftPersistentFlushFailureExit(FileSystem& fs, const std::string& directory,
                                                         const std::string& key) {
    auto probe = OpenProbeStore(fs, directory, key);
    probe.engine->SetGroupCommitWindowMicros(1);
    MurreMultiRaftGroupLogStore log("g", probe.engine);
    auto entry = ProbeEntry("persistent-failure");
    log.append(entry);
    // Two failures are needed because the log store retries a failed flush once; a single one
    // would be absorbed. They are armed after the append, right before the batch end that flushes.
    probe.store->InjectFlushFailures(2);
    log.end_of_append_batch(1, 1);
    // Reached only if end_of_append_batch returned, so 87 tells the caller that the failed flush
    // did not stop the process.
    _exit(87);
}

// Makes one entry durable, packs it, and applies the pack again with one byte too many. Status 87
// means either that packing gave nothing or that apply_pack returned.
void MurreProbeDuckDBMultiRaftMalformedPackFailureExit(FileSystem& fs, const std::string& directory,
                                                       const std::string& key) {
    auto probe = OpenProbeStore(fs, directory, key);
    probe.engine->SetGroupCommitWindowMicros(1);
    MurreMultiRaftGroupLogStore log("g", probe.engine);
    auto entry = ProbeEntry("valid");
    log.append(entry);
    log.end_of_append_batch(1, 1);
    auto packed = log.pack(1, 1);
    if (!packed) _exit(87);
    // The first size() bytes are an exact copy of a valid pack, so the extra last byte is the only
    // thing wrong with it.
    auto longer = nuraft::buffer::alloc(packed->size() + 1);
    std::memcpy(longer->data_begin(), packed->data_begin(), packed->size());
    longer->data_begin()[packed->size()] = 0x7F;
    log.apply_pack(1, *longer);
    _exit(87);
}

// Runs eight correctness scenarios, then a measured load, and puts everything on one line. Most
// failed scenarios show up as a 0 flag in that line; a FAIL text is returned only for bad
// arguments or when a scenario could not be carried out as planned.
std::string MurreProbeDuckDBMultiRaftGroupCommit(FileSystem& fs, const std::string& directory, const std::string& key,
                                                 std::uint64_t groups, std::uint64_t window_micros) {
    // At least one group is required because the load part calls included.back(), which is
    // undefined on an empty vector. The window may be 1 µs to 1 second.
    if (groups < 1 || groups > 16 || window_micros < 1 || window_micros > 1000000)
        return "FAIL: invalid group-commit probe arguments";
    // Every scenario gets its own subdirectory, so entries and floors of one cannot affect
    // another.
    auto sub = [&](const char* name) { return fs.JoinPath(directory, name); };
    auto reopen = [&](const std::string& dir) { return MurreCreateDuckDBMultiRaftLogEngine(fs, dir, key); };

    // 1: an append paused in the group-lock lookup meets a re-registration.
    bool reregister_ok = false;
    {
        auto probe = OpenProbeStore(fs, sub("group-lock-reregister"), key);
        auto& engine = probe.engine;
        engine->RegisterGroup("reused");
        engine->RegisterGroup("unrelated");
        // Armed before old_thread starts, so its append is the one caught between looking up the
        // group's lock and using it.
        MurreArmMultiRaftGroupLockPauseForTesting(engine, "reused");
        std::atomic<bool> appended{false}, rejected{false}, started{false}, new_done{false}, unrelated_done{false};
        std::thread old_thread([&] {
            try {
                engine->Append("reused", ProbeEntry("old-generation"));
                appended = true;
            } catch (const std::exception& e) {
                // Recognised by message text: rewording that error in the engine would turn this
                // flag to 0.
                if (std::string(e.what()).find("lock generation changed") != std::string::npos) rejected = true;
            }
        });
        if (!MurreWaitForMultiRaftGroupLockPauseForTesting(engine, 5000)) {
            // The pause is lifted before the join, or a late arrival could wait in it. The join
            // itself is required, as destroying a joinable std::thread ends the process.
            MurreReleaseMultiRaftGroupLockPauseForTesting(engine);
            old_thread.join();
            return "FAIL: group-lock overlap probe did not reach the lookup seam";
        }
        FirstError errors;
        std::thread new_thread([&] {
            started = true;
            try {
                engine->UnregisterGroup("reused");
                engine->RegisterGroup("reused");
                engine->Append("reused", ProbeEntry("new-generation"));
            } catch (...) {
                errors.Capture();
            }
            // Set after a caught exception too, so it says only that the thread got through.
            // Success is judged separately through errors.
            new_done = true;
        });
        std::thread unrelated_thread([&] {
            try {
                engine->Append("unrelated", ProbeEntry("unrelated"));
            } catch (...) {
                errors.Capture();
            }
            unrelated_done = true;
        });
        while (!started.load()) std::this_thread::yield();
        // The 250 ms start once new_thread is running, so a slow thread start does not use up the
        // allowance.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(250);
        while (!(new_done.load() && unrelated_done.load()) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        // Sampled before the pause is released. That proves the re-registration and the unrelated
        // append finished while the old append was still held; read later, it would prove nothing.
        const bool both_done = new_done.load() && unrelated_done.load();
        MurreReleaseMultiRaftGroupLockPauseForTesting(engine);
        old_thread.join();
        new_thread.join();
        unrelated_thread.join();
        // Next slot 2 means exactly one entry in the new group. The old append must have been
        // refused, not merely written after the new one.
        reregister_ok = !errors.Any() && both_done && !appended && rejected && engine->NextSlot("reused") == 2 &&
                        Payload(engine->EntryAt("reused", 1)) == "new-generation" && engine->NextSlot("unrelated") == 2;
    }

    // 2: a compaction whose first flush fails is retried by the log store.
    bool compaction_retry_ok = false;
    {
        const auto dir = sub("compaction-retry");
        {
            auto probe = OpenProbeStore(fs, dir, key);
            probe.engine->SetGroupCommitWindowMicros(1);
            MurreMultiRaftGroupLogStore log("compact", probe.engine);
            for (int i = 1; i <= 3; ++i) {
                // A named variable is needed because append takes the entry pointer by non-const
                // reference.
                auto e = ProbeEntry("compact-" + std::to_string(i));
                log.append(e);
            }
            probe.engine->Flush("compact");
            // Armed after the setup flush, so the one failure is left for the compaction. From
            // entries 1 to 3, compact(1) must still give start 2 and next slot 4.
            probe.store->InjectFlushFailures(1);
            compaction_retry_ok =
                log.compact(1) && log.start_index() == 2 && log.next_slot() == 4 && log.entry_at(2) && log.entry_at(3);
        }
        // The first engine is closed by now. The reopened one must show the same floor, which
        // separates a stored compaction from one that changed only memory.
        if (compaction_retry_ok) {
            auto engine = reopen(dir);
            engine->RegisterGroup("compact");
            compaction_retry_ok = engine->Recover() && engine->StartIndex("compact") == 2 &&
                                  engine->NextSlot("compact") == 4 && !engine->EntryAt("compact", 1) &&
                                  engine->EntryAt("compact", 2) && engine->EntryAt("compact", 3);
        }
    }

    // 3: a snapshot floor over an apply quarantine, its first flush failing.
    bool snapshot_retry_ok = false;
    {
        const auto dir = sub("snapshot-retry");
        {
            auto probe = OpenProbeStore(fs, dir, key);
            probe.engine->SetGroupCommitWindowMicros(1);
            MurreMultiRaftGroupLogStore log("snapshot", probe.engine);
            for (int i = 1; i <= 3; ++i) {
                auto e = ProbeEntry("snapshot-" + std::to_string(i));
                log.append(e);
            }
            probe.engine->Flush("snapshot");
            // Persisted before the failure is armed, so the failure is still there for the
            // snapshot install. Index 2 lies under the coming floor of 2, so the install must also
            // lift the quarantine.
            if (!probe.engine->QuarantineGroupForApplyFailure("snapshot", 2, "snapshot retry probe"))
                return "FAIL: snapshot retry probe could not persist quarantine";
            probe.store->InjectFlushFailures(1);
            snapshot_retry_ok = log.install_snapshot_through(2) && log.start_index() == 3 && log.next_slot() == 4 &&
                                log.entry_at(3) && !probe.engine->IsGroupQuarantined("snapshot");
        }
        if (snapshot_retry_ok) {
            auto engine = reopen(dir);
            engine->RegisterGroup("snapshot");
            snapshot_retry_ok = engine->Recover() && engine->StartIndex("snapshot") == 3 &&
                                engine->NextSlot("snapshot") == 4 && !engine->EntryAt("snapshot", 2) &&
                                engine->EntryAt("snapshot", 3) && !engine->IsGroupQuarantined("snapshot");
        }
    }

    // 4: a compaction whose flush fails twice reports false and changes nothing.
    bool compaction_no_throw_ok = false;
    {
        const auto dir = sub("compaction-persistent-failure");
        {
            auto probe = OpenProbeStore(fs, dir, key);
            probe.engine->SetGroupCommitWindowMicros(1);
            MurreMultiRaftGroupLogStore log("compact", probe.engine);
            for (const char* t : {"one", "two"}) {
                auto e = ProbeEntry(t);
                log.append(e);
            }
            probe.engine->Flush("compact");
            // One failure for the first try and one for the retry. compact must return false, and
            // both entries must remain: start 1, next slot 3, here and after reopening.
            probe.store->InjectFlushFailures(2);
            compaction_no_throw_ok = !log.compact(1) && log.start_index() == 1 && log.next_slot() == 3;
        }
        if (compaction_no_throw_ok) {
            auto engine = reopen(dir);
            engine->RegisterGroup("compact");
            compaction_no_throw_ok = engine->Recover() && engine->StartIndex("compact") == 1 &&
                                     engine->NextSlot("compact") == 3 && engine->EntryAt("compact", 1) &&
                                     engine->EntryAt("compact", 2);
        }
    }

    // 5: registering, appending and unregistering leaves no staging area behind.
    bool churn_ok = false;
    {
        auto probe = OpenProbeStore(fs, sub("staging-churn"), key);
        // Each group is dropped with its entry still staged. If unregistering left the staging
        // behind, the count after the loop would be 256 instead of 0.
        for (int i = 0; i < 256; ++i) {
            const auto g = "churn_" + std::to_string(i);
            probe.engine->RegisterGroup(g);
            probe.engine->Append(g, ProbeEntry("staged"));
            probe.engine->UnregisterGroup(g);
        }
        churn_ok = probe.store->StagedGroupCountForTesting() == 0;
    }

    // 6: while a flush of one group is held, another group's append is staged at once.
    bool isolation_ok = false;
    {
        auto probe = OpenProbeStore(fs, sub("staging-isolation"), key);
        auto& engine = probe.engine;
        engine->SetGroupCommitWindowMicros(1);
        engine->RegisterGroup("selected");
        engine->RegisterGroup("excluded");
        engine->Append("selected", ProbeEntry("selected"));
        // Armed before the flusher starts, so the flush stops inside the store. Waiting for the
        // hold below makes sure the append really overlaps it.
        probe.store->ArmFlushHold();
        FirstError errors;
        std::thread flusher([&] {
            try {
                engine->Flush("selected");
            } catch (...) {
                errors.Capture();
            }
        });
        if (probe.store->WaitForFlushHold(std::chrono::seconds(5))) {
            std::atomic<bool> done{false};
            std::thread appender([&] {
                try {
                    engine->Append("excluded", ProbeEntry("excluded"));
                } catch (...) {
                    errors.Capture();
                }
                done = true;
            });
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
            while (!done.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
            // Both values are read while the flush is still held, so they show that the append did
            // not wait for it.
            isolation_ok = done.load() && probe.store->StagedRecordCountForTesting("excluded") == 1;
            // Released before the joins: an append blocked by the flush would otherwise never
            // finish, and neither would the join.
            probe.store->ReleaseFlushHold();
            appender.join();
        } else {
            probe.store->ReleaseFlushHold();
        }
        flusher.join();
        if (errors.Any()) return "FAIL: staging-isolation probe failed";
    }

    // 7: a failed group commit fails every waiter and keeps the staging; the next one commits.
    bool coordinator_ok = false;
    {
        const auto dir = sub("coordinator-failure");
        const std::vector<std::string> names = {"failure_0", "failure_1", "failure_2", "failure_3"};
        {
            auto probe = OpenProbeStore(fs, dir, key);
            auto& engine = probe.engine;
            engine->SetGroupCommitWindowMicros(50000);
            for (std::size_t i = 0; i < names.size(); ++i) {
                engine->RegisterGroup(names[i]);
                engine->Append(names[i], ProbeEntry("retry-after-fsync-failure-" + std::to_string(i)));
            }
            // The failed round must leave this counter unchanged and the retry round must raise it
            // by exactly 1, so a failed commit is not counted and all four retries share one.
            const auto before = engine->PhysicalFlushes();
            probe.store->InjectFlushFailures(1);
            std::atomic<int> failures{0}, successes{0};
            RunTogether(names.size(), [&](std::size_t i) {
                try {
                    engine->Flush(names[i]);
                } catch (...) {
                    failures.fetch_add(1);
                }
            });
            // The literal 4 is the number of names. One injected failure must reach all four
            // waiters, which shows they were in the same commit, and each group must keep its
            // single staged record for the next round.
            bool first = failures.load() == 4 && engine->PhysicalFlushes() == before;
            for (const auto& g : names)
                first = first && engine->DurableIndex(g) == 0 && probe.store->StagedRecordCountForTesting(g) == 1;
            RunTogether(names.size(), [&](std::size_t i) {
                try {
                    auto [ok, durable] = engine->Flush(names[i]);
                    if (ok && durable == 1) successes.fetch_add(1);
                } catch (...) {
                }
            });
            coordinator_ok = first && successes.load() == 4 && engine->PhysicalFlushes() == before + 1;
        }
        if (coordinator_ok) {
            auto engine = reopen(dir);
            for (const auto& g : names) engine->RegisterGroup(g);
            coordinator_ok = engine->Recover();
            // Each payload carries its group's number, so an entry recovered under the wrong group
            // is noticed. The loop stops at the first mismatch.
            for (std::size_t i = 0; i < names.size() && coordinator_ok; ++i) {
                coordinator_ok =
                    engine->DurableIndex(names[i]) == 1 &&
                    Payload(engine->EntryAt(names[i], 1)) == "retry-after-fsync-failure-" + std::to_string(i);
            }
        }
    }

    // 8: the log stores' one retry absorbs a failed group commit.
    bool facade_ok = false;
    {
        const auto dir = sub("facade-failure");
        std::vector<std::string> names;
        {
            auto probe = OpenProbeStore(fs, dir, key);
            probe.engine->SetGroupCommitWindowMicros(50000);
            std::vector<std::unique_ptr<MurreMultiRaftGroupLogStore>> logs;
            for (int i = 0; i < 4; ++i) {
                names.push_back("facade_" + std::to_string(i));
                logs.push_back(std::make_unique<MurreMultiRaftGroupLogStore>(names.back(), probe.engine));
                auto e = ProbeEntry("facade-retry-" + std::to_string(i));
                if (logs.back()->append(e) != 1) return "FAIL: facade failure probe append index mismatch";
            }
            const auto before = probe.engine->PhysicalFlushes();
            probe.store->InjectFlushFailures(1);
            // These threads catch nothing: the log store is expected to absorb the failure with
            // its retry, and an escaping exception would end the process. One more physical flush
            // for four logs means the retries were committed together.
            RunTogether(logs.size(), [&](std::size_t i) { logs[i]->end_of_append_batch(1, 1); });
            facade_ok = probe.engine->PhysicalFlushes() == before + 1;
            for (const auto& g : names) facade_ok = facade_ok && probe.engine->DurableIndex(g) == 1;
        }
        if (facade_ok) {
            auto engine = reopen(dir);
            for (const auto& g : names) engine->RegisterGroup(g);
            facade_ok = engine->Recover();
            for (const auto& g : names) facade_ok = facade_ok && engine->DurableIndex(g) == 1 && engine->EntryAt(g, 1);
        }
    }

    // 9: group commit under load.
    auto probe = OpenProbeStore(fs, sub("coordinator"), key);
    auto& engine = probe.engine;
    engine->SetGroupCommitWindowMicros(window_micros);
    std::vector<std::string> included;
    for (std::uint64_t i = 0; i < groups; ++i) {
        included.push_back("included_" + std::to_string(i));
        engine->RegisterGroup(included.back());
    }
    engine->RegisterGroup("excluded");
    FirstError append_errors;
    // 131,072 bytes (128 KiB) for every included group but the last, which gets the short
    // READ_BARRIER entry. With groups = 1 that entry is the whole load.
    const std::string big(131072, 'a');
    RunTogether(included.size(), [&](std::size_t i) {
        try {
            engine->Append(included[i], ProbeEntry(i + 1 == included.size() ? "READ_BARRIER" : big));
        } catch (...) {
            append_errors.Capture();
        }
    });
    if (append_errors.Any()) return "FAIL: concurrent group append failed";
    // Staged before the measured flushes but named by none of them, so its durable index is
    // expected to stay 0 until its own flush.
    engine->Append("excluded", ProbeEntry("excluded"));
    // Baselines are taken after the appends, so the differences below cover only the concurrent
    // flushes.
    const auto flushes0 = engine->PhysicalFlushes();
    const auto waiters0 = engine->GroupCommitWaiters();
    FirstError flush_errors;
    RunTogether(included.size(), [&](std::size_t i) {
        try {
            engine->Flush(included[i]);
        } catch (...) {
            flush_errors.Capture();
        }
    });
    if (flush_errors.Any()) return "FAIL: concurrent group-commit waiter failed";
    unsigned long long included_durable = 0;
    // Counts groups, not indexes: four groups that all became durable give 4.
    for (const auto& g : included) included_durable += engine->DurableIndex(g) != 0 ? 1 : 0;
    const unsigned long long excluded_before = engine->DurableIndex("excluded");
    const unsigned long long barrier = engine->DurableIndex(included.back()) != 0 ? 1 : 0;
    // Computed before the excluded group is flushed, so that extra flush is not part of the
    // reported number.
    const unsigned long long physical = engine->PhysicalFlushes() - flushes0;
    const unsigned long long waiters = engine->GroupCommitWaiters() - waiters0;
    engine->Flush("excluded");
    const unsigned long long excluded_after = engine->DurableIndex("excluded");
    // This value and the next two come straight from the engine without a baseline; the engine is
    // new in this scenario.
    const unsigned long long max_wait = engine->GroupCommitMaxWaitMicros();
    const unsigned long long window = engine->GroupCommitWindowMicros();
    const unsigned long long concurrency = engine->AppendMaxConcurrency();

    // snprintf cuts the line at 1023 characters rather than writing past the buffer. The arguments
    // below must follow the order of the names in the format, where isolation_ok comes first among
    // the flags.
    char line[1024];
    std::snprintf(line, sizeof line,
                  "ok,groups=%llu,physical_flushes=%llu,included_durable=%llu,excluded_durable_before=%llu,"
                  "excluded_durable_after=%llu,barrier_durable=%llu,waiters_completed=%llu,max_wait_us=%llu,"
                  "applied_window_us=%llu,excluded_append_during_fsync=%d,coordinator_recovered_after_failure=%d,"
                  "facade_recovered_after_failure=%d,reregister_overlap_serialized=%d,compaction_retry_recovered=%d,"
                  "snapshot_retry_recovered=%d,compaction_failure_no_throw=%d,staging_churn_bounded=%d,"
                  "append_lock_max_concurrency=%llu",
                  static_cast<unsigned long long>(groups), physical, included_durable, excluded_before, excluded_after,
                  barrier, waiters, max_wait, window, isolation_ok ? 1 : 0, coordinator_ok ? 1 : 0, facade_ok ? 1 : 0,
                  reregister_ok ? 1 : 0, compaction_retry_ok ? 1 : 0, snapshot_retry_ok ? 1 : 0,
                  compaction_no_throw_ok ? 1 : 0, churn_ok ? 1 : 0, concurrency);
    return line;
}

}  // namespace duckdb
