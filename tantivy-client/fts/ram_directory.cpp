/*
 * Keeps named files as byte buffers in one map guarded by a mutex, and serves reads and writes
 * from it. Opening a write enters an empty file under the name; the handle then gathers bytes on
 * its own, and a flush puts the whole buffer into the map as a new object. Readers look a name up
 * under the same lock and get the contents stored at that moment. Names are the path's text as
 * given, without normalising.
 */
#include "tantivy-client/fts/ram_directory.hpp"

namespace tantivy_client::fts {

namespace {

class RamFileHandle final : public FileHandle {
   public:
    RamFileHandle(std::string name, std::shared_ptr<const Bytes> bytes)
        : name_(std::move(name)), bytes_(OwnedBytes(*bytes)) {}
    std::string debug() const override { return "RamFile(\"" + name_ + "\")"; }
    std::uint64_t len() const override { return bytes_.size(); }
    IoResult<OwnedBytes> read_bytes(std::uint64_t a, std::uint64_t b) const override {
        // The range is half open: of 10 bytes, 4 to 10 reads the last six and 4 to 11 fails.
        if (a > b || b > bytes_.size()) return io_fail(IoErrorKind::UnexpectedEof, "read past the end of " + name_);
        return bytes_.slice(a, b);
    }

   private:
    std::string name_;
    OwnedBytes bytes_;
};

}  // namespace

// Stays outside the unnamed namespace because the header befriends this name in
// tantivy_client::fts; a class inside it would be a different one and could not use the private
// State.
class RamWriteHandle final : public WriteHandle {
   public:
    RamWriteHandle(std::shared_ptr<RamDirectory::State> state, std::string name)
        : state_(std::move(state)), name_(std::move(name)) {}
    IoResult<void> write(const std::uint8_t* data, std::size_t n) override {
        buf_.insert(buf_.end(), data, data + n);
        return {};
    }
    IoResult<void> flush() override {
        std::lock_guard lock(state_->mutex);
        // The buffer is copied and kept, so a flush publishes everything written since opening: 3
        // bytes, flush, 2 bytes, flush leaves a file of 5.
        state_->files[name_] = std::make_shared<const Bytes>(buf_);
        return {};
    }
    IoResult<void> terminate() override { return flush(); }

   private:
    std::shared_ptr<RamDirectory::State> state_;
    std::string name_;
    Bytes buf_;
};

DirResult<FileHandlePtr> RamDirectory::get_file_handle(const std::filesystem::path& path) const {
    std::lock_guard lock(state_->mutex);
    auto it = state_->files.find(path.string());
    if (it == state_->files.end()) return std::unexpected(DirectoryError::does_not_exist(path));
    return std::make_shared<RamFileHandle>(path.string(), it->second);
}

DirResult<bool> RamDirectory::exists(const std::filesystem::path& path) const {
    std::lock_guard lock(state_->mutex);
    return state_->files.contains(path.string());
}

DirResult<Bytes> RamDirectory::atomic_read(const std::filesystem::path& path) const {
    std::lock_guard lock(state_->mutex);
    auto it = state_->files.find(path.string());
    if (it == state_->files.end()) return std::unexpected(DirectoryError::does_not_exist(path));
    return *it->second;
}

DirResult<void> RamDirectory::delete_file(const std::filesystem::path& path) const {
    std::lock_guard lock(state_->mutex);
    if (state_->files.erase(path.string()) == 0) return std::unexpected(DirectoryError::does_not_exist(path));
    return {};
}

DirResult<std::unique_ptr<WriteHandle>> RamDirectory::open_write(const std::filesystem::path& path) const {
    std::lock_guard lock(state_->mutex);
    // The empty entry goes in at once, so the name exists before the first flush and a second
    // open_write fails until the file is deleted.
    auto [it, fresh] = state_->files.try_emplace(path.string(), std::make_shared<const Bytes>());
    if (!fresh) return std::unexpected(DirectoryError::already_exists(path));
    return std::make_unique<RamWriteHandle>(state_, path.string());
}

IoResult<void> RamDirectory::atomic_write(const std::filesystem::path& path, const Bytes& data) const {
    std::lock_guard lock(state_->mutex);
    state_->files[path.string()] = std::make_shared<const Bytes>(data);
    return {};
}

std::vector<std::string> RamDirectory::list() const {
    std::lock_guard lock(state_->mutex);
    std::vector<std::string> out;
    for (const auto& [k, v] : state_->files) out.push_back(k);
    return out;
}

}  // namespace tantivy_client::fts
