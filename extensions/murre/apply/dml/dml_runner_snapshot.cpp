// Snapshots of a DML group: the shard's database file behind a small header, and its crash-safe
// install in place of the shard.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "duckdb.hpp"
#include "extensions/murre/apply/dml/dml_apply_hooks.hpp"
#include "extensions/murre/apply/dml/dml_apply_target_runner.hpp"
#include "extensions/murre/wire/murre_little_endian.hpp"

namespace duckdb {
namespace {

constexpr const char* kSnapshotMagic = "MMRDMLSNP1";
constexpr size_t kSnapshotMagicSize = 10;
// The header is the 10 magic bytes plus three 8-byte little-endian fields (index, index again,
// image length), so the image starts at byte 10 + 3 * 8 = 34.
constexpr size_t kSnapshotHeaderSize = 34;

void RemoveQuietly(const std::string& path) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

// Writes and syncs the image; false with the failing step's text.
bool WriteSynced(const std::string& path, const std::string& bytes, size_t offset, size_t length, std::string& error) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = "could not open DML snapshot target file: " + path;
        return false;
    }
    size_t done = 0;
    while (done < length) {
        // A write may take fewer bytes than asked, so the loop moves on by what was taken. An
        // interrupted call is retried without moving, and a return of zero counts as failure so
        // the loop cannot spin.
        auto n = ::write(fd, bytes.data() + offset + done, length - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::close(fd);
            error = "could not write DML snapshot target file: " + path;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    // The caller renames this file over the shard, so its bytes must be on disk first. Otherwise a
    // crash could leave the shard's name pointing at incomplete data.
    if (::fsync(fd) != 0) {
        ::close(fd);
        error = "could not write DML snapshot target file: " + path;
        return false;
    }
    ::close(fd);
    return true;
}

// Renames and removals change the directory, which a sync of the file itself does not cover. This
// is best effort: a directory that cannot be opened is skipped. A bare file name has no parent
// path, so "." is used.
void SyncDirectoryOf(const std::string& path) {
    auto dir = std::filesystem::path(path).parent_path();
    int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// The image must open as a database that holds the runner's ledger.
bool HoldsDmlLedger(const std::string& path) {
    // Opened read-only so that the probe does not change the image. The database and connection
    // are locals, so they are gone before the caller renames the file, and any exception counts as
    // "no ledger".
    try {
        DBConfig config;
        config.options.access_mode = AccessMode::READ_ONLY;
        DuckDB db(path, &config);
        Connection connection(db);
        auto result = connection.Query(
            "SELECT count(*) FROM system.main.duckdb_tables() WHERE schema_name = 'murre_internal' AND table_name = "
            "'multiraft_txn'");
        return result && !result->HasError() && result->RowCount() == 1 &&
               result->GetValue(0, 0).GetValue<int64_t>() == 1;
    } catch (...) {
        return false;
    }
}

}  // namespace

// Returns the header followed by the whole database file. The index may run ahead of the applied
// one but not behind it: with applied_index_ at 7, an export at 9 is stamped 9 and an export at 6
// throws.
std::string MurreDmlApplyTargetRunner::ExportSnapshot(std::uint64_t index) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!open_) throw std::runtime_error("DML apply target runner snapshot export requires an open shard");
    if (!physical_->KeepsShardFiles()) {
        throw std::runtime_error("DML apply target runner snapshot requires a per-shard database file");
    }
    if (index < applied_index_) {
        throw std::runtime_error("DML apply target runner snapshot export cannot move applied state backwards");
    }
    // Only the database file is copied, so committed changes that are still in the log must be
    // folded into it first, or the snapshot would miss them.
    physical_->Checkpoint(shard_id_);
    std::ifstream in(database_path_, std::ios::binary);
    if (!in) throw std::runtime_error("could not open DML snapshot source file: " + database_path_);
    in.seekg(0, std::ios::end);
    auto size = static_cast<std::streamoff>(in.tellg());
    if (size < 0) throw std::runtime_error("could not size DML snapshot source file: " + database_path_);
    in.seekg(0, std::ios::beg);
    std::string out;
    out.reserve(kSnapshotHeaderSize + static_cast<size_t>(size));
    out.append(kSnapshotMagic, kSnapshotMagicSize);
    MurreAppendLittleEndian<uint64_t>(out, index);
    MurreAppendLittleEndian<uint64_t>(out, index);
    MurreAppendLittleEndian<uint64_t>(out, static_cast<uint64_t>(size));
    // The string is grown to its final size so that the file can be read straight into place
    // behind the header.
    out.resize(kSnapshotHeaderSize + static_cast<size_t>(size));
    if (size > 0 && !in.read(out.data() + kSnapshotHeaderSize, size)) {
        throw std::runtime_error("could not read DML snapshot source file: " + database_path_);
    }
    return out;
}

// Checks the payload, writes and probes a temporary copy, and only then closes the shard and
// renames the copy over it. Until the rename, the shard's path still names the old database.
// Afterwards the ledger and the applied position are loaded from the new file.
void MurreDmlApplyTargetRunner::InstallSnapshot(std::uint64_t index, const std::string& payload) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (shard_id_.empty() || database_path_.empty()) {
        throw std::runtime_error("DML apply target runner snapshot install requires a configured shard");
    }
    if (!physical_->KeepsShardFiles()) {
        throw std::runtime_error("DML apply target runner snapshot requires a per-shard database file");
    }
    if (payload.size() < kSnapshotMagicSize || payload.compare(0, kSnapshotMagicSize, kSnapshotMagic) != 0) {
        throw std::runtime_error("invalid DML snapshot magic");
    }
    uint64_t fields[3];
    size_t at = kSnapshotMagicSize;
    for (auto& field : fields) {
        if (payload.size() - at < 8) throw std::runtime_error("DML snapshot is truncated");
        field = MurreReadLittleEndian<uint64_t>(payload, at);
        at += 8;
    }
    auto length = fields[2];
    // Comparing the remaining bytes with the length avoids adding an untested 64-bit length to an
    // offset, which could wrap. With 100 bytes left, a length of 101 is truncated and a length of
    // 99 leaves trailing bytes.
    if (payload.size() - at < length) throw std::runtime_error("DML snapshot payload is truncated");
    if (payload.size() - at > length) throw std::runtime_error("DML snapshot has trailing bytes");
    if (fields[0] != index || fields[1] != index) {
        throw std::runtime_error("DML apply target runner snapshot index mismatch");
    }
    const auto& path = database_path_;
    auto temporary = path + ".snapshot.tmp";
    RemoveQuietly(temporary);
    std::string error;
    if (!WriteSynced(temporary, payload, at, static_cast<size_t>(length), error)) throw std::runtime_error(error);
    MurreDmlCrashPointPassage(MurreDmlCrashPoint::snapshot_written);
    // The probe runs while the current shard is still untouched, so a bad image costs only the
    // temporary file.
    if (!HoldsDmlLedger(temporary)) {
        RemoveQuietly(temporary);
        RemoveQuietly(temporary + ".wal");
        throw std::runtime_error("DML snapshot image is not a database");
    }
    RemoveQuietly(temporary + ".wal");
    if (open_) {
        try {
            // The old file keeps every committed change on its own, without its log.
            physical_->Checkpoint(shard_id_);
            physical_->CloseShard(shard_id_);
        } catch (const std::exception& e) {
            // A shard that the physical layer reports as not open is already in the wanted state.
            // Any other failure ends the install with the old file still in place.
            if (std::string(e.what()).find(" is not open") == std::string::npos) {
                RemoveQuietly(temporary);
                throw;
            }
        }
        open_ = false;
    }
    MurreDmlCrashPointPassage(MurreDmlCrashPoint::snapshot_closed);
    // The temporary file sits beside the target, so this is a rename within one directory, and
    // POSIX makes the replacement atomic: a crash leaves either the old file or the new one under
    // the path.
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        RemoveQuietly(temporary);
        // The old file is still there, so the runner tries to go on with it. If that fails too,
        // open_ stays false and the caller still gets the rename error.
        try {
            physical_->OpenShard(shard_id_, path);
            open_ = true;
        } catch (...) {
        }
        throw std::runtime_error("could not install DML snapshot file: " + path);
    }
    SyncDirectoryOf(path);
    MurreDmlCrashPointPassage(MurreDmlCrashPoint::snapshot_renamed);
    // The old database's log would replay onto the new file.
    RemoveQuietly(path + ".wal");
    // The log's removal has to reach the disk as well, or its directory entry could come back
    // after a power loss.
    SyncDirectoryOf(path);
    physical_->OpenShard(shard_id_, path);
    open_ = true;
    MurreDmlCrashPointPassage(MurreDmlCrashPoint::snapshot_opened);
    auto previous_index = applied_index_;
    auto previous_term = applied_term_;
    try {
        // The schema step comes first because an image from an older schema may lack columns, such
        // as staged, that LoadTxnLedger selects.
        EnsureTxnLedger();
        LoadTxnLedger();
        // The image carries its own applied position; a snapshot that stands for a later index
        // records that one, so a restart does not apply the covered entries again.
        applied_index_ = 0;
        applied_term_ = 0;
        ReadAppliedStateLocked();
        // An image whose own position is 7 but which was exported at 9 gets 9 written here, with
        // the term read from the image. When the two agree, nothing is written.
        if (applied_index_ != index) {
            std::vector<std::string> statements;
            AppendAppliedStateSql(statements, index, applied_term_);
            physical_->ApplyTransaction(shard_id_, statements);
        }
        applied_index_ = index;
    } catch (...) {
        // The in-memory position goes back to its earlier values and the runner is left closed, so
        // it does not go on with a half-loaded image.
        applied_index_ = previous_index;
        applied_term_ = previous_term;
        try {
            physical_->CloseShard(shard_id_);
        } catch (...) {
        }
        open_ = false;
        throw;
    }
}

}  // namespace duckdb
