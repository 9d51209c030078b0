/*
 * Routes file operations through a State held by shared pointer, which is how const methods can
 * change the files and how a copy, or a write handle that outlives the directory, still works on
 * the same map.
 */
#pragma once
// A writable directory held in memory, for indexes that never touch the disk. Copies share
// the same files.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tantivy-client/fts/directory.hpp"

namespace tantivy_client::fts {

class RamDirectory final : public Directory {
   public:
    RamDirectory() : state_(std::make_shared<State>()) {}

    std::string debug() const override { return "RamDirectory"; }
    DirectoryPtr clone() const override { return std::make_shared<RamDirectory>(*this); }
    DirResult<FileHandlePtr> get_file_handle(const std::filesystem::path& path) const override;
    DirResult<bool> exists(const std::filesystem::path& path) const override;
    DirResult<Bytes> atomic_read(const std::filesystem::path& path) const override;
    DirResult<void> delete_file(const std::filesystem::path& path) const override;
    DirResult<std::unique_ptr<WriteHandle>> open_write(const std::filesystem::path& path) const override;
    IoResult<void> atomic_write(const std::filesystem::path& path, const Bytes& data) const override;
    IoResult<void> sync_directory() const override { return {}; }
    // Grants any request with a default DirectoryLock and records nothing in State.
    DirResult<DirectoryLock> acquire_lock(const Lock&) const override { return DirectoryLock{}; }
    IoResult<WatchHandle> watch(WatchCallback) const override { return WatchHandle{}; }

    // Names of every file, in name order.
    std::vector<std::string> list() const;

   private:
    struct State {
        std::mutex mutex;
        // Stored bytes are const and replaced as a whole: a change swaps the pointer under the
        // mutex and leaves the older buffer as it was.
        std::map<std::string, std::shared_ptr<const Bytes>> files;
    };
    friend class RamWriteHandle;
    std::shared_ptr<State> state_;
};

}  // namespace tantivy_client::fts
