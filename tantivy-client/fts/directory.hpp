#pragma once
// The full-text core's storage interface: a directory of named files and read handles over
// them. Indexes are opened on a Directory; the storage layer implements read-only ones over
// bundles, the core its own over local folders.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tantivy-client/src/io_error.hpp"

namespace tantivy_client::fts {

// An immutable view of shared bytes.
class OwnedBytes {
   public:
    OwnedBytes() = default;
    explicit OwnedBytes(Bytes bytes) {
        auto b = std::make_shared<const Bytes>(std::move(bytes));
        data_ = b->data();
        len_ = b->size();
        owner_ = std::move(b);
    }
    // The first `size` bytes of a buffer the caller filled.
    OwnedBytes(std::shared_ptr<const std::uint8_t[]> buffer, std::size_t size)
        : owner_(buffer), data_(buffer.get()), len_(size) {}
    const std::uint8_t* data() const { return data_; }
    std::size_t size() const { return len_; }
    bool empty() const { return len_ == 0; }
    OwnedBytes slice(std::size_t a, std::size_t b) const {
        OwnedBytes o = *this;
        o.data_ = data_ + a;
        o.len_ = b - a;
        return o;
    }
    Bytes to_vector() const { return Bytes(data(), data() + size()); }
    // Whether both views are of one buffer, which lives while either does.
    bool shares_buffer(const OwnedBytes& o) const { return owner_ && owner_ == o.owner_; }
    // This view and `next` as one, when `next` continues it in the same buffer.
    std::optional<OwnedBytes> joined(const OwnedBytes& next) const {
        if (owner_ != next.owner_ || data_ + len_ != next.data_) return std::nullopt;
        OwnedBytes o = *this;
        o.len_ += next.len_;
        return o;
    }

   private:
    std::shared_ptr<const void> owner_;
    const std::uint8_t* data_ = nullptr;
    std::size_t len_ = 0;
};

// Directory failures, in the core's three categories.
struct DirectoryError {
    enum class Kind { FileDoesNotExist, FileAlreadyExists, IoError };
    Kind kind = Kind::IoError;
    std::filesystem::path path;
    IoError io;  // for IoError

    static DirectoryError does_not_exist(std::filesystem::path p) { return {Kind::FileDoesNotExist, std::move(p), {}}; }
    static DirectoryError already_exists(std::filesystem::path p) {
        return {Kind::FileAlreadyExists, std::move(p), {}};
    }
    static DirectoryError io_error(IoError e, std::filesystem::path p) {
        return {Kind::IoError, std::move(p), std::move(e)};
    }
    std::string to_string() const;
};

template <class T>
using DirResult = std::expected<T, DirectoryError>;

class FileHandle {
   public:
    virtual ~FileHandle() = default;
    virtual std::string debug() const = 0;
    virtual std::uint64_t len() const = 0;
    bool is_empty() const { return len() == 0; }
    // Bytes [a, b) of the file.
    virtual IoResult<OwnedBytes> read_bytes(std::uint64_t a, std::uint64_t b) const = 0;
    // No kind of handle here reads asynchronously.
    virtual IoResult<OwnedBytes> read_bytes_async(std::uint64_t, std::uint64_t) const {
        return io_fail(IoErrorKind::Unsupported, "Async read is not supported.");
    }
};

using FileHandlePtr = std::shared_ptr<const FileHandle>;

class WriteHandle {
   public:
    virtual ~WriteHandle() = default;
    virtual IoResult<void> write(const std::uint8_t* data, std::size_t n) = 0;
    virtual IoResult<void> flush() = 0;
    virtual IoResult<void> terminate() = 0;
};

struct Lock {
    std::filesystem::path filepath;
    bool is_blocking = false;
};

// Held while the lock is held; releases it when destroyed.
class DirectoryLock {
   public:
    DirectoryLock() = default;
    explicit DirectoryLock(std::function<void()> release) : release_(std::move(release)) {}
    DirectoryLock(DirectoryLock&& o) noexcept : release_(std::move(o.release_)) { o.release_ = nullptr; }
    DirectoryLock& operator=(DirectoryLock&& o) noexcept {
        std::swap(release_, o.release_);
        return *this;
    }
    ~DirectoryLock() {
        if (release_) release_();
    }

   private:
    std::function<void()> release_;
};

using WatchCallback = std::function<void()>;
// Keeps a watch alive; empty when nothing is watched.
using WatchHandle = std::shared_ptr<void>;

class Directory {
   public:
    virtual ~Directory() = default;
    virtual std::string debug() const = 0;
    // Copies share whatever state the directory has.
    virtual std::shared_ptr<Directory> clone() const = 0;

    virtual DirResult<FileHandlePtr> get_file_handle(const std::filesystem::path& path) const = 0;
    virtual DirResult<FileHandlePtr> open_read(const std::filesystem::path& path) const {
        return get_file_handle(path);
    }
    virtual DirResult<bool> exists(const std::filesystem::path& path) const = 0;
    virtual DirResult<Bytes> atomic_read(const std::filesystem::path& path) const = 0;
    virtual DirResult<void> delete_file(const std::filesystem::path& path) const = 0;
    virtual DirResult<std::unique_ptr<WriteHandle>> open_write(const std::filesystem::path& path) const = 0;
    virtual IoResult<void> atomic_write(const std::filesystem::path& path, const Bytes& data) const = 0;
    virtual IoResult<void> sync_directory() const = 0;
    virtual DirResult<DirectoryLock> acquire_lock(const Lock& lock) const = 0;
    virtual IoResult<WatchHandle> watch(WatchCallback callback) const = 0;
};

using DirectoryPtr = std::shared_ptr<Directory>;

// The answers every read-only directory gives to requests that would change it.
class ReadOnlyDirectory : public Directory {
   public:
    explicit ReadOnlyDirectory(std::string refusal) : refusal_(std::move(refusal)) {}
    DirResult<void> delete_file(const std::filesystem::path& path) const override {
        return std::unexpected(DirectoryError::does_not_exist(path));
    }
    DirResult<std::unique_ptr<WriteHandle>> open_write(const std::filesystem::path& path) const override {
        return std::unexpected(DirectoryError::already_exists(path));
    }
    IoResult<void> atomic_write(const std::filesystem::path&, const Bytes&) const override {
        return io_fail(IoErrorKind::PermissionDenied, refusal_);
    }
    IoResult<void> sync_directory() const override { return {}; }
    DirResult<DirectoryLock> acquire_lock(const Lock&) const override { return DirectoryLock{}; }
    IoResult<WatchHandle> watch(WatchCallback callback) const override {
        callback = nullptr;  // released at once, never called
        return WatchHandle{};
    }

   private:
    std::string refusal_;
};

}  // namespace tantivy_client::fts
