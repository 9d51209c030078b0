/*
 * Presents the members of one bundle as files. BundleDirectory finds a path in the name table and
 * either reads the whole member at once or gives a BundleFileHandle, which shifts each requested
 * range by the member's offset and reads it from the shared source. Nothing is kept between reads,
 * and a failed lookup is reported before the source is touched.
 */
#include "tantivy-client/src/bundle_directory.hpp"

#include <algorithm>
#include <cstdint>

#include "common/utf8.hpp"

namespace tantivy_client {

namespace {

// Offsets come from the footer; a sum past 2^64 must fail rather than wrap.
IoResult<void> check_span(std::uint64_t offset, std::uint64_t a, std::uint64_t b) {
    // Compared by subtraction because the sum itself would wrap: offset 2^64-10 with end 20 fails
    // here. Taking the larger bound covers a reversed range too.
    if (offset > UINT64_MAX - std::max(a, b))
        return io_fail(IoErrorKind::InvalidData, "file range " + std::to_string(a) + ".." + std::to_string(b) +
                                                     " at offset " + std::to_string(offset) + " is not addressable");
    return {};
}

}  // namespace

std::string BundleFileHandle::debug() const {
    return "BundleFileHandle(offset=" + std::to_string(offset_) + ", length=" + std::to_string(length_) + ")";
}

IoResult<fts::OwnedBytes> BundleFileHandle::read_bytes(std::uint64_t a, std::uint64_t b) const {
    if (auto c = check_span(offset_, a, b); !c) return std::unexpected(c.error());
    // Positions are relative to the member: with offset 100, a read of 5..20 asks the source for
    // 105..120.
    auto r = source_->read_range(offset_ + a, offset_ + b);
    if (!r) return std::unexpected(r.error());
    return fts::OwnedBytes(std::move(*r));
}

std::string BundleDirectory::debug() const {
    return "BundleDirectory(" + std::to_string(files_->size()) + " files)";
}

std::optional<cache::FileRange> BundleDirectory::lookup(const std::filesystem::path& path) const {
    const std::string& text = path.native();
    // A path that is not UTF-8 counts as absent, not as an error; the footer parser only lets
    // valid UTF-8 names into its table.
    if (!qm::utf8::is_valid(text)) return std::nullopt;
    auto it = files_->find(text);
    if (it == files_->end()) return std::nullopt;
    return it->second;
}

fts::DirResult<fts::FileHandlePtr> BundleDirectory::get_file_handle(const std::filesystem::path& path) const {
    auto r = lookup(path);
    if (!r) return std::unexpected(fts::DirectoryError::does_not_exist(path));
    // The handle shares ownership of the source, so it stays usable after the directory is gone.
    return std::make_shared<BundleFileHandle>(source_, r->offset, r->length);
}

fts::DirResult<bool> BundleDirectory::exists(const std::filesystem::path& path) const {
    return lookup(path).has_value();
}

fts::DirResult<Bytes> BundleDirectory::atomic_read(const std::filesystem::path& path) const {
    auto r = lookup(path);
    if (!r) return std::unexpected(fts::DirectoryError::does_not_exist(path));
    // The end is offset + length, so this check has to come before the sum below.
    if (auto c = check_span(r->offset, 0, r->length); !c)
        return std::unexpected(fts::DirectoryError::io_error(c.error(), path));
    auto bytes = source_->read_range(r->offset, r->offset + r->length);
    if (!bytes) return std::unexpected(fts::DirectoryError::io_error(bytes.error(), path));
    return std::move(*bytes);
}

}  // namespace tantivy_client
