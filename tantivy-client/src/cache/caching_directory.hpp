#pragma once
// The directory of a remote bundle with the disk cache on: each member is downloaded whole
// once into the bundle's cache folder and then read from the local copy.
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "tantivy-client/src/bundle_directory.hpp"
#include "tantivy-client/src/cache/disk_cache.hpp"
#include "tantivy-client/src/cache/footer.hpp"
#include "tantivy-client/src/sharded_map.hpp"

namespace tantivy_client::cache {

class LocalCacheFileHandle final : public fts::FileHandle {
   public:
    LocalCacheFileHandle(int fd, std::uint64_t length) : fd_(fd), length_(length) {}
    ~LocalCacheFileHandle() override;
    std::string debug() const override { return "LocalCacheFileHandle(length=" + std::to_string(length_) + ")"; }
    std::uint64_t len() const override { return length_; }
    IoResult<fts::OwnedBytes> read_bytes(std::uint64_t a, std::uint64_t b) const override;

   private:
    int fd_;
    std::uint64_t length_;
};

class CachingBundleDirectory final : public fts::ReadOnlyDirectory {
   public:
    // Prepares the bundle's cache folder (see prepare_bundle_folder) and makes the directory.
    static IoResult<std::shared_ptr<CachingBundleDirectory>> create(const FooterResult& footer,
                                                                    std::string_view location,
                                                                    const BundleIdentity& identity);
    // The same from the bundle itself, over a folder prepare_bundle_folder gave: the footer block
    // is kept in the folder too, so that opening the same object again reads nothing remote but
    // what its members need.
    static IoResult<std::shared_ptr<CachingBundleDirectory>> open(ByteSourcePtr source,
                                                                  const std::filesystem::path& folder);
    CachingBundleDirectory(std::filesystem::path cache_dir, std::shared_ptr<BundleDirectory> inner);

    std::string debug() const override;
    fts::DirectoryPtr clone() const override { return std::make_shared<CachingBundleDirectory>(*this); }
    fts::DirResult<fts::FileHandlePtr> get_file_handle(const std::filesystem::path& path) const override;
    fts::DirResult<bool> exists(const std::filesystem::path& path) const override { return inner_->exists(path); }
    fts::DirResult<Bytes> atomic_read(const std::filesystem::path& path) const override;

    const std::filesystem::path& cache_dir() const { return cache_dir_; }

   private:
    struct Shared {
        ShardedMap<std::string, fts::FileHandlePtr> handles;
        ShardedMap<std::string, std::shared_ptr<std::mutex>> downloads;  // one download per member at a time
    };
    // The member's cached copy when it is complete (its size is the footer's length).
    IoResult<std::optional<fts::FileHandlePtr>> cached(const std::string& name, std::uint64_t length) const;
    // Reads the member through `inner_`, checks its length and stores it; gives the bytes.
    fts::DirResult<Bytes> download(const std::filesystem::path& path, const std::string& name, std::uint64_t length,
                                   IoResult<void>* stored) const;

    std::filesystem::path cache_dir_;
    std::shared_ptr<BundleDirectory> inner_;
    std::shared_ptr<Shared> shared_;
};

}  // namespace tantivy_client::cache
