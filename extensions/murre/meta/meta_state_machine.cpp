/*
 * Applies committed Raft entries to a DuckDB database in log order and restores its position after
 * a restart. Commits of data and of configuration both end in ApplyEntryLocked, which runs the
 * payload, advances the applied index, history and hash chains, and then wakes waiters. At start
 * the stored snapshot is read first, then the durable index, which is checked against the retained
 * log. A machine without a group id also rebuilds its history by replaying that log through the
 * same apply path.
 */
#include "extensions/murre/meta/meta_state_machine.hpp"

#include <charconv>
#include <cstdio>

#include "common/fnv1a.hpp"
#include "duckdb.hpp"
#include "duckdb/common/error_data.hpp"
#include "extensions/murre/apply/replicated/catalog_scope.hpp"
#include "extensions/murre/apply/replicated/replicated_apply_spine.hpp"
#include "extensions/murre/meta/meta_snapshot_bytes.hpp"
#include "extensions/murre/raft/single/durable_files.hpp"
#include "extensions/murre/storage/database_catalog_mutex.hpp"
#include "extensions/murre/wire/murre_replicated_entry.hpp"

namespace duckdb {
namespace {

constexpr const char* kAppliedFile = "raft-applied.bin";

std::string JoinPath(FileSystem& fs, const std::string& directory, const std::string& name) {
    return fs.JoinPath(directory, name);
}

std::string PayloadOf(nuraft::buffer& data) {
    return std::string(reinterpret_cast<const char*>(data.data_begin()), data.size());
}

// "none" for a missing or empty file.
bool ReadAppliedFile(FileSystem& fs, const std::string& path, std::uint64_t& index) {
    std::string text;
    if (!MurreReadChecksummedDurableRecord(fs, path, text) || text.empty()) return false;
    // The whole text must be one decimal number that fits 64 bits: "12" is read as 12, while "12a"
    // or "12" followed by a newline throws instead of being half accepted.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), index);
    if (ec != std::errc() || end != text.data() + text.size())
        throw IOException("durable Raft applied index record is not a decimal index");
    return true;
}

}  // namespace

// The previous hash seeds the next one, so order matters. Hashing the length first keeps "ab","c"
// apart from "a","bc", and lets an empty payload still change the chain. A length of 258 is hashed
// as the bytes 2, 1 and six zeros.
std::uint64_t MurreMemoryStateMachine::ExtendHashChain(std::uint64_t hash, const std::string& payload) {
    std::string length(8, '\0');
    for (int i = 0; i < 8; i++) length[i] = static_cast<char>((std::uint64_t(payload.size()) >> (8 * i)) & 0xff);
    return qm::fnv1a64(payload, qm::fnv1a64(length, hash));
}

MurreMemoryStateMachine::MurreMemoryStateMachine(DatabaseInstance& database, std::string group_id,
                                                 FileSystem* file_system, std::string data_directory,
                                                 std::shared_ptr<nuraft::log_store> log_store, std::string snapshot_key)
    : database_(database),
      file_system_(file_system),
      data_directory_(std::move(data_directory)),
      group_id_(std::move(group_id)),
      snapshot_key_(std::move(snapshot_key)),
      log_store_(std::move(log_store)) {
    // Comes first because the lock below needs catalog_mutex_ and the loading needs connection_.
    BindDatabase();
    // Null when the log store does not also store blobs; snapshots then go to the file in the data
    // directory.
    snapshot_blob_store_ = std::dynamic_pointer_cast<MurreRaftSnapshotBlobStore>(log_store_);
    std::lock_guard lock(mutex);
    std::shared_lock catalog(*catalog_mutex_);
    if (!group_id_.empty()) apply_runner_ = MurreOpenMetaEntryRunner(database_, group_id_);
    if (file_system_ && log_store_) LoadDurableState();
}

// Leaves the file system and blob store unset, so applied_index starts at 0, snapshots are
// captured as payload history and their bytes are held in memory only.
MurreMemoryStateMachine::MurreMemoryStateMachine(DatabaseInstance& database, std::string group_id,
                                                 std::shared_ptr<nuraft::log_store> log_store)
    : database_(database), group_id_(std::move(group_id)), log_store_(std::move(log_store)) {
    BindDatabase();
    if (!group_id_.empty()) apply_runner_ = MurreOpenMetaEntryRunner(database_, group_id_);
}

MurreMemoryStateMachine::~MurreMemoryStateMachine() = default;

void MurreMemoryStateMachine::BindDatabase() {
    catalog_mutex_ = MurreDatabaseCatalogMutex(database_);
    connection_ = std::make_unique<Connection>(database_);
    MurreRestrictConnectionCatalogScan(*connection_);
}

void MurreMemoryStateMachine::LoadDurableState() {
    LoadStoredSnapshot();
    // Compacts only when the log holds nothing past the snapshot. With a snapshot at 10, a next
    // slot of 11 or less is compacted, while a next slot of 15 keeps the log and its entries 11 to
    // 14. It runs before start_index and next_slot are read for the checks below.
    if (current_snapshot_ && current_snapshot_->get_last_log_idx() + 1 >= log_store_->next_slot())
        log_store_->compact(current_snapshot_->get_last_log_idx());

    std::uint64_t durable = 0;
    bool found = false;
    if (!group_id_.empty())
        found = MurreTryReadReplicatedAppliedIndex(*connection_, group_id_, durable);
    else
        found = ReadAppliedFile(*file_system_, JoinPath(*file_system_, data_directory_, kAppliedFile), durable);
    // No record, or index 0, means nothing was applied, and the machine starts at 0.
    if (!found || durable == 0) return;

    // A named group whose snapshot reaches the durable index skips the log checks: with durable 8
    // and a snapshot at 10 the log need not hold entry 8. Without a group id the log is always
    // consulted, since the history is rebuilt from it.
    if (group_id_.empty() || !current_snapshot_ || current_snapshot_->get_last_log_idx() < durable) {
        const auto start = log_store_->start_index();
        const auto next = log_store_->next_slot();
        // With entries 1 to 5 in the log the next slot is 6, so durable 5 passes and durable 6
        // throws.
        if (durable >= next && durable >= start)
            throw IOException("durable Raft applied index exceeds available durable log");
        // The entry after the durable one must still be there. With a log starting at 11, durable
        // 10 can go on, but durable 9 would need the compacted entry 10.
        if (durable + 1 < start)
            throw IOException(
                "durable Raft applied index is behind the retained durable log; snapshot reseed required");
        if (group_id_.empty()) {
            // Exclusive end: durable 5 stops the replay after entry 5, and later entries wait for
            // commit.
            const auto end = std::min(next, durable + 1);
            for (auto index = start; index < end; index++) {
                auto entry = log_store_->entry_at(index);
                if (!entry || !entry->get_buf_ptr())
                    throw IOException("durable Raft applied index references missing log entry");
                ApplyEntryLocked(index, PayloadOf(entry->get_buf()), false);
            }
        }
        // Covers a named group and an empty replay range, where the loop has not moved
        // applied_index.
        applied_index = std::max(applied_index, durable);
    } else {
        applied_index = durable;
    }
}

void MurreMemoryStateMachine::LoadStoredSnapshot() {
    std::string bytes;
    const auto file = JoinPath(*file_system_, data_directory_, "raft-snapshot.bin");
    if (snapshot_blob_store_) {
        if (!snapshot_blob_store_->ReadSnapshotBlob(bytes) || bytes.empty()) {
            bytes.clear();
            if (MurreReadChecksummedDurableRecord(*file_system_, file, bytes) && !bytes.empty()) {
                // The file is removed only after the blob store has taken the bytes, so if saving
                // throws, the next start still finds the file.
                snapshot_blob_store_->SaveSnapshotBlob(bytes);
                file_system_->RemoveFile(file);
                MurreSyncParentDirectory(*file_system_, file);
            }
        }
    } else {
        MurreReadChecksummedDurableRecord(*file_system_, file, bytes);
    }
    if (bytes.empty()) return;
    const auto index = MurreStoredSnapshotIndex(database_, bytes, snapshot_key_);
    std::uint64_t term = 0;
    if (!group_id_.empty()) {
        std::uint64_t recorded = 0;
        if (MurreTryReadReplicatedAppliedTerm(*connection_, group_id_, recorded)) term = recorded;
    }
    snapshot_bytes_ = std::move(bytes);
    current_snapshot_ = nuraft::cs_new<nuraft::snapshot>(index, term, nuraft::cs_new<nuraft::cluster_config>(),
                                                         snapshot_bytes_.size(), nuraft::snapshot::logical_object);
}

// Does nothing for a named group or without a file system, so callers need not test for either.
void MurreMemoryStateMachine::RewriteAppliedFileLocked(std::uint64_t index) {
    if (!group_id_.empty() || !file_system_) return;
    MurreWriteChecksummedDurableRecord(*file_system_, JoinPath(*file_system_, data_directory_, kAppliedFile),
                                       std::to_string(index));
}

// The callback runs under the mutex, so it must not call methods that lock it, such as
// last_commit_index().
void MurreMemoryStateMachine::NotifyAppliedLocked() {
    applied_signal.notify_all();
    if (on_applied) on_applied();
}

// Handles one log index, whether its payload is accepted, skipped or empty. If applying throws,
// the index, history, counts and hashes stay as they were and the exception reaches the caller.
// Replay passes durable == false, which skips the term lookup, the runner and the writing of the
// index.
void MurreMemoryStateMachine::ApplyEntryLocked(std::uint64_t log_idx, const std::string& payload, bool durable) {
    current_payload_ = payload;
    const std::uint64_t term = durable && log_store_ && log_idx != 0 ? log_store_->term_at(log_idx) : 0;
    bool accepted = false;
    if (!payload.empty()) {
        try {
            if (durable && apply_runner_)
                accepted = apply_runner_->TryApplyEncodedPayloadAtIndex(payload, log_idx, term);
            else
                accepted = MurreTryApplyReplicatedEntry(*connection_, payload);
        } catch (const std::exception& e) {
            last_apply_error_ = ErrorData(e).RawMessage();
            throw;
        }
    }
    if (accepted) {
        applied_count++;
        applied_hash = ExtendHashChain(applied_hash, payload);
        last_apply_error_.clear();
    } else if (!payload.empty()) {
        std::string reason;
        if (MurreClassifyReplicatedEntry(payload, reason) == MurreReplicatedEntryClass::RejectedDeterministic) {
            // Only the first skipped entry is printed and sets first_degraded_index; later ones
            // raise the count and replace the reason.
            if (!degraded_line_printed_) {
                degraded_line_printed_ = true;
                first_degraded_index = log_idx;
                std::fprintf(stderr,
                             "[murre-raft] metadata state machine DEGRADED at log_idx=%llu: skipped an unsupported "
                             "committed ReplicatedEntry (%s); node missed committed state and must be drained + "
                             "reseeded\n",
                             static_cast<unsigned long long>(log_idx), reason.c_str());
            }
            degraded_count++;
            last_degraded_reason = reason;
        }
        if (durable) RewriteAppliedFileLocked(log_idx);
    } else if (durable) {
        // An empty payload is not run at all, so its index is recorded here. Otherwise a named
        // group's database would lag behind and CaptureLocked would refuse a snapshot at this
        // index.
        if (!group_id_.empty()) MurreRecordReplicatedAppliedIndex(*connection_, group_id_, log_idx, term);
        RewriteAppliedFileLocked(log_idx);
    }
    applied_index = log_idx;
    // Pushed for empty and skipped entries too, which keeps history positions in step with log
    // indexes. After a configuration entry, an accepted one and a skipped one, the history holds 3
    // elements, committed_payload_count is 2 and applied_count is 1; committed_hash has taken in
    // all three, applied_hash just the accepted one.
    payload_history.push_back(current_payload_);
    if (!payload.empty()) committed_payload_count++;
    committed_hash = ExtendHashChain(committed_hash, payload);
    NotifyAppliedLocked();
}

nuraft::ptr<nuraft::buffer> MurreMemoryStateMachine::commit(std::uint64_t log_idx, nuraft::buffer& data) {
    std::lock_guard lock(mutex);
    std::shared_lock catalog(*catalog_mutex_);
    // An entry delivered again has no effect: with applied_index 8, entries 7 and 8 are ignored
    // and 9 is applied.
    if (log_idx > applied_index) ApplyEntryLocked(log_idx, PayloadOf(data), true);
    return nuraft::buffer::alloc(0);
}

// A configuration entry changes no data but uses up a log index, so it is applied as an empty
// payload.
void MurreMemoryStateMachine::commit_config(std::uint64_t log_idx, nuraft::ptr<nuraft::cluster_config>&) {
    std::lock_guard lock(mutex);
    std::shared_lock catalog(*catalog_mutex_);
    if (log_idx > applied_index) ApplyEntryLocked(log_idx, std::string(), true);
}

std::uint64_t MurreMemoryStateMachine::last_commit_index() {
    std::lock_guard lock(mutex);
    return applied_index;
}

// The shared pointer keeps the descriptor alive for the caller even after a newer snapshot
// replaces it here.
nuraft::ptr<nuraft::snapshot> MurreMemoryStateMachine::last_snapshot() {
    std::lock_guard lock(mutex);
    return current_snapshot_;
}

// Holds the text of a failed apply or a failed snapshot install until the next accepted entry
// clears it.
std::string MurreMemoryStateMachine::LastApplyError() {
    std::lock_guard lock(mutex);
    return last_apply_error_;
}

}  // namespace duckdb
