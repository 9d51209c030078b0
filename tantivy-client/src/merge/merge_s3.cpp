#include "tantivy-client/src/merge/merge_s3.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include "common/s3/hash.hpp"
#include "common/unique_fd.hpp"
#include "common/utf8.hpp"
#include "tantivy-client/src/bundle.hpp"
#include "tantivy-client/src/cache/footer.hpp"
#include "tantivy-client/src/merge/merge_indices.hpp"
#include "tantivy-client/src/multi_index/index_cache.hpp"

namespace tantivy_client::merge {

namespace {

using R = std::unexpected<std::string>;

// A new folder under the temporary folder, removed with its contents when this goes.
struct StagingFolder {
    std::filesystem::path path;
    ~StagingFolder() {
        if (path.empty()) return;
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

std::expected<std::unique_ptr<StagingFolder>, std::string> make_staging(const FileAccessPtr& access) {
    std::error_code ec;
    auto base = std::filesystem::temp_directory_path(ec);
    if (ec) return R(ec.message());
    std::string templ = (base / "qm-tantivy-merge-XXXXXX").string();
    if (auto ok = access->check(templ); !ok) return R(ok.error().message);
    if (!::mkdtemp(templ.data())) return R(std::string(std::strerror(errno)));
    auto f = std::make_unique<StagingFolder>();
    f->path = templ;
    return f;
}

// Whole writes and reads at an offset; false with errno set on failure.
bool write_at(int fd, std::uint64_t offset, const std::uint8_t* data, std::size_t n) {
    while (n) {
        auto k = ::pwrite(fd, data, n, static_cast<off_t>(offset));
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return false;
        data += k;
        n -= static_cast<std::size_t>(k);
        offset += static_cast<std::uint64_t>(k);
    }
    return true;
}
bool read_at(int fd, std::uint64_t offset, std::uint8_t* data, std::size_t n) {
    while (n) {
        auto k = ::pread(fd, data, n, static_cast<off_t>(offset));
        if (k < 0 && errno == EINTR) continue;
        if (k < 0) return false;
        if (k == 0) {
            errno = EIO;  // the file is shorter than it was
            return false;
        }
        data += k;
        n -= static_cast<std::size_t>(k);
        offset += static_cast<std::uint64_t>(k);
    }
    return true;
}

// `length` bytes of `from` at `offset` into the new file `to`, in the kernel where it can.
bool copy_range(int from, std::uint64_t offset, std::uint64_t length, const std::filesystem::path& to) {
    qm::UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!out) return false;
    auto in_off = static_cast<off_t>(offset);
    std::uint64_t left = length;
    while (left) {
        auto k = ::copy_file_range(from, &in_off, out.get(), nullptr, left, 0);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) break;  // not offered between these files: copied below
        left -= static_cast<std::uint64_t>(k);
    }
    std::vector<std::uint8_t> buf(std::min<std::uint64_t>(left, std::uint64_t{1} << 20));
    while (left) {
        auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
        if (!read_at(from, static_cast<std::uint64_t>(in_off), buf.data(), n) ||
            !write_at(out.get(), length - left, buf.data(), n))
            return false;
        in_off += static_cast<off_t>(n);
        left -= n;
    }
    return true;
}

// The members of the bundle held in `fd` (`size` bytes) written into `folder`.
std::expected<void, std::string> split_bundle(const std::string& source, int fd, std::uint64_t size,
                                              const std::filesystem::path& folder) {
    if (size < bundle::BUNDLE_FOOTER_SIZE)
        return R("bundle open error for '" + source + "': bundle too small (" + std::to_string(size) +
                 " bytes), need at least " + std::to_string(bundle::BUNDLE_FOOTER_SIZE) + " for footer");
    Bytes block(bundle::BUNDLE_FOOTER_SIZE);
    if (!read_at(fd, size - block.size(), block.data(), block.size()))
        return R("failed to extract bundle '" + source + "': " + std::strerror(errno));
    auto footer = cache::parse_footer_block(nullptr, block);
    if (!footer) return R("bundle open error for '" + source + "': " + footer.error().message);
    for (const auto& [name, range] : *footer->files) {
        // Members are plain names: nothing may land outside the staging folder.
        if (!cache::is_valid_member_name(name))
            return R("failed to extract bundle '" + source + "': invalid member name '" + name + "'");
        if (range.offset > size || range.length > size - range.offset)
            return R("failed to extract bundle '" + source + "': member '" + name + "' lies outside the bundle");
        if (!copy_range(fd, range.offset, range.length, folder / name))
            return R("failed to extract bundle '" + source + "': cannot write " + (folder / name).string() + ": " +
                     std::strerror(errno));
    }
    return {};
}

// A file in `dir` without a name: it goes when closed.
std::expected<qm::UniqueFd, std::string> anonymous_file(const std::filesystem::path& dir) {
    std::string templ = (dir / ".download-XXXXXX").string();
    qm::UniqueFd fd(::mkostemp(templ.data(), O_CLOEXEC));
    if (!fd) return R(std::string(std::strerror(errno)));
    ::unlink(templ.c_str());
    return fd;
}

// The index folder's files as one bundle, read from the files as it is sent.
class FolderBundle {
   public:
    // The regular files directly in `folder` whose names do not begin with ".", by name.
    static std::expected<FolderBundle, std::string> open(const std::filesystem::path& folder) {
        FolderBundle b;
        std::vector<std::string> names;
        std::error_code ec;
        for (std::filesystem::directory_iterator it(folder, ec), end; it != end; it.increment(ec)) {
            if (ec) break;
            if (!it->is_regular_file(ec) || ec) continue;
            auto name = it->path().filename().string();
            if (name.empty() || name[0] == '.') continue;
            names.push_back(std::move(name));
        }
        if (ec) return R(ec.message());
        std::sort(names.begin(), names.end());
        bundle::BundleFooter footer;
        for (auto& name : names) {
            // Sizes from the open files: what is sent is what was measured.
            qm::UniqueFd fd(::open((folder / name).c_str(), O_RDONLY | O_CLOEXEC));
            struct stat st {};
            if (!fd || ::fstat(fd.get(), &st) != 0) return R("read " + name + " failed: " + std::strerror(errno));
            auto length = static_cast<std::uint64_t>(st.st_size);
            footer.files.push_back({qm::utf8::lossy(name), b.size_, length});
            b.members_.push_back({std::move(fd), b.size_, length});
            b.size_ += length;
        }
        auto json = bundle::footer_to_json(footer);
        if (!json) return R(json.error().message);
        if (json->size() > bundle::BUNDLE_FOOTER_SIZE)
            return R("footer JSON (" + std::to_string(json->size()) + " bytes) exceeds max footer size (" +
                     std::to_string(bundle::BUNDLE_FOOTER_SIZE) + " bytes)");
        b.footer_.assign(bundle::BUNDLE_FOOTER_SIZE, 0);
        std::memcpy(b.footer_.data(), json->data(), json->size());
        b.size_ += bundle::BUNDLE_FOOTER_SIZE;
        return b;
    }

    std::uint64_t size() const { return size_; }

    // The bundle's bytes at `offset`.
    bool read(std::uint64_t offset, std::uint8_t* data, std::size_t n) const {
        while (n) {
            auto it = std::upper_bound(members_.begin(), members_.end(), offset,
                                       [](std::uint64_t o, const Member& m) { return o < m.offset; });
            std::size_t k;
            if (it != members_.begin() && offset < std::prev(it)->offset + std::prev(it)->length) {
                const auto& m = *std::prev(it);
                k = static_cast<std::size_t>(std::min<std::uint64_t>(n, m.offset + m.length - offset));
                if (!read_at(m.fd.get(), offset - m.offset, data, k)) return false;
            } else {
                auto at = offset - (size_ - footer_.size());
                if (offset < size_ - footer_.size() || at >= footer_.size()) return false;
                k = static_cast<std::size_t>(std::min<std::uint64_t>(n, footer_.size() - at));
                std::memcpy(data, footer_.data() + at, k);
            }
            data += k;
            n -= k;
            offset += k;
        }
        return true;
    }

    // The SHA-256 the upload is signed with, in hex.
    std::expected<std::string, std::string> sha256_hex() const {
        qm::s3::Sha256 sha;
        std::vector<std::uint8_t> buf(std::size_t{4} << 20);
        for (std::uint64_t at = 0; at < size_;) {
            auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), size_ - at));
            if (!read(at, buf.data(), n)) return R(std::string("read failed: ") + std::strerror(errno));
            sha.update(std::string_view(reinterpret_cast<const char*>(buf.data()), n));
            at += n;
        }
        return qm::s3::hex(sha.finish());
    }

   private:
    struct Member {
        qm::UniqueFd fd;
        std::uint64_t offset = 0;
        std::uint64_t length = 0;
    };
    std::vector<Member> members_;
    Bytes footer_;
    std::uint64_t size_ = 0;
};

std::string put_failure(const qm::s3::RequestError& e) {
    std::string text = "S3 PUT failed: " + e.short_description();
    for (const auto& cause : e.causes) text += "\n  caused by: " + cause;
    return text;
}

// The index folder as one bundle at `url`, streamed from its files.
std::expected<void, std::string> put_folder(const std::filesystem::path& folder, const std::string& url,
                                            const s3_source::S3Config* config,
                                            const std::optional<std::string>& if_match, bool* precondition_failed) {
    auto target = s3_source::parse_s3_url(url);
    if (!target) return R("invalid S3 URL: " + url);
    auto packed = FolderBundle::open(folder);
    if (!packed) return R("failed to pack the index: " + packed.error());
    auto digest = packed->sha256_hex();
    if (!digest) return R("failed to pack the index: " + digest.error());
    auto client = s3_source::build_s3_client(config);
    if (!client) return R("S3 PUT failed: " + client.error().message);
    int read_errno = 0;
    auto source = [&](std::uint64_t offset, std::uint8_t* data, std::size_t n) {
        if (packed->read(offset, data, n)) return true;
        read_errno = errno ? errno : EIO;
        return false;
    };
    auto put =
        client->client->put_object_from(target->first, target->second, packed->size(), *digest, source, if_match);
    if (!put) {
        if (read_errno) return R(std::string("failed to pack the index: ") + std::strerror(read_errno));
        if (precondition_failed) *precondition_failed = put.error().http_status == 412;
        return R(put_failure(put.error()));
    }
    return {};
}

std::expected<void, std::string> extract(const std::string& source, const s3_source::S3Config* config,
                                         const std::filesystem::path& folder) {
    auto got = download_bundle(source, config, folder);
    if (!got) return R("S3 source error for '" + source + "': " + got.error().text);
    return {};
}

}  // namespace

std::expected<Downloaded, DownloadError> download_bundle(const std::string& url, const s3_source::S3Config* config,
                                                         const std::filesystem::path& folder) {
    auto target = s3_source::parse_s3_url(url);
    if (!target) return std::unexpected(DownloadError{false, "invalid S3 URL: " + url});
    auto client = s3_source::build_s3_client(config);
    if (!client) return std::unexpected(DownloadError{false, client.error().message});
    auto scratch = anonymous_file(folder);
    if (!scratch) return std::unexpected(DownloadError{false, "cannot stage the bundle: " + scratch.error()});
    int write_errno = 0;
    auto sink = [&](std::uint64_t offset, const std::uint8_t* data, std::size_t n) {
        if (write_at(scratch->get(), offset, data, n)) return true;
        write_errno = errno;
        return false;
    };
    auto got = client->client->get_object_to(target->first, target->second, sink);
    if (!got) {
        const auto& e = got.error();
        if (write_errno)
            return std::unexpected(
                DownloadError{false, std::string("cannot stage the bundle: ") + std::strerror(write_errno)});
        return std::unexpected(DownloadError{e.http_status == 404, "S3 GET failed for bucket=" + target->first +
                                                                       " key=" + target->second + ": " +
                                                                       e.short_description() + e.causes_text()});
    }
    // A retried answer starts again at 0: the last one's length is the bundle's.
    const std::uint64_t size = got->content_length.value_or(0);
    if (::ftruncate(scratch->get(), static_cast<off_t>(size)) != 0)
        return std::unexpected(DownloadError{false, std::string("cannot stage the bundle: ") + std::strerror(errno)});
    if (auto split = split_bundle(url, scratch->get(), size, folder); !split)
        return std::unexpected(DownloadError{false, split.error()});
    return Downloaded{got->etag};
}

std::expected<void, std::string> upload_index_folder(const std::filesystem::path& folder, const std::string& url,
                                                     const s3_source::S3Config* config,
                                                     const std::optional<std::string>& if_match,
                                                     bool* precondition_failed) {
    if (auto up = put_folder(folder, url, config, if_match, precondition_failed); !up) return up;
    multi_index::IndexCache::global().drop_location(url);
    return {};
}

std::expected<std::string, std::string> merge_indices_s3(const std::vector<std::string>& sources,
                                                         const std::string& output_url,
                                                         const s3_source::S3Config* config) {
    auto access = current_file_access();
    std::vector<std::unique_ptr<StagingFolder>> staged;
    std::vector<std::string> local;
    for (const auto& source : sources) {
        if (source.rfind("s3://", 0) != 0) {
            local.push_back(source);
            continue;
        }
        auto target = s3_source::parse_s3_url(source);
        if (!target) return R("invalid S3 URL: " + source);
        auto folder = make_staging(access);
        if (!folder) return R("failed to create temp dir: " + folder.error());
        if (auto e = extract(source, config, (*folder)->path); !e) return R(e.error());
        local.push_back(qm::utf8::lossy((*folder)->path.string()));
        staged.push_back(std::move(*folder));
    }
    auto out_folder = make_staging(access);
    if (!out_folder) return R("failed to create output temp dir: " + out_folder.error());
    auto merged = (*out_folder)->path / "merged";
    if (!qm::utf8::is_valid(merged.string())) return R("temp output path is not valid UTF-8");
    auto outcome = merge_indices(local, merged.string(), access);
    if (!outcome) return R(outcome.error());
    auto target = s3_source::parse_s3_url(output_url);
    if (!target) return R("invalid S3 output URL: " + output_url);
    if (auto up = put_folder(merged, output_url, config, std::nullopt, nullptr); !up)
        return R("S3 upload failed: " + up.error());
    for (const auto& source : sources)
        if (source.rfind("s3://", 0) == 0) multi_index::IndexCache::global().drop_location(source);
    multi_index::IndexCache::global().drop_location(output_url);
    return outcome->stats_json;
}

}  // namespace tantivy_client::merge
