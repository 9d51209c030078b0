#pragma once
// A writable index folder. Reads go through the read-only folder directory (and so through the
// caller's FileAccess); files are created exclusively, "meta.json" is replaced atomically, and
// the files the index created are listed in ".managed.json".
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "tantivy-client/fts/folder_directory.hpp"

namespace tantivy_client::fts {

inline constexpr const char* kManagedFile = ".managed.json";

class FolderWriteDirectory final : public Directory {
   public:
    // Creates the folder with its parents when missing.
    static LibResult<std::shared_ptr<FolderWriteDirectory>> open(const std::string& root, FileAccessPtr access);

    std::string debug() const override { return "FolderWriteDirectory(\"" + root_ + "\")"; }
    DirectoryPtr clone() const override { return std::make_shared<FolderWriteDirectory>(*this); }
    DirResult<FileHandlePtr> get_file_handle(const std::filesystem::path& path) const override {
        return reader_->get_file_handle(path);
    }
    DirResult<bool> exists(const std::filesystem::path& path) const override { return reader_->exists(path); }
    DirResult<Bytes> atomic_read(const std::filesystem::path& path) const override {
        return reader_->atomic_read(path);
    }
    DirResult<void> delete_file(const std::filesystem::path& path) const override;
    DirResult<std::unique_ptr<WriteHandle>> open_write(const std::filesystem::path& path) const override;
    IoResult<void> atomic_write(const std::filesystem::path& path, const Bytes& data) const override;
    IoResult<void> sync_directory() const override;
    DirResult<DirectoryLock> acquire_lock(const Lock&) const override { return DirectoryLock{}; }
    IoResult<WatchHandle> watch(WatchCallback) const override { return WatchHandle{}; }

    // The files this index created, in name order.
    std::set<std::string> managed_files() const;
    // Removes segment files whose segment is not in `keep` (32-digit ids) and stale temporary
    // files: what writers that never committed left. Only under the folder's writer lock.
    void remove_unlisted_segments(const std::set<std::string>& keep) const;

    FolderWriteDirectory(std::string root, std::shared_ptr<FolderDirectory> reader)
        : root_(std::move(root)), reader_(std::move(reader)), managed_(std::make_shared<Managed>()) {}

   private:
    struct Managed {
        std::mutex mutex;
        std::set<std::string> files;
    };
    IoResult<void> save_managed() const;  // under managed_->mutex
    std::string full(const std::filesystem::path& p) const { return (std::filesystem::path(root_) / p).string(); }

    std::string root_;
    std::shared_ptr<FolderDirectory> reader_;
    std::shared_ptr<Managed> managed_;
};

}  // namespace tantivy_client::fts
