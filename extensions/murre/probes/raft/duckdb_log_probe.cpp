/*
 * Runs a fixed script against a log store made by the given opener and throws at the first result
 * that differs from the Raft log contract. Each stage builds on the entries the one before it
 * left: append and flush, reopen, overwrite, pack into a second store, compact, then save a blob.
 * Most stages close the store and open it again, so that the checks read what reached the file and
 * not what the object remembers. The public entry points differ in the key they pass, and a
 * non-empty key turns on the key id checks.
 */
#include "extensions/murre/probes/raft/duckdb_log_probe.hpp"

#include <vector>

#include "duckdb/common/exception.hpp"
#include "extensions/murre/probes/raft/probe_refusal.hpp"
#include "extensions/murre/probes/raft/scratch_dir.hpp"
#include "extensions/murre/raft/single/durable_log_record.hpp"

namespace duckdb {
namespace duckdb_log_probe {

using DuckDBLogHandle = std::unique_ptr<MurreDuckDBLogStore>;

[[noreturn]] void Fail(const char* text) {
    throw InternalException(text);
}

// Returns a copy of the payload, so the result does not depend on the entry staying in the store.
std::string PayloadAt(nuraft::log_store& store, std::uint64_t index) {
    return MurreLogEntryPayloadString(store.entry_at(index));
}

std::string ReadWholeFile(FileSystem& fs, const std::string& path) {
    auto handle = fs.OpenFile(path, FileFlags::FILE_FLAGS_READ);
    std::string bytes(handle->GetFileSize(), '\0');
    // An empty file skips the read. Otherwise the whole file is held in memory, which suits the
    // small logs written here.
    if (!bytes.empty()) handle->Read(bytes.data(), bytes.size(), 0);
    handle->Close();
    return bytes;
}

MurreProbeDuckDBLogOpener RealOpener() {
    return [](FileSystem& fs, const std::string& directory, const std::string& key) {
        return std::make_unique<MurreDuckDBLogStore>(fs, directory, key);
    };
}

}  // namespace duckdb_log_probe

std::string ProbeDuckDBMurreRaftLogStore(FileSystem& fs, const std::string& directory, std::uint64_t count) {
    return ProbeDuckDBMurreRaftLogStoreInternal(fs, directory, count, "", duckdb_log_probe::RealOpener());
}

std::string ProbeEncryptedDuckDBMurreRaftLogStore(FileSystem& fs, const std::string& directory, std::uint64_t count) {
    return ProbeDuckDBMurreRaftLogStoreInternal(fs, directory, count, kMurreDuckDBLogProbeKey,
                                                duckdb_log_probe::RealOpener());
}

std::string ProbeDuckDBMurreRaftLogStoreInternal(FileSystem& fs, const std::string& d, std::uint64_t count,
                                                 const std::string& key, const MurreProbeDuckDBLogOpener& open) {
    using namespace duckdb_log_probe;
    if (d.empty()) throw InvalidInputException("DuckDB Raft log store probe directory must not be empty");
    // The script later overwrites index 4, so fewer than four entries would leave nothing there to
    // replace.
    if (count < 4 || count > 10000) {
        throw InvalidInputException("DuckDB Raft log store probe count must be between 4 and 10000");
    }
    const auto pack_dir = d + "_pack";
    // Both directories are checked before either is cleared or written, so a refusal of the second
    // one leaves the first untouched.
    MurreCheckProbeScratch(fs, kMurreDuckDBLogProbeLabel, {d, pack_dir});
    const bool encrypted = !key.empty();
    const std::string expected_key_id = encrypted ? MurreDuckDBLogKeyId(key) : std::string();

    MurreFreshProbeScratch(fs, kMurreDuckDBLogProbeLabel, d);
    DuckDBLogHandle s = open(fs, d, key);
    if (encrypted && s->EncryptionKeyId().empty()) Fail("encrypted DuckDB Raft log store did not expose a key id");
    if (s->last_durable_index() != 0) Fail("DuckDB Raft log store probe expected empty store durability index 0");
    std::vector<std::string> expected;
    expected.reserve(count);
    for (std::uint64_t i = 0; i < count; i++) {
        expected.push_back("duckdb-log-probe-" + std::to_string(i));
        auto entry = MurreMakeRaftLogEntry(1, expected.back());
        // Indexes start at 1 while i starts at 0, so payload i sits at index i + 1 and expected[k
        // - 1] belongs to index k.
        if (s->append(entry) != i + 1) Fail("DuckDB Raft log store probe observed wrong append index");
        // Appending alone must not raise the durable index: Raft may count an entry as stored only
        // after the flush.
        if (s->last_durable_index() != 0) Fail("DuckDB Raft log store advanced durability before flush");
    }
    s->flush();
    if (s->last_durable_index() != count) Fail("DuckDB Raft log store probe flush did not advance durability");
    // The counts belong to this store object, so they are read before it is destroyed and added to
    // the second object's counts at the end.
    const std::uint64_t batches1 = s->appender_batches(), entries1 = s->appender_entries();

    // The old store must be gone before the new one opens. Assigning the result of open directly
    // would build the new store while the old one still held the file.
    s.reset();
    s = open(fs, d, key);
    if (encrypted && s->EncryptionKeyId() != expected_key_id) {
        Fail("encrypted DuckDB Raft log store reloaded wrong key id");
    }
    if (s->start_index() != 1 || s->next_slot() != count + 1 || s->last_durable_index() != count) {
        Fail("DuckDB Raft log store probe reloaded wrong index range");
    }
    for (std::uint64_t k = 1; k <= count; k++) {
        if (PayloadAt(*s, k) != expected[k - 1]) Fail("DuckDB Raft log store probe reloaded wrong payload");
    }

    auto overwrite = MurreMakeRaftLogEntry(2, "duckdb-log-overwrite");
    // Writing at an index already in use replaces that entry and drops all later ones, as Raft
    // needs when a new leader's log conflicts. With count 10, entries 4 to 10 give way to a single
    // entry 4, so the next slot is 5.
    s->write_at(4, overwrite);
    s->flush();
    if (s->next_slot() != 5 || s->last_durable_index() != 4) {
        Fail("DuckDB Raft log store probe write_at did not truncate and flush");
    }
    if (PayloadAt(*s, 4) != "duckdb-log-overwrite" || s->entry_at(5)) {
        Fail("DuckDB Raft log store probe write_at preserved conflicting suffix");
    }
    auto gap = MurreMakeRaftLogEntry(1, "duckdb-log-gap");
    // The next slot is 5, so this aims at index 7 and would leave 5 and 6 empty. The next slot
    // checked after the compaction is still 5, so the refusal must not have changed the log.
    if (!MurreProbeRefusedWith([&] { s->write_at(s->next_slot() + 2, gap); }, {"non-contiguous"})) {
        Fail("DuckDB Raft log store probe accepted non-contiguous write_at");
    }

    // Three entries from index 2 are packed: the original 2 and 3 and the overwritten 4.
    auto pack = s->pack(2, 3);
    {
        MurreFreshProbeScratch(fs, kMurreDuckDBLogProbeLabel, pack_dir);
        DuckDBLogHandle q = open(fs, pack_dir, key);
        // Compacting the empty store through index 1 moves its start to 2, so that a pack
        // beginning at 2 joins on without a gap.
        q->compact(1);
        q->apply_pack(2, *pack);
        q->flush();
        if (q->start_index() != 2 || q->next_slot() != 5 || PayloadAt(*q, 4) != "duckdb-log-overwrite") {
            Fail("DuckDB Raft log store probe apply_pack did not install packed suffix");
        }
        q.reset();
        q = open(fs, pack_dir, key);
        if (q->start_index() != 2 || q->next_slot() != 5 || PayloadAt(*q, 2) != expected[1] ||
            PayloadAt(*q, 4) != "duckdb-log-overwrite") {
            Fail("DuckDB Raft log store probe reloaded packed suffix incorrectly");
        }
        q.reset();
        MurreRemoveProbeScratch(fs, kMurreDuckDBLogProbeLabel, pack_dir);
    }

    // Compaction includes the index given: 1 and 2 go, 3 and 4 stay. Index 3 holds expected[2],
    // and the next slot does not move.
    s->compact(2);
    s->flush();
    if (s->start_index() != 3 || s->next_slot() != 5 || PayloadAt(*s, 3) != expected[2] ||
        PayloadAt(*s, 4) != "duckdb-log-overwrite") {
        Fail("DuckDB Raft log store probe compact produced wrong range");
    }
    // This second object did the overwrite and the compaction. Its counts are read before the
    // reset that ends it.
    const std::uint64_t batches2 = s->appender_batches(), entries2 = s->appender_entries();
    s.reset();
    s = open(fs, d, key);
    if (s->start_index() != 3 || s->next_slot() != 5 || s->last_durable_index() != 4 ||
        PayloadAt(*s, 3) != expected[2] || PayloadAt(*s, 4) != "duckdb-log-overwrite") {
        Fail("DuckDB Raft log store probe reloaded compacted range incorrectly");
    }
    s.reset();

    const std::string blob = "duckdb-native-snapshot-blob-" + std::to_string(count);
    s = open(fs, d, key);
    // No flush follows, so the blob has to reach the file through the save itself or through
    // closing the store.
    s->SaveManagerBlob("raft-snapshot", blob);
    s.reset();
    s = open(fs, d, key);
    std::string read_back;
    if (!s->ReadManagerBlob("raft-snapshot", read_back) || read_back != blob) {
        Fail("DuckDB Raft snapshot blob did not round-trip through the store");
    }
    s.reset();
    if (fs.FileExists(fs.JoinPath(d, "raft-snapshot.bin"))) {
        Fail("DuckDB Raft snapshot must be stored in DuckDB, not a raft-snapshot.bin file");
    }
    bool plaintext_seen = false;
    const auto log_file = fs.JoinPath(d, "raft-log.duckdb");
    // The file is read after the store is closed. The outcome goes into the result text and does
    // not fail the run, so a caller has to compare plaintext_seen with the mode it asked for.
    if (fs.FileExists(log_file)) {
        plaintext_seen = ReadWholeFile(fs, log_file).find("duckdb-log-overwrite") != std::string::npos;
    }
    // Reached only when every check has held. A failed check throws and leaves the directory
    // behind for the next run to clear.
    MurreRemoveProbeScratch(fs, kMurreDuckDBLogProbeLabel, d);
    return "ok," + std::to_string(count) + ",encrypted=" + (encrypted ? "true" : "false") +
           ",key_id=" + expected_key_id + ",plaintext_seen=" + (plaintext_seen ? "true" : "false") +
           ",appender_batches=" + std::to_string(batches1 + batches2) +
           ",appender_entries=" + std::to_string(entries1 + entries2);
}

}  // namespace duckdb
