/*
 * Serves bundle members from a folder of local copies and fetches a member through the inner
 * BundleDirectory when no complete copy is there. A copy counts as complete when it is a regular
 * file of exactly the length in the footer. get_file_handle downloads under a lock per member and
 * remembers the open handle for later calls, while atomic_read takes no lock and can return the
 * bytes even if storing them failed. Clones share the handles and the locks. The folder has to be
 * prepared before open or the constructor is given it.
 */
#include "tantivy-client/src/cache/caching_directory.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/utf8.hpp"

namespace tantivy_client::cache {

namespace fs = std::filesystem;

// The handle owns the descriptor from construction on, so code that passes one in must not close
// it as well.
LocalCacheFileHandle::~LocalCacheFileHandle() {
    ::close(fd_);
}

IoResult<fts::OwnedBytes> LocalCacheFileHandle::read_bytes(std::uint64_t a, std::uint64_t b) const {
    if (b <= a) return fts::OwnedBytes{};
    Bytes out(static_cast<std::size_t>(b - a));
    std::size_t done = 0;
    while (done < out.size()) {
        // pread takes an explicit position and leaves the descriptor's own offset alone, so
        // threads can share one handle. It may return fewer bytes than asked, hence the loop.
        ssize_t n = ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(a + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return io_fail_errno(errno);
        // Zero means the file ended before `b`, for example because it was cut short after it was
        // opened.
        if (n == 0) return io_fail(IoErrorKind::UnexpectedEof, "failed to fill whole buffer");
        done += static_cast<std::size_t>(n);
    }
    return fts::OwnedBytes(std::move(out));
}

IoResult<std::shared_ptr<CachingBundleDirectory>> CachingBundleDirectory::create(const FooterResult& footer,
                                                                                 std::string_view location,
                                                                                 const BundleIdentity& identity) {
    auto folder = prepare_bundle_folder(location, identity);
    if (!folder) return std::unexpected(folder.error());
    return std::make_shared<CachingBundleDirectory>(*folder,
                                                    std::make_shared<BundleDirectory>(footer.source, footer.files));
}

namespace {
constexpr const char* kFooterFile = ".footer";
}

IoResult<std::shared_ptr<CachingBundleDirectory>> CachingBundleDirectory::open(ByteSourcePtr source,
                                                                               const fs::path& prepared) {
    // The folder is used as given; it is neither created nor checked against the object here.
    const fs::path* folder = &prepared;
    std::optional<FooterResult> footer;
    if (auto fd = open_regular_nofollow(*folder / kFooterFile)) {
        // `file` takes over the descriptor and closes it at the end of this block, whichever of
        // the checks below fails.
        LocalCacheFileHandle file(*fd, bundle::BUNDLE_FOOTER_SIZE);
        struct stat st {};
        // Any failure here, be it a wrong size, a read error or a parse error, leaves `footer`
        // empty and leads to the read from the bundle below.
        if (::fstat(*fd, &st) == 0 && static_cast<std::uint64_t>(st.st_size) == bundle::BUNDLE_FOOTER_SIZE)
            if (auto bytes = file.read_bytes(0, bundle::BUNDLE_FOOTER_SIZE))
                if (auto parsed = parse_footer_block(source, bytes->to_vector())) footer = std::move(*parsed);
    }
    if (!footer) {  // absent or damaged: read from the bundle and kept for the next open
        const std::uint64_t n = source->len();
        if (n < bundle::BUNDLE_FOOTER_SIZE) {
            auto r = read_bundle_footer(source);  // its size error
            if (!r) return std::unexpected(r.error());
        }
        // The size check above keeps this subtraction from wrapping. A source of 65,636 bytes is
        // read at 100..65,636.
        auto block = source->read_range(n - bundle::BUNDLE_FOOTER_SIZE, n);
        if (!block) return std::unexpected(block.error());
        // Parsed before it is stored, so a block that does not parse is never kept in the folder.
        auto parsed = parse_footer_block(source, *block);
        if (!parsed) return std::unexpected(parsed.error());
        footer = std::move(*parsed);
        // Gives ".tmp.footer." and the process id. Members whose names start with a dot are never
        // cached, so neither this name nor ".footer" can clash with one.
        const std::string temp = std::string(".tmp") + kFooterFile + "." + std::to_string(::getpid());
        (void)store_file(*folder, temp, kFooterFile, block->data(), block->size());  // a failure only costs a read
    }
    return std::make_shared<CachingBundleDirectory>(*folder,
                                                    std::make_shared<BundleDirectory>(footer->source, footer->files));
}

// `shared_` is a pointer because clone() copies the directory: all clones then use the same open
// handles and the same download locks.
CachingBundleDirectory::CachingBundleDirectory(fs::path cache_dir, std::shared_ptr<BundleDirectory> inner)
    : ReadOnlyDirectory("CachingBundleDirectory is read-only"),
      cache_dir_(std::move(cache_dir)),
      inner_(std::move(inner)),
      shared_(std::make_shared<Shared>()) {}

std::string CachingBundleDirectory::debug() const {
    return "CachingBundleDirectory(cache_dir=\"" + cache_dir_.string() + "\", inner=" + inner_->debug() + ")";
}

namespace {

std::string last_component(const fs::path& path) {
    fs::path name = path.filename();
    // A path that ends in a slash has an empty filename, so the whole text is used. Names accepted
    // by parse_footer_block hold no slash, so for them the result equals the path.
    return name.empty() ? path.native() : name.native();
}

}  // namespace

// Has three outcomes: a handle for a complete copy, an empty optional when the member has to be
// fetched, and an error when the file could not be opened for another reason.
IoResult<std::optional<fts::FileHandlePtr>> CachingBundleDirectory::cached(const std::string& name,
                                                                           std::uint64_t length) const {
    auto fd = open_regular_nofollow(cache_dir_ / name);
    if (!fd) {
        // open_regular_nofollow reports links and files that are not regular as NotFound too, so
        // they count as missing and the rename in store_file replaces them.
        if (fd.error().kind == IoErrorKind::NotFound) return std::nullopt;
        return std::unexpected(fd.error());
    }
    struct stat st {};
    // Only the size is compared: with a footer length of 1,000, a file of 600 bytes is a miss.
    if (::fstat(*fd, &st) != 0 || static_cast<std::uint64_t>(st.st_size) != length) {
        ::close(*fd);
        return std::nullopt;  // incomplete or foreign: fetched again and replaced
    }
    // Ownership of the descriptor passes to the handle here; the branch above had to close it
    // itself.
    return std::make_shared<LocalCacheFileHandle>(*fd, length);
}

// The outcome of storing goes to `stored`, apart from the returned bytes, so that each caller
// decides whether it matters. `*stored` is written only once the bytes have arrived with the right
// length.
fts::DirResult<Bytes> CachingBundleDirectory::download(const fs::path& path, const std::string& name,
                                                       std::uint64_t length, IoResult<void>* stored) const {
    auto bytes = inner_->atomic_read(path);
    if (!bytes) return std::unexpected(bytes.error());
    // Checked before storing, because cached() would refuse a copy of another size on every later
    // call.
    if (bytes->size() != length)
        return std::unexpected(fts::DirectoryError::io_error(
            IoError{IoErrorKind::UnexpectedEof, "short download: wanted " + std::to_string(length) + " bytes, got " +
                                                    std::to_string(bytes->size())},
            path));
    const std::string temp = ".tmp." + qm::utf8::lossy(name) + "." + std::to_string(::getpid());
    *stored = store_file(cache_dir_, temp, name, bytes->data(), bytes->size());
    return bytes;
}

fts::DirResult<fts::FileHandlePtr> CachingBundleDirectory::get_file_handle(const fs::path& path) const {
    const std::string key = path.native();
    // The quick path: a member opened before is answered without its lock and without touching the
    // disk.
    if (auto h = shared_->handles.get(key)) return *h;
    auto range = inner_->lookup(path);
    if (!range) return std::unexpected(fts::DirectoryError::does_not_exist(path));
    const std::string name = last_component(path);
    // Dot-names are the folder's own bookkeeping; such members are read from the bundle.
    if (name.starts_with(".")) return inner_->get_file_handle(path);

    // One mutex per member name, so different members can download at the same time while callers
    // of the same member wait.
    auto lock = shared_->downloads.get_or_insert(name, [] { return std::make_shared<std::mutex>(); });
    std::lock_guard guard(*lock);
    // Looked up again under the lock: a thread that waited finds the handle the first one made and
    // does not download again.
    if (auto h = shared_->handles.get(key)) return *h;
    auto hit = cached(name, range->length);
    if (!hit) return std::unexpected(fts::DirectoryError::io_error(hit.error(), path));
    if (!*hit) {
        IoResult<void> stored;
        auto bytes = download(path, name, range->length, &stored);
        if (!bytes) return std::unexpected(bytes.error());
        // Unlike in atomic_read, a failed store is an error here, because the handle reads from
        // the stored file.
        if (!stored) return std::unexpected(fts::DirectoryError::io_error(stored.error(), path));
        // Opened anew by name, so the handle refers to the renamed final file and its size is
        // checked once more.
        hit = cached(name, range->length);
        if (!hit) return std::unexpected(fts::DirectoryError::io_error(hit.error(), path));
        if (!*hit)
            return std::unexpected(fts::DirectoryError::io_error(
                IoError{IoErrorKind::Other, "cache file changed while it was stored"}, path));
    }
    // Reached only on success, so a failed attempt leaves nothing behind in the map and the next
    // call tries again.
    shared_->handles.insert_or_replace(key, **hit);
    return **hit;
}

fts::DirResult<Bytes> CachingBundleDirectory::atomic_read(const fs::path& path) const {
    auto range = inner_->lookup(path);
    if (!range) return std::unexpected(fts::DirectoryError::does_not_exist(path));
    const std::string name = last_component(path);
    if (name.starts_with(".")) return inner_->atomic_read(path);
    // No lock is taken: two callers may both download, but store_file gives each its own temporary
    // file and the rename puts a whole copy in place.
    auto hit = cached(name, range->length);
    if (!hit) return std::unexpected(fts::DirectoryError::io_error(hit.error(), path));
    if (*hit) {
        auto bytes = (**hit)->read_bytes(0, range->length);
        if (!bytes) return std::unexpected(fts::DirectoryError::io_error(bytes.error(), path));
        return bytes->to_vector();
    }
    IoResult<void> stored;
    return download(path, name, range->length, &stored);  // a failure to store is not the caller's
}

}  // namespace tantivy_client::cache
