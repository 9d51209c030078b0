/*
 * Forwards file operations to DuckDB's local file system while keeping a model of what would
 * survive a crash. Operations that change the disk first pass a step counter, and at the planned
 * step they throw instead of acting. The model gives each file an inode number: live names map to
 * inodes, inodes to their last synced bytes, and each directory to the names its last sync made
 * durable. FileSync updates the bytes, SyncDirectory the names, and a move or removal only the
 * live names. MaterializeCrash overwrites the real files from this model, so it belongs after the
 * stopped run, once nothing uses them any more.
 */
#pragma once
// A DuckDB file system over the local disk that stops at its k-th write, sync, truncate, move
// or remove, and can then leave on disk what a power cut at that moment may leave: in every
// directory it touched, only the names made durable by a directory sync, each holding what its
// file last synced (the file of a torn last write keeps what was written, and the torn bytes).
// It can also fail file syncs while armed, without stopping.
#include <atomic>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "duckdb/common/exception.hpp"
#include "duckdb/common/file_system.hpp"
#include "duckdb/common/local_file_system.hpp"
#include "extensions/murre/raft/single/durable_files.hpp"

namespace murre_test {

using duckdb::FileHandle;
using duckdb::FileOpener;
using duckdb::FileOpenFlags;
using duckdb::FileSystem;
using duckdb::idx_t;
using duckdb::optional_ptr;
using duckdb::unique_ptr;

// What the crash image holds of the write that hit the stop. For a 5-byte write, prefix keeps the
// first 3 bytes, zeros puts 5 zero bytes in its place and garbage 5 copies of a fixed byte; none
// drops the write and leaves the file as last synced.
enum class Tear { none, prefix, zeros, garbage };

struct FaultPlan {
    // Counted from 1: with 3, two steps take effect and the third throws without being carried
    // out.
    std::uint64_t stop_at = 0;  // 0: never
    Tear tear = Tear::none;
    // The directory sync still counts as a step, so step numbers stay the same, but no name
    // becomes durable through it.
    bool skip_directory_syncs = false;
};

// Thrown by every step from the stop on.
struct CrashStop : duckdb::IOException {
    // As an IOException it reaches the calling code like an ordinary disk error.
    CrashStop() : duckdb::IOException("simulated crash") {}
};

// Writes, truncates, file and directory syncs, moves and removals count as steps. Opening files
// and creating directories don't, but both are refused once the stop has happened.
class FaultFileSystem final : public FileSystem, public duckdb::MurreDirectorySyncFileSystem {
   public:
    explicit FaultFileSystem(FaultPlan plan = {}) : plan_(plan), inner_(FileSystem::CreateLocal()) {}

    std::uint64_t Steps() const { return steps_; }
    bool Stopped() const { return stopped_; }
    // File syncs throw while armed (the instance of a DuckDB store runs on).
    void FailSyncs(bool on) { fail_syncs_ = on; }
    // Injected sync failures aren't included, because they throw before the count.
    std::uint64_t SyncCount() const { return syncs_; }
    // The next write puts half its bytes on disk and then fails; truncates fail while armed.
    void FailNextWrite() { fail_next_write_ = true; }
    void FailTruncates(bool on) { fail_truncates_ = on; }

    // Leaves the crash image on disk (see above).
    void MaterializeCrash() {
        std::lock_guard lock(mutex_);
        // Live names go first, so a file whose name was never made durable vanishes. The durable
        // names are then written back, including those removed or renamed since their directory's
        // last sync.
        for (const auto& [path, inode] : names_) std::remove(path.c_str());
        for (const auto& [dir, entries] : durable_) {
            for (const auto& [name, inode] : entries) {
                const auto& node = inodes_.at(inode);
                std::ofstream out(dir + "/" + name, std::ios::binary | std::ios::trunc);
                // No file has inode 0, as numbering starts at 1, so without a torn write each file
                // gets its last synced bytes.
                const auto& content = inode == torn_inode_ ? torn_content_ : node.synced;
                out.write(content.data(), static_cast<std::streamsize>(content.size()));
            }
        }
    }

    // FileSystem
    unique_ptr<FileHandle> OpenFile(const std::string& path, FileOpenFlags flags,
                                    optional_ptr<FileOpener> opener = nullptr) override {
        std::lock_guard lock(mutex_);
        if (stopped_) throw CrashStop();
        // Asked before opening, because the open itself may create the file.
        const bool existed = inner_->FileExists(path);
        auto inner = inner_->OpenFile(path, flags, opener);
        if (!inner) return nullptr;
        auto it = names_.find(path);
        if (it == names_.end()) {
            const auto inode = next_inode_++;
            auto& node = inodes_[inode];
            if (existed) {
                // A file from before this file system counts as durable as it is.
                node.synced = ReadAll(*inner);
                // Only a file that was already there gets a durable name here. A newly created one
                // has neither a durable name nor synced bytes until its directory and the file are
                // synced.
                durable_[DirOf(path)][NameOf(path)] = inode;
            }
            it = names_.emplace(path, inode).first;
        }
        return duckdb::make_uniq<Handle>(*this, path, flags, std::move(inner), it->second);
    }

    void Read(FileHandle& handle, void* buffer, int64_t nr_bytes, idx_t location) override {
        inner_->Read(*Inner(handle), buffer, nr_bytes, location);
    }
    int64_t Read(FileHandle& handle, void* buffer, int64_t nr_bytes) override {
        return inner_->Read(*Inner(handle), buffer, nr_bytes);
    }
    void Write(FileHandle& handle, void* buffer, int64_t nr_bytes, idx_t location) override {
        // Throws at the planned stop, so the real file isn't touched; the torn bytes go only into
        // the model.
        BeforeWrite(handle, buffer, nr_bytes, location);
        inner_->Write(*Inner(handle), buffer, nr_bytes, location);
    }
    int64_t Write(FileHandle& handle, void* buffer, int64_t nr_bytes) override {
        BeforeWrite(handle, buffer, nr_bytes, static_cast<idx_t>(-1));
        // exchange disarms the fault as it reads it, so exactly one write fails. For 9 bytes, 4
        // reach the disk before the error.
        if (fail_next_write_.exchange(false)) {
            inner_->Write(*Inner(handle), buffer, nr_bytes / 2);
            throw duckdb::IOException("injected write failure");
        }
        return inner_->Write(*Inner(handle), buffer, nr_bytes);
    }
    bool Trim(FileHandle& handle, idx_t offset, idx_t length) override {
        return inner_->Trim(*Inner(handle), offset, length);
    }
    int64_t GetFileSize(FileHandle& handle) override { return inner_->GetFileSize(*Inner(handle)); }
    duckdb::timestamp_t GetLastModifiedTime(FileHandle& handle) override {
        return inner_->GetLastModifiedTime(*Inner(handle));
    }
    std::string GetVersionTag(FileHandle& handle) override { return inner_->GetVersionTag(*Inner(handle)); }
    duckdb::FileType GetFileType(FileHandle& handle) override { return inner_->GetFileType(*Inner(handle)); }
    void Truncate(FileHandle& handle, int64_t new_size) override {
        // Thrown before Step, so an injected failure uses up no step number.
        if (fail_truncates_) throw duckdb::IOException("injected truncate failure");
        Step();
        inner_->Truncate(*Inner(handle), new_size);
    }
    void FileSync(FileHandle& handle) override {
        if (fail_syncs_) throw duckdb::IOException("injected file sync failure");
        Step();
        syncs_++;
        auto& h = handle.Cast<Handle>();
        inner_->FileSync(*h.inner);
        std::lock_guard lock(mutex_);
        // Read back from disk after the real sync, so the model holds the whole file, not just the
        // latest write. Keyed by inode, it stays right if the file is renamed later.
        inodes_[h.inode].synced = ReadAll(*h.inner);
    }
    void SyncDirectory(const std::string& directory) override {
        Step();
        // The directory's durable names stay as they were.
        if (plan_.skip_directory_syncs) return;
        std::lock_guard lock(mutex_);
        auto normalized = directory;
        while (normalized.size() > 1 && normalized.back() == '/') normalized.pop_back();
        auto& entries = durable_[normalized];
        // Rebuilt from nothing, so names removed or moved away since the last sync stop being
        // durable here and not earlier.
        entries.clear();
        for (const auto& [path, inode] : names_)
            if (DirOf(path) == normalized) entries[NameOf(path)] = inode;
    }
    bool DirectoryExists(const std::string& directory, optional_ptr<FileOpener> opener = nullptr) override {
        return inner_->DirectoryExists(directory, opener);
    }
    void CreateDirectory(const std::string& directory, optional_ptr<FileOpener> opener = nullptr) override {
        if (stopped_) throw CrashStop();
        inner_->CreateDirectory(directory, opener);
        std::lock_guard lock(mutex_);
        // Registers the directory with no durable names; an existing entry keeps its names.
        durable_[directory];
    }
    void CreateDirectoriesRecursive(const std::string& path, optional_ptr<FileOpener> opener = nullptr) override {
        if (stopped_) throw CrashStop();
        inner_->CreateDirectoriesRecursive(path, opener);
        std::lock_guard lock(mutex_);
        auto normalized = path;
        while (normalized.size() > 1 && normalized.back() == '/') normalized.pop_back();
        durable_[normalized];
    }
    void RemoveDirectory(const std::string& directory, optional_ptr<FileOpener> opener = nullptr) override {
        Step();
        inner_->RemoveDirectory(directory, opener);
    }
    bool ListFiles(const std::string& directory, const std::function<void(const std::string&, bool)>& callback,
                   FileOpener* opener = nullptr) override {
        if (stopped_) throw CrashStop();
        return inner_->ListFiles(directory, callback, opener);
    }
    void MoveFile(const std::string& source, const std::string& target,
                  optional_ptr<FileOpener> opener = nullptr) override {
        Step();
        inner_->MoveFile(source, target, opener);
        std::lock_guard lock(mutex_);
        auto it = names_.find(source);
        if (it == names_.end()) return;
        const auto inode = it->second;
        names_.erase(it);
        // The inode moves to the new name and takes its synced bytes along. A replaced target
        // loses its live name only: until the directory is synced, durable_ still leads to the old
        // file, and a crash brings back the old content.
        names_[target] = inode;
    }
    bool FileExists(const std::string& filename, optional_ptr<FileOpener> opener = nullptr) override {
        if (stopped_) throw CrashStop();
        return inner_->FileExists(filename, opener);
    }
    bool IsPipe(const std::string& filename, optional_ptr<FileOpener> opener = nullptr) override {
        return inner_->IsPipe(filename, opener);
    }
    void RemoveFile(const std::string& filename, optional_ptr<FileOpener> opener = nullptr) override {
        Step();
        inner_->RemoveFile(filename, opener);
        std::lock_guard lock(mutex_);
        names_.erase(filename);
    }
    bool TryRemoveFile(const std::string& filename, optional_ptr<FileOpener> opener = nullptr) override {
        // Trying to remove a missing file changes nothing and costs no step.
        if (!inner_->FileExists(filename)) return false;
        Step();
        const bool removed = inner_->TryRemoveFile(filename, opener);
        std::lock_guard lock(mutex_);
        if (removed) names_.erase(filename);
        return removed;
    }
    void Seek(FileHandle& handle, idx_t location) override { inner_->Seek(*Inner(handle), location); }
    void Reset(FileHandle& handle) override { inner_->Reset(*Inner(handle)); }
    idx_t SeekPosition(FileHandle& handle) override { return inner_->SeekPosition(*Inner(handle)); }
    bool CanSeek() override { return true; }
    bool OnDiskFile(FileHandle& handle) override { return inner_->OnDiskFile(*Inner(handle)); }
    std::string GetName() const override { return "FaultFileSystem"; }
    std::string PathSeparator(const std::string& path) override { return inner_->PathSeparator(path); }
    duckdb::vector<duckdb::OpenFileInfo> Glob(const std::string& path, FileOpener* opener = nullptr) override {
        return inner_->Glob(path, opener);
    }
    bool CanHandleFile(const std::string&) override { return true; }

   private:
    // Pairs the real handle with the file's inode number. The number is fixed when the file is
    // opened, so syncs through this handle still reach the right record after a rename.
    struct Handle final : FileHandle {
        Handle(FileSystem& fs, const std::string& path, FileOpenFlags flags, unique_ptr<FileHandle> inner_handle,
               std::uint64_t inode_id)
            : FileHandle(fs, path, flags), inner(std::move(inner_handle)), inode(inode_id) {}
        void Close() override {
            if (inner) inner->Close();
        }
        unique_ptr<FileHandle> inner;
        std::uint64_t inode;
    };
    struct Inode {
        std::string synced;
    };

    // Accepts only handles made by this file system's OpenFile; the cast relies on it.
    static FileHandle* Inner(FileHandle& handle) { return handle.Cast<Handle>().inner.get(); }
    // "a/b.txt" splits into "a" and "b.txt"; a bare name belongs to ".".
    static std::string DirOf(const std::string& path) {
        const auto slash = path.rfind('/');
        return slash == std::string::npos ? "." : path.substr(0, slash);
    }
    static std::string NameOf(const std::string& path) {
        const auto slash = path.rfind('/');
        return slash == std::string::npos ? path : path.substr(slash + 1);
    }
    // Through a handle of its own: the writer's may be write-only.
    std::string ReadAll(FileHandle& inner) {
        // Calls the inner file system directly, so it counts no step and takes no lock. It runs
        // while mutex_ is held, and that mutex isn't recursive.
        auto reader = inner_->OpenFile(inner.path, duckdb::FileFlags::FILE_FLAGS_READ);
        const auto size = inner_->GetFileSize(*reader);
        std::string bytes(static_cast<std::size_t>(size), '\0');
        if (size > 0) inner_->Read(*reader, bytes.data(), size, 0);
        return bytes;
    }

    // Counts a step; the planned one stops this file system for good.
    bool StepIsStop() {
        // Operations after the stop throw here without being counted, so steps_ stays at the
        // stopping step.
        if (stopped_) throw CrashStop();
        // The increment comes first, so the count is at least 1 and a stop_at of 0 never matches.
        if (++steps_ == plan_.stop_at) {
            stopped_ = true;
            return true;
        }
        return false;
    }
    void Step() {
        if (StepIsStop()) throw CrashStop();
    }
    void BeforeWrite(FileHandle& handle, void* buffer, int64_t nr_bytes, idx_t location) {
        if (!StepIsStop()) return;
        if (plan_.tear != Tear::none && nr_bytes > 0) {
            auto& h = handle.Cast<Handle>();
            std::lock_guard lock(mutex_);
            torn_inode_ = h.inode;
            // Starts from what is in the file now, including writes not yet synced, and lays the
            // torn bytes over it.
            torn_content_ = ReadAll(*h.inner);
            std::string bytes(static_cast<const char*>(buffer), static_cast<std::size_t>(nr_bytes));
            // Rounded up, so even a 1-byte write leaves its byte.
            if (plan_.tear == Tear::prefix) bytes.resize((bytes.size() + 1) / 2);
            if (plan_.tear == Tear::zeros) bytes.assign(bytes.size(), '\0');
            if (plan_.tear == Tear::garbage) bytes.assign(bytes.size(), '\xA5');
            // The value -1 marks a write without a position, which is placed at the end of the
            // file.
            const auto at = location == static_cast<idx_t>(-1) ? torn_content_.size() : location;
            // A write beyond the end leaves a zero-filled gap: 4 bytes at offset 12 of a 10-byte
            // file make 16 bytes, with 10 and 11 zero.
            if (torn_content_.size() < at + bytes.size()) torn_content_.resize(at + bytes.size(), '\0');
            torn_content_.replace(at, bytes.size(), bytes);
        }
        throw CrashStop();
    }

    FaultPlan plan_;
    unique_ptr<FileSystem> inner_;
    // Guards the maps and the torn content; the counters and switches are atomic and are read
    // without it.
    std::mutex mutex_;
    std::atomic<std::uint64_t> steps_{0};
    std::atomic<bool> stopped_{false};
    std::atomic<bool> fail_syncs_{false};
    std::atomic<bool> fail_next_write_{false};
    std::atomic<bool> fail_truncates_{false};
    std::atomic<std::uint64_t> syncs_{0};
    // Live path to inode number, as a running process sees the disk.
    std::map<std::string, std::uint64_t> names_;
    // Directory to name to inode number, as of that directory's last sync.
    std::map<std::string, std::map<std::string, std::uint64_t>> durable_;
    std::map<std::uint64_t, Inode> inodes_;
    std::uint64_t next_inode_ = 1;
    std::uint64_t torn_inode_ = 0;
    std::string torn_content_;
};

}  // namespace murre_test
