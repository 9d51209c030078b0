#pragma once
// A directory over a local index folder, read through the caller's FileAccess. Reading only
// for now: the core's writer brings its own writable form.
#include <memory>
#include <string>

#include "tantivy-client/fts/directory.hpp"
#include "tantivy-client/fts/error.hpp"
#include "tantivy-client/src/file_access.hpp"

namespace tantivy_client::fts {

class FolderDirectory final : public ReadOnlyDirectory {
   public:
    // Fails with the core's open-directory error when `root` is no folder.
    static LibResult<std::shared_ptr<FolderDirectory>> open(const std::string& root, FileAccessPtr access);
    FolderDirectory(std::string root, FileAccessPtr access)
        : ReadOnlyDirectory("FolderDirectory is read-only"), root_(std::move(root)), access_(std::move(access)) {}

    std::string debug() const override { return "FolderDirectory(\"" + root_ + "\")"; }
    DirectoryPtr clone() const override { return std::make_shared<FolderDirectory>(*this); }
    DirResult<FileHandlePtr> get_file_handle(const std::filesystem::path& path) const override;
    DirResult<bool> exists(const std::filesystem::path& path) const override;
    DirResult<Bytes> atomic_read(const std::filesystem::path& path) const override;

   private:
    std::string full(const std::filesystem::path& path) const { return (std::filesystem::path(root_) / path).string(); }
    std::string root_;
    FileAccessPtr access_;
};

}  // namespace tantivy_client::fts
