/*
 * Creates, replaces and deletes files in an index folder, and keeps a JSON list of the files it
 * manages. open_write and delete_file update that list in memory under its mutex and save it
 * through atomic_write. atomic_write goes through a temporary file and a rename, so a reader sees
 * the old content or the new, never a part. remove_unlisted_segments clears out segment files
 * whose id the caller does not keep.
 */
#include "tantivy-client/fts/folder_write_directory.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <random>

#include "tantivy-client/fts/index_meta.hpp"

namespace tantivy_client::fts {

namespace {

// write may take fewer bytes than asked: if 4 of 10 are taken, the loop goes on with the other 6.
// A call interrupted by a signal is simply repeated.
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

// Owns the descriptor. Only terminate syncs the file and reports a failing close; a handle
// destroyed without it just closes.
class FolderWriteHandle final : public WriteHandle {
   public:
    explicit FolderWriteHandle(int fd) : fd_(fd) {}
    ~FolderWriteHandle() override {
        if (fd_ >= 0) ::close(fd_);
    }
    IoResult<void> write(const std::uint8_t* data, std::size_t n) override { return write_all(fd_, data, n); }
    // Nothing is buffered in the handle, as each write goes straight to the descriptor.
    IoResult<void> flush() override { return {}; }
    IoResult<void> terminate() override {
        if (::fsync(fd_) != 0) return io_fail_errno(errno);
        int fd = fd_;
        // Cleared before closing, so that the destructor does not close the same number again,
        // which by then could belong to another file.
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
        // With exceptions turned off, text that does not parse gives a value that is no array, and
        // the list starts empty, as it does when the file cannot be read.
        auto j = nlohmann::json::parse(bytes->begin(), bytes->end(), nullptr, false);
        if (j.is_array())
            for (const auto& e : j)
                if (e.is_string()) dir->managed_->files.insert(e.get<std::string>());
    }
    return dir;
}

// Does not lock: the caller must hold the list's mutex, so that the set does not change while it
// is written out.
IoResult<void> FolderWriteDirectory::save_managed() const {
    nlohmann::json j = nlohmann::json::array();
    for (const auto& f : managed_->files) j.push_back(f);
    std::string text = j.dump() + "\n";
    return atomic_write(kManagedFile, Bytes(text.begin(), text.end()));
}

DirResult<std::unique_ptr<WriteHandle>> FolderWriteDirectory::open_write(const std::filesystem::path& path) const {
    // O_EXCL makes creation fail when the name is taken, so an existing file is never overwritten.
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
    // The file is already gone, so a failure to save the list is not reported as a failed delete.
    if (managed_->files.erase(path.string()) > 0) (void)save_managed();
    return {};
}

IoResult<void> FolderWriteDirectory::atomic_write(const std::filesystem::path& path, const Bytes& data) const {
    // Written beside the target under a dot name of its own, synced, then renamed over it.
    static std::atomic<std::uint64_t> serial{0};
    thread_local std::mt19937_64 gen{std::random_device{}()};
    std::string tmp = full("." + path.filename().string() + "." + std::to_string(::getpid()) + "." +
                           std::to_string(serial.fetch_add(1)) + "." + std::to_string(gen() & 0xffffffff) + ".tmp");
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return io_fail_errno(errno);
    auto r = write_all(fd, data.data(), data.size());
    // The data must be on disk before the rename, or a crash could leave the new name on
    // incomplete content. Each step keeps the first error, and the descriptor is closed either
    // way.
    if (r && ::fsync(fd) != 0) r = io_fail_errno(errno);
    if (::close(fd) != 0 && r) r = io_fail_errno(errno);
    if (r && ::rename(tmp.c_str(), full(path).c_str()) != 0) r = io_fail_errno(errno);
    if (!r) {
        ::unlink(tmp.c_str());
        return r;
    }
    // The rename is a change to the folder, so the folder is synced as well to make it last.
    return sync_directory();
}

IoResult<void> FolderWriteDirectory::sync_directory() const {
    int fd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return io_fail_errno(errno);
    int rc = ::fsync(fd);
    // Saved at once, because close may overwrite errno.
    int err = errno;
    ::close(fd);
    if (rc != 0) return io_fail_errno(err);
    return {};
}

void FolderWriteDirectory::remove_unlisted_segments(const std::set<std::string>& keep) const {
    // The first 32 characters of a segment file's name are its id, which is the form `keep` must
    // hold.
    auto unlisted = [&](const std::string& name) {
        return is_segment_file_name(name) && !keep.count(name.substr(0, 32));
    };
    std::error_code ec;
    // Names are collected first, so the folder is not changed while it is being walked.
    std::vector<std::string> names;
    for (std::filesystem::directory_iterator it(root_, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_regular_file(ec)) names.push_back(it->path().filename().string());
    // Runs without the lock, since delete_file takes the same mutex itself. The .tmp names are
    // those atomic_write uses, left behind when a process stops before its rename.
    for (const auto& name : names) {
        if (unlisted(name))
            (void)delete_file(name);
        else if (name.starts_with(".") && name.ends_with(".tmp"))
            (void)::unlink(full(name).c_str());
    }
    // Names the file list still holds for files already gone.
    std::lock_guard lock(managed_->mutex);
    if (std::erase_if(managed_->files, unlisted) > 0) (void)save_managed();
}

std::set<std::string> FolderWriteDirectory::managed_files() const {
    // The copy is made under the lock, so the caller gets a consistent list that later changes do
    // not touch.
    std::lock_guard lock(managed_->mutex);
    return managed_->files;
}

}  // namespace tantivy_client::fts
