#pragma once
// The read-only directory over one bundle: each member is a byte range of the bundle's
// source, found by its exact name in the footer's table.
#include <memory>
#include <optional>

#include "tantivy-client/fts/directory.hpp"
#include "tantivy-client/src/cache/footer.hpp"

namespace tantivy_client {

class BundleFileHandle final : public fts::FileHandle {
   public:
    BundleFileHandle(ByteSourcePtr source, std::uint64_t offset, std::uint64_t length)
        : source_(std::move(source)), offset_(offset), length_(length) {}
    std::string debug() const override;
    std::uint64_t len() const override { return length_; }
    IoResult<fts::OwnedBytes> read_bytes(std::uint64_t a, std::uint64_t b) const override;

   private:
    ByteSourcePtr source_;
    std::uint64_t offset_, length_;
};

class BundleDirectory final : public fts::ReadOnlyDirectory {
   public:
    BundleDirectory(ByteSourcePtr source, std::shared_ptr<const cache::BundleFileTable> files)
        : ReadOnlyDirectory("BundleDirectory is read-only"), source_(std::move(source)), files_(std::move(files)) {}

    std::string debug() const override;
    fts::DirectoryPtr clone() const override { return std::make_shared<BundleDirectory>(*this); }
    fts::DirResult<fts::FileHandlePtr> get_file_handle(const std::filesystem::path& path) const override;
    fts::DirResult<bool> exists(const std::filesystem::path& path) const override;
    fts::DirResult<Bytes> atomic_read(const std::filesystem::path& path) const override;

    // The member's range; empty when the bundle has no such member.
    std::optional<cache::FileRange> lookup(const std::filesystem::path& path) const;
    const ByteSourcePtr& source() const { return source_; }
    const std::shared_ptr<const cache::BundleFileTable>& files() const { return files_; }

   private:
    ByteSourcePtr source_;
    std::shared_ptr<const cache::BundleFileTable> files_;
};

}  // namespace tantivy_client
