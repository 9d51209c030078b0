#include "tantivy-client/fts/folder_directory.hpp"

namespace tantivy_client::fts {

namespace {

class FolderFileHandle final : public FileHandle {
   public:
    FolderFileHandle(std::shared_ptr<RandomAccessFile> file, std::uint64_t length)
        : file_(std::move(file)), length_(length) {}
    std::string debug() const override { return "FolderFileHandle(length=" + std::to_string(length_) + ")"; }
    std::uint64_t len() const override { return length_; }
    IoResult<OwnedBytes> read_bytes(std::uint64_t a, std::uint64_t b) const override {
        if (b <= a) return OwnedBytes{};
        // Not zeroed first: the read fills it whole or fails.
        const auto n = static_cast<std::size_t>(b - a);
        std::shared_ptr<std::uint8_t[]> out = std::make_shared_for_overwrite<std::uint8_t[]>(n);
        if (auto r = read_exact_at(*file_, out.get(), n, a); !r) return std::unexpected(r.error());
        return OwnedBytes(std::move(out), n);
    }

   private:
    std::shared_ptr<RandomAccessFile> file_;
    std::uint64_t length_;
};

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

DirResult<FileHandlePtr> FolderDirectory::get_file_handle(const std::filesystem::path& path) const {
    auto f = access_->open_read(full(path));
    if (!f) return std::unexpected(open_error(f.error(), path));
    auto size = (*f)->size();
    if (!size) return std::unexpected(DirectoryError::io_error(size.error(), path));
    return std::make_shared<FolderFileHandle>(std::shared_ptr<RandomAccessFile>(std::move(*f)), *size);
}

DirResult<bool> FolderDirectory::exists(const std::filesystem::path& path) const {
    auto st = access_->status(full(path));
    if (st) return true;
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
