/*
 * Opens and reads files under a root folder through the caller's FileAccess. get_file_handle opens
 * a file, notes its length and wraps both in a handle whose slot in the shared open-file cache can
 * open the file again by name. Later reads go through that slot, and atomic_read is built on the
 * same handle. I/O errors are turned into directory errors that carry the path.
 */
#include "tantivy-client/fts/folder_directory.hpp"

#include "tantivy-client/src/open_file_cache.hpp"

namespace tantivy_client::fts {

namespace {

// Reads through the process's cache of open files: the file is reopened by name when it was
// closed to make room. A reopened file must still have its length; its bytes are checked by the
// reader's checksums as any others.
class FolderFileHandle final : public FileHandle {
   public:
    // The callback owns its copies of the path and access, because it may run long after the
    // constructor's caller has returned.
    FolderFileHandle(std::string path, FileAccessPtr access, std::uint64_t length)
        : length_(length), slot_(OpenFileCache::global(), [path = std::move(path), access = std::move(access), length] {
              return reopen(*access, path, length);
          }) {}
    std::string debug() const override { return "FolderFileHandle(length=" + std::to_string(length_) + ")"; }
    std::uint64_t len() const override { return length_; }
    IoResult<OwnedBytes> read_bytes(std::uint64_t a, std::uint64_t b) const override {
        // An empty or reversed range gives empty bytes without opening the file, and keeps b - a
        // below from wrapping.
        if (b <= a) return OwnedBytes{};
        auto file = slot_.file();
        if (!file) return std::unexpected(file.error());
        // Not zeroed first: the read fills it whole or fails.
        const auto n = static_cast<std::size_t>(b - a);
        std::shared_ptr<std::uint8_t[]> out = std::make_shared_for_overwrite<std::uint8_t[]>(n);
        if (auto r = read_exact_at(**file, out.get(), n, a); !r) return std::unexpected(r.error());
        return OwnedBytes(std::move(out), n);
    }
    void adopt(std::unique_ptr<RandomAccessFile> file) { slot_.adopt(std::move(file)); }

   private:
    static IoResult<std::unique_ptr<RandomAccessFile>> reopen(const FileAccess& access, const std::string& path,
                                                              std::uint64_t length) {
        auto f = access.open_read(path);
        if (!f) return f;
        auto size = (*f)->size();
        if (!size) return std::unexpected(size.error());
        // The handle has already reported its length, and offsets may have been derived from it,
        // so a file of another size must not take its place.
        if (*size != length) return io_fail(IoErrorKind::InvalidData, path + " changed since it was opened");
        return f;
    }
    std::uint64_t length_;
    mutable OpenFileCache::Slot slot_;
};

// A missing file gets an error of its own, so callers can tell it from a failed read.
DirectoryError open_error(const IoError& e, const std::filesystem::path& path) {
    if (e.kind == IoErrorKind::NotFound) return DirectoryError::does_not_exist(path);
    return DirectoryError::io_error(e, path);
}

}  // namespace

LibResult<std::shared_ptr<FolderDirectory>> FolderDirectory::open(const std::string& root, FileAccessPtr access) {
    auto st = access->status(root);
    if (!st) {
        if (st.error().kind == IoErrorKind::NotFound)
            return std::unexpected(LibError{LibError::Kind::OpenDirectory, "Directory does not exist: '" + root + "'"});
        return std::unexpected(LibError{LibError::Kind::OpenDirectory,
                                        "Failed to open the directory '" + root + "': " + st.error().message});
    }
    if (!st->is_dir)
        return std::unexpected(LibError{LibError::Kind::OpenDirectory, "Path is not a directory: '" + root + "'"});
    return std::make_shared<FolderDirectory>(root, std::move(access));
}

// The error carries the path as the caller gave it, relative to the root, while the file is opened
// by its full path.
DirResult<FileHandlePtr> FolderDirectory::get_file_handle(const std::filesystem::path& path) const {
    auto f = access_->open_read(full(path));
    if (!f) return std::unexpected(open_error(f.error(), path));
    auto size = (*f)->size();
    if (!size) return std::unexpected(DirectoryError::io_error(size.error(), path));
    auto handle = std::make_shared<FolderFileHandle>(full(path), access_, *size);
    // Hands the slot the file just opened and measured, rather than leaving it to be opened a
    // second time.
    handle->adopt(std::move(*f));
    return handle;
}

DirResult<bool> FolderDirectory::exists(const std::filesystem::path& path) const {
    auto st = access_->status(full(path));
    if (st) return true;
    // Only a definite "not found" means false; another failure, such as a denied permission,
    // leaves the answer unknown and is returned as an error.
    if (st.error().kind == IoErrorKind::NotFound) return false;
    return std::unexpected(DirectoryError::io_error(st.error(), path));
}

DirResult<Bytes> FolderDirectory::atomic_read(const std::filesystem::path& path) const {
    auto h = get_file_handle(path);
    if (!h) return std::unexpected(h.error());
    auto bytes = (*h)->read_bytes(0, (*h)->len());
    if (!bytes) return std::unexpected(DirectoryError::io_error(bytes.error(), path));
    return bytes->to_vector();
}

}  // namespace tantivy_client::fts
