/*
 * Drives a log store through the Raft log contract and through damage to its files, throwing at
 * the first mismatch. The main script appends, reopens, overwrites, packs and compacts in one
 * directory. Three further phases, each in a sibling directory, cover a torn tail, a flipped bit
 * and segment rollover. The phases share no entries, only the opener, which builds the store for a
 * directory and a segment size limit. Stores are closed before their files are altered, reopened
 * or removed.
 */
#include "extensions/murre/probes/raft/durable_log_probe.hpp"

#include <vector>

#include "duckdb/common/exception.hpp"
#include "extensions/murre/probes/raft/flip_byte.hpp"
#include "extensions/murre/probes/raft/probe_refusal.hpp"
#include "extensions/murre/probes/raft/scratch_dir.hpp"
#include "extensions/murre/raft/single/durable_files.hpp"
#include "extensions/murre/raft/single/durable_log_record.hpp"
#include "extensions/murre/raft/single/segmented_log_store.hpp"

namespace duckdb {
namespace durable_log_probe {

// 64 MiB. The main script writes at most 10000 payloads of 22 bytes, and the tail and corruption
// phases a handful, so their payloads stay far below one segment.
constexpr std::uint64_t kMainSegmentBytes = 67108864;
// Each payload of the segment phase is 278 bytes, so two of them already exceed this limit.
constexpr std::uint64_t kSmallSegmentBytes = 360;

using DurableLogHandle = std::unique_ptr<nuraft::log_store>;

[[noreturn]] void Fail(const char* text) {
    throw InternalException(text);
}

std::string PayloadAt(nuraft::log_store& store, std::uint64_t index) {
    return MurreLogEntryPayloadString(store.entry_at(index));
}

std::uint64_t Append(nuraft::log_store& store, std::uint64_t term, const std::string& payload) {
    // The log store's append takes its entry by non-const reference, so the entry needs a name and
    // cannot be a temporary.
    auto entry = MurreMakeRaftLogEntry(term, payload);
    return store.append(entry);
}

void AppendTailBytes(FileSystem& fs, const std::string& path, const std::string& bytes) {
    // Append mode puts the bytes after the last flushed record, as a write cut short by a crash
    // would. The file is synced first and then its directory.
    auto handle = fs.OpenFile(
        path, FileFlags::FILE_FLAGS_WRITE | FileFlags::FILE_FLAGS_FILE_CREATE | FileFlags::FILE_FLAGS_APPEND);
    MurreWriteAll(fs, *handle, bytes.data(), bytes.size(), "durable Raft log tail probe write made no progress");
    handle->Sync();
    handle->Close();
    MurreFsyncParentDirectory(path);
}

void FlipRecordBit(FileSystem& fs, const std::string& path) {
    // A false result is taken to mean that the file is too short to hold the chosen byte, and so
    // that the records never reached it.
    if (!MurreFlipProbeFileBit(fs, path, 11, 11, "durable Raft log corruption probe write made no progress")) {
        Fail("durable Raft log corruption probe file too small");
    }
    MurreFsyncParentDirectory(path);
}

std::string FirstSegment(FileSystem& fs, const std::string& directory) {
    return fs.JoinPath(directory, MurreDurableRaftLogSegmentName(1));
}

// Bytes that form no complete record after the last good one must be cut off on opening, not
// treated as fatal. The phase then appends and reopens once more, because a store that merely
// skipped the bytes could write the next record behind them and lose it on the following load.
void TailPhase(FileSystem& fs, const std::string& base, const MurreProbeLogOpener& open) {
    const auto dir = base + "_tail";
    MurreFreshProbeScratch(fs, kMurreDurableLogProbeLabel, dir);
    DurableLogHandle store = open(fs, dir, kMainSegmentBytes);
    for (std::uint64_t i = 0; i < 4; i++) {
        if (Append(*store, 1, "durable-log-tail-" + std::to_string(i)) != i + 1) {
            Fail("durable Raft log tail probe observed wrong append index");
        }
    }
    store->flush();
    if (store->last_durable_index() != 4) Fail("durable Raft log tail probe failed initial flush");
    store.reset();
    // All four records fit in one segment, so the first segment is also the last and these bytes
    // really are the end of the log.
    AppendTailBytes(fs, FirstSegment(fs, dir), "partial-tail-record");
    store = open(fs, dir, kMainSegmentBytes);
    // The four flushed entries survive and the next slot is 5, so the stray text was not counted
    // as an entry.
    if (store->next_slot() != 5 || store->last_durable_index() != 4 || PayloadAt(*store, 4) != "durable-log-tail-3") {
        Fail("durable Raft log tail probe did not recover valid prefix");
    }
    if (Append(*store, 1, "durable-log-after-tail") != 5) {
        Fail("durable Raft log tail probe failed append after tail truncation");
    }
    store->flush();
    store.reset();
    store = open(fs, dir, kMainSegmentBytes);
    if (store->next_slot() != 6 || store->last_durable_index() != 5 ||
        PayloadAt(*store, 5) != "durable-log-after-tail") {
        Fail("durable Raft log tail probe lost append after truncating bad tail");
    }
    store.reset();
    MurreRemoveProbeScratch(fs, kMurreDurableLogProbeLabel, dir);
}

// The counterpart of the tail phase: here the damage lies in a record that was flushed and so
// promised to Raft. Dropping it silently would lose an acknowledged entry, so the store has to
// refuse the log.
void CorruptionPhase(FileSystem& fs, const std::string& base, const MurreProbeLogOpener& open) {
    const auto dir = base + "_corrupt";
    MurreFreshProbeScratch(fs, kMurreDurableLogProbeLabel, dir);
    DurableLogHandle store = open(fs, dir, kMainSegmentBytes);
    for (std::uint64_t i = 0; i < 4; i++) {
        if (Append(*store, 1, "durable-log-corrupt-" + std::to_string(i)) != i + 1) {
            Fail("durable Raft log corruption probe observed wrong append index");
        }
    }
    store->flush();
    if (store->last_durable_index() != 4) Fail("durable Raft log corruption probe failed initial flush");
    store.reset();
    FlipRecordBit(fs, FirstSegment(fs, dir));
    // Asking for the next slot after opening also catches a store that reads its files only on
    // first use. If opening throws, the handle stays empty; if the later call throws, it still
    // holds a store.
    bool refused = MurreProbeRefusedWith(
        [&] {
            store = open(fs, dir, kMainSegmentBytes);
            store->next_slot();
        },
        {"checksum", "invalid", "non-contiguous"});
    // Closes a store that did open before its directory is removed and before the failure is
    // thrown.
    store.reset();
    if (!refused) Fail("durable Raft log corruption probe accepted a corrupted flushed record");
    MurreRemoveProbeScratch(fs, kMurreDurableLogProbeLabel, dir);
}

// Index i + 1 gets payload i. The fill letter runs from a to f for the six entries, so a mix-up
// shows in the long part as well as in the number.
std::string SegmentPayload(std::uint64_t i) {
    return "durable-log-segment-" + std::to_string(i) + "-" + std::string(256, char('a' + i));
}

void SegmentPhase(FileSystem& fs, const std::string& base, const MurreProbeLogOpener& open) {
    const auto dir = base + "_segments";
    MurreFreshProbeScratch(fs, kMurreDurableLogProbeLabel, dir);
    DurableLogHandle store = open(fs, dir, kSmallSegmentBytes);
    for (std::uint64_t i = 0; i < 6; i++) {
        // The terms run from 10 to 15, one for each entry, unlike the other phases, which append
        // under term 1.
        if (Append(*store, 10 + i, SegmentPayload(i)) != i + 1) {
            Fail("durable Raft log segment probe observed wrong append index");
        }
    }
    store->flush();
    if (store->last_durable_index() != 6) Fail("durable Raft log segment probe failed flush");
    // Six payloads of 278 bytes against a limit of 360 must spread over several files. Three is a
    // lower bound, which leaves the exact packing to the store.
    if (MurreCountDurableRaftLogSegments(fs, dir) < 3) {
        Fail("durable Raft log segment probe did not force segment rollover");
    }
    store.reset();
    store = open(fs, dir, kSmallSegmentBytes);
    if (store->start_index() != 1 || store->next_slot() != 7 || store->last_durable_index() != 6) {
        Fail("durable Raft log segment probe reloaded wrong index range");
    }
    // The end of the range is exclusive: 2 to 6 gives indexes 2, 3, 4 and 5. Position k is index k
    // + 2 and so holds payload k + 1.
    auto range = store->log_entries(2, 6);
    if (!range || range->size() != 4) Fail("durable Raft log segment probe failed range read across segments");
    for (std::uint64_t k = 0; k < 4; k++) {
        if (MurreLogEntryPayloadString((*range)[k]) != SegmentPayload(k + 1)) {
            Fail("durable Raft log segment probe read wrong cross-segment payload");
        }
    }
    // Entries 1 to 3 go. Index 4, holding payload 3, becomes the start, and the next slot stays 7.
    store->compact(3);
    store->flush();
    if (store->start_index() != 4 || store->next_slot() != 7 || PayloadAt(*store, 4) != SegmentPayload(3)) {
        Fail("durable Raft log segment probe compacted wrong suffix");
    }
    store.reset();
    store = open(fs, dir, kSmallSegmentBytes);
    if (store->start_index() != 4 || store->next_slot() != 7 || store->last_durable_index() != 6 ||
        PayloadAt(*store, 6) != SegmentPayload(5)) {
        Fail("durable Raft log segment probe reloaded compacted suffix incorrectly");
    }
    // Entries 4 to 6 still carry 834 payload bytes, so a store that rewrote them into a single
    // file would have ignored its limit.
    if (MurreCountDurableRaftLogSegments(fs, dir) < 2) {
        Fail("durable Raft log segment probe lost rollover after compaction rewrite");
    }
    store.reset();
    MurreRemoveProbeScratch(fs, kMurreDurableLogProbeLabel, dir);
}

}  // namespace durable_log_probe

MurreProbeLogOpener MurreDurableSegmentedLogOpener() {
    // The result is handed back as the NuRaft base interface, so the script can use nothing
    // specific to the segmented store and runs unchanged on another implementation.
    return [](FileSystem& fs, const std::string& directory, std::uint64_t limit) -> std::unique_ptr<nuraft::log_store> {
        return std::make_unique<MurreDurableSegmentedLogStore>(fs, directory, limit);
    };
}

std::string ProbeDurableMurreRaftLogStore(FileSystem& fs, const std::string& directory, std::uint64_t count) {
    return ProbeDurableMurreRaftLogStoreInternal(fs, directory, count, MurreDurableSegmentedLogOpener());
}

std::string ProbeDurableMurreRaftLogStoreInternal(FileSystem& fs, const std::string& d, std::uint64_t count,
                                                  const MurreProbeLogOpener& open) {
    using namespace durable_log_probe;
    if (d.empty()) throw InvalidInputException("durable Raft log store probe directory must not be empty");
    // The overwrite at index 4 needs at least four entries to have something to replace.
    if (count < 4 || count > 10000) {
        throw InvalidInputException("durable Raft log store probe count must be between 4 and 10000");
    }
    const auto pack_dir = d + "_pack", gap_dir = d + "_gap_pack";
    // All six directories are checked before the first is cleared, so a refusal comes before any
    // of them changes.
    MurreCheckProbeScratch(fs, kMurreDurableLogProbeLabel,
                           {d, pack_dir, gap_dir, d + "_tail", d + "_corrupt", d + "_segments"});

    MurreFreshProbeScratch(fs, kMurreDurableLogProbeLabel, d);
    DurableLogHandle s = open(fs, d, kMainSegmentBytes);
    if (s->last_durable_index() != 0) Fail("durable Raft log store probe expected empty store durability index 0");
    std::vector<std::string> expected;
    expected.reserve(count);
    for (std::uint64_t i = 0; i < count; i++) {
        expected.push_back("durable-log-probe-" + std::to_string(i));
        if (Append(*s, 1, expected.back()) != i + 1) Fail("durable Raft log store probe observed wrong append index");
        // Checked after each append, so a store that flushes early, part of the way through a long
        // run, is caught too.
        if (s->last_durable_index() != 0) Fail("durable Raft log store advanced durability before flush");
    }
    s->flush();
    if (s->last_durable_index() != count) Fail("durable Raft log store probe did not advance durability after flush");

    // Closing comes first, because open would otherwise build the new store while the old one was
    // still alive on the same files.
    s.reset();
    s = open(fs, d, kMainSegmentBytes);
    if (s->start_index() != 1 || s->next_slot() != count + 1 || s->last_durable_index() != count) {
        Fail("durable Raft log store probe reloaded wrong index range");
    }
    for (std::uint64_t k = 1; k <= count; k++) {
        if (PayloadAt(*s, k) != expected[k - 1]) Fail("durable Raft log store probe reloaded wrong payload");
    }

    auto overwrite = MurreMakeRaftLogEntry(2, "durable-log-overwrite");
    // Replaces entry 4 and drops what follows. With count 6, entries 5 and 6 disappear and the
    // next slot falls from 7 to 5. With count 4, only the last entry changes.
    s->write_at(4, overwrite);
    s->flush();
    if (s->next_slot() != 5 || s->last_durable_index() != 4) {
        Fail("durable Raft log store probe write_at did not truncate and flush");
    }
    if (PayloadAt(*s, 4) != "durable-log-overwrite" || s->entry_at(5)) {
        Fail("durable Raft log store probe write_at preserved conflicting suffix");
    }

    auto gap = MurreMakeRaftLogEntry(1, "durable-log-gap");
    // With the next slot at 5 this targets index 7, which would leave a hole at 5 and 6.
    if (!MurreProbeRefusedWith([&] { s->write_at(s->next_slot() + 2, gap); }, {"non-contiguous"})) {
        Fail("durable Raft log store probe accepted non-contiguous write_at");
    }

    // Holds entries 2, 3 and the overwritten 4. The same pack serves both the store that must
    // accept it and the one that must refuse it.
    auto pack = s->pack(2, 3);
    {
        MurreFreshProbeScratch(fs, kMurreDurableLogProbeLabel, pack_dir);
        DurableLogHandle q = open(fs, pack_dir, kMainSegmentBytes);
        // Moves the start of the empty store to 2, which is what lets the pack join at 2.
        q->compact(1);
        q->apply_pack(2, *pack);
        q->flush();
        if (q->start_index() != 2 || q->next_slot() != 5 || PayloadAt(*q, 4) != "durable-log-overwrite") {
            Fail("durable Raft log store probe apply_pack did not install packed suffix");
        }
        q.reset();
        q = open(fs, pack_dir, kMainSegmentBytes);
        if (q->start_index() != 2 || q->next_slot() != 5 || PayloadAt(*q, 2) != expected[1] ||
            PayloadAt(*q, 4) != "durable-log-overwrite") {
            Fail("durable Raft log store probe reloaded packed suffix incorrectly");
        }
        q.reset();
        MurreRemoveProbeScratch(fs, kMurreDurableLogProbeLabel, pack_dir);
    }
    {
        // Cleared like every other sibling: a store left here by a failed run holds entries and
        // would take the pack at 3 without a gap.
        MurreFreshProbeScratch(fs, kMurreDurableLogProbeLabel, gap_dir);
        DurableLogHandle g = open(fs, gap_dir, kMainSegmentBytes);
        // This store was not compacted, so it still expects index 1, and a pack placed at 3 would
        // leave 1 and 2 missing.
        bool refused = MurreProbeRefusedWith([&] { g->apply_pack(3, *pack); }, {"non-contiguous"});
        // The store is closed before the verdict is acted on, so no handle is open when the
        // directory is removed.
        g.reset();
        if (!refused) Fail("durable Raft log store probe accepted non-contiguous apply_pack");
        MurreRemoveProbeScratch(fs, kMurreDurableLogProbeLabel, gap_dir);
    }

    // Drops 1 and 2 and keeps 3 and 4. The reopening below shows that the new start was written to
    // disk and not just held in memory.
    s->compact(2);
    s->flush();
    if (s->start_index() != 3 || s->next_slot() != 5 || PayloadAt(*s, 3) != expected[2] ||
        PayloadAt(*s, 4) != "durable-log-overwrite") {
        Fail("durable Raft log store probe compact produced wrong range");
    }
    s.reset();
    s = open(fs, d, kMainSegmentBytes);
    if (s->start_index() != 3 || s->next_slot() != 5 || s->last_durable_index() != 4 ||
        PayloadAt(*s, 3) != expected[2] || PayloadAt(*s, 4) != "durable-log-overwrite") {
        Fail("durable Raft log store probe reloaded compacted range incorrectly");
    }
    s.reset();

    // The main store is closed by now. Each phase clears its own directory first and removes it on
    // success, which leaves only the main one to remove here.
    TailPhase(fs, d, open);
    CorruptionPhase(fs, d, open);
    SegmentPhase(fs, d, open);
    MurreRemoveProbeScratch(fs, kMurreDurableLogProbeLabel, d);
    return "ok," + std::to_string(count);
}

}  // namespace duckdb
