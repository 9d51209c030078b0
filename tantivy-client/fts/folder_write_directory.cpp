#include "tantivy-client/fts/folder_write_directory.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

namespace tantivy_client::fts {

namespace {

IoResult<void> write_all(int fd, const std::uint8_t* data, std::size_t n) {
    while (n > 0) {
        auto w = ::write(fd, data, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return io_fail_errno(errno);
        }
        data += w;
        n -= static_cast<std::size_t>(w);
    }
    return {};
}

class FolderWriteHandle final : public WriteHandle {
   public:
    explicit FolderWriteHandle(int fd) : fd_(fd) {}
    ~FolderWriteHandle() override {
        if (fd_ >= 0) ::close(fd_);
    }
    IoResult<void> write(const std::uint8_t* data, std::size_t n) override { return write_all(fd_, data, n); }
    IoResult<void> flush() override { return {}; }
    IoResult<void> terminate() override {
        if (::fsync(fd_) != 0) return io_fail_errno(errno);
        int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0) return io_fail_errno(errno);
        return {};
    }

   private:
    int fd_;
};

}  // namespace

LibResult<std::shared_ptr<FolderWriteDirectory>> FolderWriteDirectory::open(const std::string& root,
                                                                            FileAccessPtr access) {
    std::error_code ec;
    std::filesystem::create_directories(root, ec);
    if (ec)
        return std::unexpected(
            LibError{LibError::Kind::OpenDirectory, "failed to create index folder '" + root + "': " + ec.message()});
    auto reader = FolderDirectory::open(root, std::move(access));
    if (!reader) return std::unexpected(reader.error());
    auto dir = std::make_shared<FolderWriteDirectory>(root, std::move(*reader));
    if (auto bytes = dir->reader_->atomic_read(kManagedFile)) {
        auto j = nlohmann::json::parse(bytes->begin(), bytes->end(), nullptr, false);
        if (j.is_array())
            for (const auto& e : j)
                if (e.is_string()) dir->managed_->files.insert(e.get<std::string>());
    }
    return dir;
}

IoResult<void> FolderWriteDirectory::save_managed() const {
    nlohmann::json j = nlohmann::json::array();
    for (const auto& f : managed_->files) j.push_back(f);
    std::string text = j.dump() + "\n";
    return atomic_write(kManagedFile, Bytes(text.begin(), text.end()));
}

DirResult<std::unique_ptr<WriteHandle>> FolderWriteDirectory::open_write(const std::filesystem::path& path) const {
    int fd = ::open(full(path).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        if (errno == EEXIST) return std::unexpected(DirectoryError::already_exists(path));
        return std::unexpected(DirectoryError::io_error(IoError::from_errno(errno), path));
    }
    std::lock_guard lock(managed_->mutex);
    managed_->files.insert(path.string());
    if (auto r = save_managed(); !r) {
        ::close(fd);
        return std::unexpected(DirectoryError::io_error(r.error(), path));
    }
    return std::make_unique<FolderWriteHandle>(fd);
}

DirResult<void> FolderWriteDirectory::delete_file(const std::filesystem::path& path) const {
    if (::unlink(full(path).c_str()) != 0) {
        if (errno == ENOENT) return std::unexpected(DirectoryError::does_not_exist(path));
        return std::unexpected(DirectoryError::io_error(IoError::from_errno(errno), path));
    }
    std::lock_guard lock(managed_->mutex);
    if (managed_->files.erase(path.string()) > 0) (void)save_managed();
    return {};
}

IoResult<void> FolderWriteDirectory::atomic_write(const std::filesystem::path& path, const Bytes& data) const {
    // Written beside the target under a dot name, synced, then renamed over it.
    std::string tmp = full("." + path.filename().string() + ".tmp");
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return io_fail_errno(errno);
    auto r = write_all(fd, data.data(), data.size());
    if (r && ::fsync(fd) != 0) r = io_fail_errno(errno);
    if (::close(fd) != 0 && r) r = io_fail_errno(errno);
    if (r && ::rename(tmp.c_str(), full(path).c_str()) != 0) r = io_fail_errno(errno);
    if (!r) {
        ::unlink(tmp.c_str());
        return r;
    }
    return sync_directory();
}

IoResult<void> FolderWriteDirectory::sync_directory() const {
    int fd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return io_fail_errno(errno);
    int rc = ::fsync(fd);
    int err = errno;
    ::close(fd);
    if (rc != 0) return io_fail_errno(err);
    return {};
}

std::set<std::string> FolderWriteDirectory::managed_files() const {
    std::lock_guard lock(managed_->mutex);
    return managed_->files;
}

}  // namespace tantivy_client::fts
