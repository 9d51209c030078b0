// Snapshots of the metadata state machine: capture, serving and receiving logical objects,
// install, and the durable copy of the snapshot bytes.
#include <cstdio>
#include <cstring>
#include <functional>
#include <stdexcept>

#include "duckdb.hpp"
#include "duckdb/common/error_data.hpp"
#include "extensions/murre/apply/replicated/replicated_apply_spine.hpp"
#include "extensions/murre/meta/meta_snapshot_bytes.hpp"
#include "extensions/murre/meta/meta_snapshot_functions.hpp"
#include "extensions/murre/meta/meta_state_machine.hpp"
#include "extensions/murre/raft/single/durable_files.hpp"

namespace duckdb {
namespace {

std::string TextOf(const std::exception& e) {
    return ErrorData(e).RawMessage();
}

// Called before a work directory is filled, so that files left by an earlier attempt at the same
// index do not mix with the new ones, and once more after an install to clean up.
void RemoveDirectoryIfPresent(FileSystem& fs, const std::string& path) {
    if (fs.DirectoryExists(path)) fs.RemoveDirectory(path);
}

// The group's one (catalog, tenant) scope; nothing when there is not exactly one or the lookup fails.
bool ResolveGroupSnapshotScope(Connection& connection, const std::string& group_id, std::string& catalog_id,
                               std::string& tenant_id) {
    try {
        auto identities = MurreCurrentMetaSnapshotFunctions().lookup_identity(connection, group_id);
        // The out parameters are written only once the whole answer is known to be good. On false,
        // CaptureLocked falls back to export_group, which needs no catalog or tenant id.
        if (identities.size() != 1 || identities[0].catalog_id.empty() || identities[0].tenant_id.empty()) return false;
        catalog_id = identities[0].catalog_id;
        tenant_id = identities[0].tenant_id;
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace

// Index 42 with "nuraft-duckdb-install-" gives "nuraft-duckdb-install-42" under the data
// directory. The name depends on nothing but prefix and index, which lets AdoptReceivedLocked work
// out again the directory that InstallLocked used.
std::string MurreMemoryStateMachine::WorkDirectory(const char* prefix, std::uint64_t index) const {
    return file_system_->JoinPath(data_directory_, prefix + std::to_string(index));
}

// Takes the mutex itself, and std::mutex is not recursive: code already holding it must call
// PersistSnapshotBytesLocked instead.
void MurreMemoryStateMachine::PersistSnapshotBytes() {
    std::lock_guard lock(mutex);
    PersistSnapshotBytesLocked();
}

// The blob store comes first here as it does in LoadStoredSnapshot; changing the order in one of
// them would make a restart look in the wrong place. With neither a blob store nor a file system
// the bytes stay in memory only.
void MurreMemoryStateMachine::PersistSnapshotBytesLocked() {
    if (snapshot_blob_store_) {
        snapshot_blob_store_->SaveSnapshotBlob(snapshot_bytes_);
    } else if (file_system_) {
        MurreWriteChecksummedDurableRecord(*file_system_, file_system_->JoinPath(data_directory_, "raft-snapshot.bin"),
                                           snapshot_bytes_);
    }
}

// Produces the snapshot bytes without touching the current snapshot. The caller holds the mutex
// and a shared catalog lock, so no entry is applied and no install runs through this machine in
// between. Failures are thrown.
std::string MurreMemoryStateMachine::CaptureLocked(nuraft::snapshot& s) {
    const auto index = s.get_last_log_idx();
    if (index == 0 || index > applied_index)
        throw std::runtime_error("Murre snapshot index is ahead of committed state");
    if (file_system_ && !group_id_.empty()) {
        // The export reads the database as it stands now, so the index recorded there must equal
        // the snapshot's. With 12 recorded, a snapshot at 10 is refused, since its package would
        // carry the effects of entries 11 and 12.
        if (MurreReadReplicatedAppliedIndex(*connection_, group_id_) != index)
            throw std::runtime_error("DuckDB-native NuRaft snapshot capture requires current applied index");
        const auto work = WorkDirectory("nuraft-duckdb-snapshot-", index);
        RemoveDirectoryIfPresent(*file_system_, work);
        std::string catalog_id, tenant_id;
        auto& functions = MurreCurrentMetaSnapshotFunctions();
        if (ResolveGroupSnapshotScope(*connection_, group_id_, catalog_id, tenant_id))
            functions.export_artifacts(database_, *file_system_, work, group_id_, catalog_id, tenant_id, index,
                                       s.get_last_log_term());
        else
            functions.export_group(database_, *file_system_, work, group_id_, index, s.get_last_log_term());
        return functions.build_package(database_, *file_system_, work, snapshot_key_);
    }
    // The history gains one element per applied index, an empty string for a configuration entry,
    // so a snapshot at index 5 needs exactly 5 elements. A history that was replayed from a
    // compacted log starts later, is shorter than the index and cannot be captured.
    if (index != payload_history.size())
        throw std::runtime_error("Murre snapshot capture requires retained committed payload history");
    return MurreCurrentMetaSnapshotFunctions().encode_artifact(index, payload_history);
}

// The outcome goes to when_done: a std::exception raised during capture or storing becomes ok ==
// false with a runtime_error holding its text. A missing handler is refused before any work is
// done.
void MurreMemoryStateMachine::create_snapshot(nuraft::snapshot& s,
                                              nuraft::async_result<bool>::handler_type& when_done) {
    if (!when_done) throw std::bad_function_call();
    bool ok = true;
    nuraft::ptr<std::exception> error;
    {
        std::lock_guard lock(mutex);
        std::shared_lock catalog(*catalog_mutex_);
        try {
            // Capturing into a local first keeps the previous snapshot bytes and descriptor
            // servable when the capture throws.
            auto bytes = CaptureLocked(s);
            snapshot_bytes_ = std::move(bytes);
            current_snapshot_ =
                nuraft::cs_new<nuraft::snapshot>(s.get_last_log_idx(), s.get_last_log_term(), s.get_last_config(),
                                                 snapshot_bytes_.size(), nuraft::snapshot::logical_object);
            PersistSnapshotBytesLocked();
        } catch (const std::exception& e) {
            ok = false;
            error = std::make_shared<std::runtime_error>(TextOf(e));
        }
    }
    // Called after both locks are released, so a handler may call back into the machine, for
    // example last_snapshot(), without deadlocking on the mutex.
    when_done(ok, error);
}

// Serves one slice of the snapshot bytes and keeps no state between calls, so the context pointer
// is unused. Returns the slice's size, or -1 when the asked snapshot is not the current one or the
// id lies past the end. With 150,000 bytes, ids 0 and 1 give 65,536 bytes each and id 2 gives the
// last 18,928.
int MurreMemoryStateMachine::read_logical_snp_obj(nuraft::snapshot& s, void*&, std::uint64_t obj_id,
                                                  nuraft::ptr<nuraft::buffer>& data_out, bool& is_last_obj) {
    std::lock_guard lock(mutex);
    if (!current_snapshot_ || current_snapshot_->get_last_log_idx() != s.get_last_log_idx()) return -1;
    // Bounding the id before the multiplication keeps a huge id from overflowing the offset. The
    // check below is still needed: 131,072 bytes divide to 2, so id 2 passes here, yet its offset
    // is already the end.
    if (obj_id > snapshot_bytes_.size() / kMurreLogicalSnapshotObjectBytes) return -1;
    const std::uint64_t offset = obj_id * kMurreLogicalSnapshotObjectBytes;
    if (offset >= snapshot_bytes_.size()) return -1;
    const auto size = std::min<std::uint64_t>(kMurreLogicalSnapshotObjectBytes, snapshot_bytes_.size() - offset);
    data_out = nuraft::buffer::from_bytes(snapshot_bytes_.data() + offset, size);
    is_last_obj = offset + size == snapshot_bytes_.size();
    return static_cast<int>(size);
}

// Also lowers the install latch, so a caller that wants it raised must do so after this call.
void MurreMemoryStateMachine::ClearReceiveLocked() {
    receive_ = ReceiveState{};
    install_latch = false;
}

// Appends one object to the receive buffer, insisting on ids 0, 1, 2 and so on without gap or
// repeat, all for the snapshot index that the first object fixed. It throws on a violation and
// leaves the cleanup to save_logical_snp_obj.
void MurreMemoryStateMachine::ReceiveObjectLocked(nuraft::snapshot& s, std::uint64_t obj_id, nuraft::buffer& data,
                                                  bool is_first_obj, bool is_last_obj) {
    if (data.size() == 0) throw std::runtime_error("Murre snapshot install received an empty logical snapshot object");
    if (is_first_obj) {
        if (obj_id != 0) throw std::runtime_error("Murre snapshot install first logical object id mismatch");
        // A new first object drops whatever an unfinished transfer had gathered, so a sender can
        // start over at id 0.
        ClearReceiveLocked();
        install_latch = true;
        receive_.index = s.get_last_log_idx();
    } else {
        if (receive_.objects == 0)
            throw std::runtime_error("Murre snapshot install received a non-first object before the first object");
        if (receive_.final_object)
            throw std::runtime_error("Murre snapshot install received data after the final logical object");
        if (receive_.index != s.get_last_log_idx())
            throw std::runtime_error("Murre snapshot install received an object of another snapshot");
    }
    if (obj_id != receive_.objects) throw std::runtime_error("Murre snapshot install logical object id mismatch");
    // The descriptor announces the size; nothing past it is held.
    if (s.size() == 0 || data.size() > s.size() - receive_.buffer.size())
        throw std::runtime_error("Murre snapshot install received more bytes than the snapshot size");
    receive_.buffer.append(reinterpret_cast<const char*>(data.data_begin()), data.size());
    receive_.objects++;
    if (is_last_obj) receive_.final_object = true;
}

void MurreMemoryStateMachine::save_logical_snp_obj(nuraft::snapshot& s, std::uint64_t& obj_id, nuraft::buffer& data,
                                                   bool is_first_obj, bool is_last_obj) {
    std::lock_guard lock(mutex);
    try {
        ReceiveObjectLocked(s, obj_id, data, is_first_obj, is_last_obj);
        // Hands back the id of the next object wanted. After a rejection obj_id stays as it came
        // in, which is how MurreCopyLogicalSnapshot notices the failure, since this method returns
        // nothing.
        obj_id = receive_.objects;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Murre snapshot object rejected: %s\n", TextOf(e).c_str());
        ClearReceiveLocked();
    } catch (...) {
        std::fprintf(stderr, "Murre snapshot object rejected: unknown exception\n");
        ClearReceiveLocked();
    }
}

// True when the state already stands exactly at the snapshot's index. For a package the index
// recorded in the database must agree as well, not just the counter in memory.
bool MurreMemoryStateMachine::HoldsSnapshotLocked(nuraft::snapshot& s, bool package) {
    const auto index = s.get_last_log_idx();
    if (index == 0 || applied_index != index) return false;
    if (!package) return true;
    return !group_id_.empty() && MurreReadReplicatedAppliedIndex(*connection_, group_id_) == index;
}

// Brings the state to the snapshot's index from the received bytes, by replaying payloads or by
// installing a package. The caller holds the catalog mutex exclusively and has checked that the
// transfer is complete.
void MurreMemoryStateMachine::InstallLocked(nuraft::snapshot& s, bool package) {
    const auto index = s.get_last_log_idx();
    auto& functions = MurreCurrentMetaSnapshotFunctions();
    if (!package) {
        std::uint64_t artifact_index = 0;
        std::vector<std::string> payloads;
        functions.decode_artifact(receive_.buffer, artifact_index, payloads);
        if (artifact_index != index)
            throw std::runtime_error("Murre snapshot artifact index does not match NuRaft snapshot metadata");
        // Entries through the applied index are in the database already; those the history
        // still holds must be the artifact's, and only the later ones are applied.
        const auto from = applied_index;
        const auto held = payload_history.size();
        // Guards the subtraction in the loop below, which would wrap around if more entries were
        // held than applied.
        if (held > from) throw std::runtime_error("Murre snapshot artifact does not match the applied entries");
        // With applied_index 5 and 3 entries held (3 to 5), history[0] is compared with
        // payloads[2], history[1] with payloads[3] and history[2] with payloads[4].
        for (std::size_t j = 0; j < held; j++)
            if (payload_history[j] != payloads[from - held + j])
                throw std::runtime_error("Murre snapshot artifact does not match the applied entries");
        // Refills the history from entry 1, so that later captures find the full length they
        // require. In the example it becomes payloads[0] to payloads[4], and the loop then applies
        // entries 6 onward, each pushing its own payload.
        payload_history.assign(payloads.begin(), payloads.begin() + static_cast<std::ptrdiff_t>(from));
        for (std::uint64_t k = from + 1; k <= payloads.size(); k++) ApplyEntryLocked(k, payloads[k - 1], false);
        if (applied_index != artifact_index)
            throw std::runtime_error("Murre snapshot artifact did not install through the snapshot index");
        // The entries above were applied with durable == false, which writes no index, so it is
        // recorded once here at the end.
        RewriteAppliedFileLocked(applied_index);
        return;
    }
    if (!file_system_ || data_directory_.empty())
        throw std::runtime_error("DuckDB-native NuRaft snapshot install requires a durable artifact directory");
    const auto work = WorkDirectory("nuraft-duckdb-install-", index);
    RemoveDirectoryIfPresent(*file_system_, work);
    auto metadata = functions.unpack_package(database_, *file_system_, receive_.buffer, snapshot_key_, work);
    // Checked before install_artifacts, so a package of another group or index is turned away
    // while the database is still unchanged.
    if (metadata.group_id != group_id_ || metadata.last_included_index != index)
        throw std::runtime_error("DuckDB-native NuRaft snapshot metadata mismatch");
    functions.install_artifacts(database_, *file_system_, work, metadata.group_id, metadata.catalog_id,
                                metadata.tenant_id);
    // Moves only after the install returned; if it throws, the machine keeps its old index.
    applied_index = index;
}

// Makes the received bytes the current snapshot, so this node can serve them in turn. The buffer
// is moved out, hence the size is read from snapshot_bytes_. Storing comes before the receive
// state and work directory are dropped.
void MurreMemoryStateMachine::AdoptReceivedLocked(nuraft::snapshot& s, bool package) {
    snapshot_bytes_ = std::move(receive_.buffer);
    current_snapshot_ =
        nuraft::cs_new<nuraft::snapshot>(s.get_last_log_idx(), s.get_last_log_term(), s.get_last_config(),
                                         snapshot_bytes_.size(), nuraft::snapshot::logical_object);
    PersistSnapshotBytesLocked();
    ClearReceiveLocked();
    if (package) {
        RemoveDirectoryIfPresent(*file_system_, WorkDirectory("nuraft-duckdb-install-", s.get_last_log_idx()));
        // A package install bypasses ApplyEntryLocked, so waiters are woken here; replayed
        // payloads have already notified entry by entry.
        NotifyAppliedLocked();
    }
}

void MurreMemoryStateMachine::WriteInstallErrorLocked(const std::string& text) {
    if (!file_system_ || data_directory_.empty()) return;
    // A failure to write the file is only printed, so it does not replace the install error being
    // reported.
    try {
        MurreCurrentMetaSnapshotFunctions().write_artifact_file(
            *file_system_, file_system_->JoinPath(data_directory_, "raft-snapshot-install-error.txt"), text);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Murre snapshot install error file not written: %s\n", TextOf(e).c_str());
    }
}

// Installs what save_logical_snp_obj gathered. An incomplete transfer is discarded and returns
// false without counting as a failed install; a std::exception is counted, kept as the last apply
// error and written to the error file.
bool MurreMemoryStateMachine::apply_snapshot(nuraft::snapshot& s) {
    std::lock_guard lock(mutex);
    std::unique_lock catalog(*catalog_mutex_);
    try {
        const bool package = MurreIsNativeSnapshotPackage(receive_.buffer);
        const bool complete = !receive_.buffer.empty() && receive_.final_object;
        // A retry of an install whose bytes were not yet stored finishes the storing only.
        if (HoldsSnapshotLocked(s, package)) {
            if (!complete) {
                ClearReceiveLocked();
                return false;
            }
            install_latch = true;
            AdoptReceivedLocked(s, package);
            install_latch = false;
            return true;
        }
        // A machine behind the snapshot catches up from it (a follower that fell behind the
        // leader's compaction); one at or past it would go backwards.
        const bool fresh = applied_index == 0 && payload_history.empty() && applied_count == 0;
        if (!fresh && applied_index >= s.get_last_log_idx())
            throw std::runtime_error("Murre snapshot install requires a fresh state machine");
        if (!complete) {
            ClearReceiveLocked();
            return false;
        }
        install_latch = true;
        InstallLocked(s, package);
        AdoptReceivedLocked(s, package);
        install_latch = false;
        return true;
    } catch (const std::exception& e) {
        const auto text = TextOf(e);
        install_latch = false;
        failed_install_count++;
        last_apply_error_ = text;
        WriteInstallErrorLocked(text);
        ClearReceiveLocked();
        return false;
    } catch (...) {
        install_latch = false;
        throw;
    }
}

// Each read and save locks its own machine for that call only. If the source moves to a snapshot
// of another index midway, the next read returns -1 and the copy throws.
void MurreCopyLogicalSnapshot(MurreMemoryStateMachine& source, MurreMemoryStateMachine* target,
                              nuraft::snapshot& snapshot, std::string& bytes, std::uint64_t& objects) {
    bytes.clear();
    objects = 0;
    void* context = nullptr;
    for (std::uint64_t id = 0;; id++) {
        nuraft::ptr<nuraft::buffer> data;
        bool last = false;
        const int size = source.read_logical_snp_obj(snapshot, context, id, data, last);
        if (size < 1 || !data || static_cast<std::size_t>(size) != data->size())
            throw IOException("NuRaft snapshot probe failed to read logical snapshot chunk");
        bytes.append(reinterpret_cast<const char*>(data->data_begin()), data->size());
        objects++;
        if (target) {
            std::uint64_t next = id;
            target->save_logical_snp_obj(snapshot, next, *data, id == 0, last);
            if (next != id + 1) throw IOException("NuRaft snapshot probe save object id did not advance");
        }
        if (last) break;
    }
    if (objects == 0) throw IOException("NuRaft snapshot probe did not copy any logical snapshot chunks");
}

}  // namespace duckdb
