/*
 * Moves a bundle, which is member files laid end to end and then a fixed-size footer block listing
 * them, between an S3 object and a folder. On the way down, start() writes meta.json and opens the
 * other member files, then a thread in run() routes the streamed bytes to them and hashes them
 * until finish() joins it. On the way up, put_folder lays the folder out as a FolderBundle, hashes
 * it, and lets the client read it through a callback. The two meet in take_digest(), whose hash
 * state lets the upload's hash skip the members that were downloaded.
 */
#include "tantivy-client/src/merge/bundle_transfer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "common/s3/hash.hpp"
#include "common/utf8.hpp"
#include "tantivy-client/src/bundle.hpp"
#include "tantivy-client/src/cache/footer.hpp"

namespace tantivy_client::merge {

namespace {

using R = std::unexpected<std::string>;
constexpr const char* kMetaFile = "meta.json";
// 256 KiB read ahead of the footer in start(); a meta.json that begins within it needs no GET of
// its own.
constexpr std::uint64_t kTailSlack = 256 << 10;

// Whole writes and reads at an offset; false with errno set on failure.
bool write_at(int fd, std::uint64_t offset, const std::uint8_t* data, std::size_t n) {
    while (n) {
        // The call may take fewer bytes than asked, so pointer, count and offset all advance by
        // what was written: 10 bytes at offset 100 with 4 taken go on as 6 bytes at 104.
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
        // End of file sets no errno, so one is supplied here for the callers that print it.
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

std::string request_failure(const char* what, const std::string& bucket, const std::string& key,
                            const qm::s3::RequestError& e) {
    return std::string("S3 ") + what + " failed for bucket=" + bucket + " key=" + key + ": " + e.short_description() +
           e.causes_text();
}

// The index folder's files as one bundle, read from the files as it is sent.
class FolderBundle {
   public:
    // The regular files directly in `folder` whose names do not begin with ".", by name; with
    // `first`, those files lead in that order when they are all there at those lengths.
    static std::expected<FolderBundle, std::string> open(const std::filesystem::path& folder,
                                                         const std::vector<BundleDownload::Piece>* first) {
        FolderBundle b;
        std::vector<std::string> names;
        std::error_code ec;
        for (std::filesystem::directory_iterator it(folder, ec), end; it != end; it.increment(ec)) {
            if (ec) break;
            // An entry whose type can't be read is skipped; the next increment resets ec, so it
            // doesn't fail the listing.
            if (!it->is_regular_file(ec) || ec) continue;
            auto name = it->path().filename().string();
            if (name.empty() || name[0] == '.') continue;
            names.push_back(std::move(name));
        }
        // Covers a folder that can't be opened as well as an iteration that breaks off: in both
        // cases the iterator equals end and ec stays set.
        if (ec) return R(ec.message());
        std::sort(names.begin(), names.end());
        // A carried hash can go on only if its bytes come first and in the same order. With pieces
        // b (5 bytes) and a (3) in a folder of a, b, c and meta.json, the order becomes b, a, c,
        // meta.json and led_bytes_ is 8. If a piece is gone or has another length, plain name
        // order stays.
        if (first && leads(folder, *first)) {
            std::vector<std::string> rest;
            std::set<std::string_view> led;
            for (const auto& piece : *first) led.insert(piece.name);
            for (auto& name : names)
                if (!led.contains(name)) rest.push_back(std::move(name));
            names.clear();
            for (const auto& piece : *first) names.push_back(piece.name);
            names.insert(names.end(), std::make_move_iterator(rest.begin()), std::make_move_iterator(rest.end()));
            // An empty list matches trivially but leads nothing, so it counts as not led and the
            // hash starts afresh.
            b.led_ = first->empty() ? 0 : 1;
            for (const auto& piece : *first) b.led_bytes_ += piece.length;
        }
        bundle::BundleFooter footer;
        for (auto& name : names) {
            // Sizes from the open files: what is sent is what was measured.
            qm::UniqueFd fd(::open((folder / name).c_str(), O_RDONLY | O_CLOEXEC));
            struct stat st {};
            if (!fd || ::fstat(fd.get(), &st) != 0) return R("read " + name + " failed: " + std::strerror(errno));
            auto length = static_cast<std::uint64_t>(st.st_size);
            // size_ serves as the next member's offset here: lengths 5 and 3 put the members at 0
            // and 5 and the footer block at 8.
            footer.files.push_back({qm::utf8::lossy(name), b.size_, length});
            b.members_.push_back({std::move(fd), b.size_, length});
            b.size_ += length;
        }
        auto json = bundle::footer_to_json(footer);
        if (!json) return R(json.error().message);
        if (json->size() > bundle::BUNDLE_FOOTER_SIZE)
            return R("footer JSON (" + std::to_string(json->size()) + " bytes) exceeds max footer size (" +
                     std::to_string(bundle::BUNDLE_FOOTER_SIZE) + " bytes)");
        // The JSON sits at the front of a block of fixed size with zeros behind it, so a reader
        // finds the block by counting back from the object's end.
        b.footer_.assign(bundle::BUNDLE_FOOTER_SIZE, 0);
        std::memcpy(b.footer_.data(), json->data(), json->size());
        b.size_ += bundle::BUNDLE_FOOTER_SIZE;
        return b;
    }

    std::uint64_t size() const { return size_; }
    // Whether the pieces given to `open` lead, and their length.
    bool led() const { return led_ != 0; }
    std::uint64_t led_bytes() const { return led_bytes_; }

    // The bundle's bytes at `offset`.
    bool read(std::uint64_t offset, std::uint8_t* data, std::size_t n) const {
        // A range may cross members and run into the footer, so each turn serves one stretch. With
        // members of 5 and 3 bytes, read(4, ..., 3) takes 1 byte from the first and then 2 from
        // the second.
        while (n) {
            // Finds the first member that begins after `offset`; the one before it is the only
            // candidate. An empty member shares its offset with its successor, and stepping back
            // from here lands on the later of the two.
            auto it = std::upper_bound(members_.begin(), members_.end(), offset,
                                       [](std::uint64_t o, const Member& m) { return o < m.offset; });
            std::size_t k;
            if (it != members_.begin() && offset < std::prev(it)->offset + std::prev(it)->length) {
                const auto& m = *std::prev(it);
                k = static_cast<std::size_t>(std::min<std::uint64_t>(n, m.offset + m.length - offset));
                if (!read_at(m.fd.get(), offset - m.offset, data, k)) return false;
            } else {
                // `at` wraps when `offset` lies before the footer; the first test below catches
                // that before `at` is used. A range past the end fails without setting errno.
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
    // `sha`, when given, has taken the first `from` bytes already.
    std::expected<std::string, std::string> sha256_hex(std::unique_ptr<qm::s3::Sha256> sha = nullptr,
                                                       std::uint64_t from = 0) const {
        // Without a carried state nothing has been hashed yet, so `from` can't be kept either.
        if (!sha) {
            sha = std::make_unique<qm::s3::Sha256>();
            from = 0;
        }
        // Reads at most 4 MiB at a time, so memory use doesn't grow with the bundle.
        std::vector<std::uint8_t> buf(static_cast<std::size_t>(std::min<std::uint64_t>(size_ - from, 4 << 20)));
        for (std::uint64_t at = from; at < size_;) {
            auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), size_ - at));
            if (!read(at, buf.data(), n)) return R(std::string("read failed: ") + std::strerror(errno));
            sha->update(std::string_view(reinterpret_cast<const char*>(buf.data()), n));
            at += n;
        }
        return qm::s3::hex(sha->finish());
    }

   private:
    // True when every piece is in the folder at its recorded length. A missing file makes
    // file_size report an error, which counts as a mismatch; an empty list passes.
    static bool leads(const std::filesystem::path& folder, const std::vector<BundleDownload::Piece>& first) {
        for (const auto& piece : first) {
            std::error_code ec;
            auto length = std::filesystem::file_size(folder / piece.name, ec);
            if (ec || length != piece.length) return false;
        }
        return true;
    }
    int led_ = 0;
    std::uint64_t led_bytes_ = 0;
    // The descriptor is held from measuring to sending, so replacing the name in the folder
    // meanwhile doesn't change which file is read.
    struct Member {
        qm::UniqueFd fd;
        std::uint64_t offset = 0;
        std::uint64_t length = 0;
    };
    // In offset order, which the binary search in read() depends on.
    std::vector<Member> members_;
    Bytes footer_;
    // The next member's offset while open() runs; afterwards the whole length, footer block
    // included.
    std::uint64_t size_ = 0;
};

std::string put_failure(const qm::s3::RequestError& e) {
    std::string text = "S3 PUT failed: " + e.short_description();
    for (const auto& cause : e.causes) text += "\n  caused by: " + cause;
    return text;
}

}  // namespace

// The digest is passed along with the request, so the whole bundle is hashed before the first byte
// is sent, and the members are then read again for sending.
std::expected<void, std::string> put_folder(const std::filesystem::path& folder, const std::string& url,
                                            const s3_source::S3Config* config,
                                            const std::optional<std::string>& if_match, bool* precondition_failed,
                                            BundleDownload* copied_from) {
    auto target = s3_source::parse_s3_url(url);
    if (!target) return R("invalid S3 URL: " + url);
    // The members copied from the bundle go first, as they came, so that the digest taken of
    // them on the way in is carried on.
    auto carried = copied_from ? copied_from->take_digest() : BundleDownload::Digest{};
    // take_digest() hands back no hash state when the download hasn't finished, its members
    // overlap or the state was already taken; then no special order is asked for.
    auto packed = FolderBundle::open(folder, carried.sha ? &carried.pieces : nullptr);
    if (!packed) return R("failed to pack the index: " + packed.error());
    // The carried state fits only a layout that begins with its pieces; any other is hashed from
    // byte 0.
    auto digest =
        packed->led() ? packed->sha256_hex(std::move(carried.sha), packed->led_bytes()) : packed->sha256_hex();
    if (!digest) return R("failed to pack the index: " + digest.error());
    auto client = s3_source::build_s3_client(config);
    if (!client) return R("S3 PUT failed: " + client.error().message);
    // The source can only answer true or false, so the errno is kept here to tell a local read
    // failure from a failed request.
    int read_errno = 0;
    auto source = [&](std::uint64_t offset, std::uint8_t* data, std::size_t n) {
        if (packed->read(offset, data, n)) return true;
        // Must not be 0, since a non-zero read_errno is what marks the failure as local below.
        read_errno = errno ? errno : EIO;
        return false;
    };
    auto put =
        client->client->put_object_from(target->first, target->second, packed->size(), *digest, source, if_match);
    if (!put) {
        if (read_errno) return R(std::string("failed to pack the index: ") + std::strerror(read_errno));
        // 412 is the HTTP status for a failed If-Match. The flag is left untouched on success and
        // on local failures.
        if (precondition_failed) *precondition_failed = put.error().http_status == 412;
        return R(put_failure(put.error()));
    }
    return {};
}

// Everything run() uses is settled before the thread starts, which is the last step. A failure
// before that returns an error, and files already created stay in the folder.
std::expected<std::unique_ptr<BundleDownload>, DownloadError> BundleDownload::start(
    const std::string& url, const s3_source::S3Config* config, const std::filesystem::path& folder) {
    using E = std::unexpected<DownloadError>;
    auto target = s3_source::parse_s3_url(url);
    if (!target) return E(DownloadError{false, "invalid S3 URL: " + url});
    auto client = s3_source::build_s3_client(config);
    if (!client) return E(DownloadError{false, client.error().message});
    const auto& [bucket, key] = *target;
    auto head = client->client->head_object(bucket, key);
    if (!head)
        return E(DownloadError{head.error().http_status == 404, request_failure("HEAD", bucket, key, head.error())});
    // A missing length counts as 0 and is refused as too small.
    const std::uint64_t size = head->content_length.value_or(0);
    if (size < bundle::BUNDLE_FOOTER_SIZE)
        return E(DownloadError{false, "bundle open error for '" + url + "': bundle too small (" + std::to_string(size) +
                                          " bytes), need at least " + std::to_string(bundle::BUNDLE_FOOTER_SIZE) +
                                          " for footer"});
    // Every read is of the object the HEAD saw: one replaced meanwhile fails the copy.
    auto read = [&](std::uint64_t offset, std::uint64_t length) -> std::expected<Bytes, std::string> {
        // The end of the range is inclusive: 10 bytes at offset 100 ask for 100 to 109. A length
        // of 0 can't be expressed, so callers pass at least 1.
        auto got = client->client->get_object(bucket, key, qm::s3::ByteRange{offset, offset + length - 1}, head->etag);
        if (!got) return R(request_failure("GET", bucket, key, got.error()));
        if (got->size() != length)
            return R("failed to extract bundle '" + url + "': read " + std::to_string(got->size()) + " of " +
                     std::to_string(length) + " bytes");
        return std::move(*got);
    };
    // The table is read with the bytes before it, where meta.json lies when its name sorts last,
    // as it does among segment files: one request less.
    const std::uint64_t tail_at = size - std::min<std::uint64_t>(size, bundle::BUNDLE_FOOTER_SIZE + kTailSlack);
    auto tail = read(tail_at, size - tail_at);
    if (!tail) return E(DownloadError{false, tail.error()});
    // The tail is at least this long, because smaller objects were refused above.
    Bytes block(tail->end() - bundle::BUNDLE_FOOTER_SIZE, tail->end());
    auto footer = cache::parse_footer_block(nullptr, block);
    if (!footer) return E(DownloadError{false, "bundle open error for '" + url + "': " + footer.error().message});
    // Without its meta.json the folder would open as a new, empty index.
    if (!footer->files->contains(kMetaFile))
        return E(DownloadError{true, "bundle '" + url + "' holds no index: it has no " + kMetaFile});

    // The constructor is private, so make_unique can't reach it.
    std::unique_ptr<BundleDownload> d(new BundleDownload());
    d->url_ = url;
    d->bucket_ = bucket;
    d->key_ = key;
    d->client_ = client->client;
    d->etag_ = head->etag;
    for (const auto& [name, range] : *footer->files) {
        // Members are plain names: nothing may land outside the folder.
        if (!cache::is_valid_member_name(name))
            return E(
                DownloadError{false, "failed to extract bundle '" + url + "': invalid member name '" + name + "'"});
        // Subtracting keeps offset plus length from overflowing: with size 100 and offset 90, a
        // length of 20 is refused because 20 > 10. The first test keeps the subtraction from going
        // below zero.
        if (range.offset > size || range.length > size - range.offset)
            return E(DownloadError{
                false, "failed to extract bundle '" + url + "': member '" + name + "' lies outside the bundle"});
        auto path = folder / name;
        qm::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (!fd)
            return E(DownloadError{false, "failed to extract bundle '" + url + "': cannot write " + path.string() +
                                              ": " + std::strerror(errno)});
        // The other members are only created and emptied here; their open descriptors pass to
        // run(), which fills them.
        if (name != kMetaFile) {
            d->members_.push_back({std::move(fd), name, range.offset, range.length});
            continue;
        }
        // An empty meta.json is already complete as an empty file, and read() can't ask for zero
        // bytes.
        if (range.length == 0) continue;
        Bytes fetched;
        const std::uint8_t* meta = tail->data() + (range.offset - tail_at);
        // One that begins ahead of the tail is fetched on its own, even if its end lies in the
        // tail. Otherwise the bytes at hand serve: with tail_at 1000 and offset 1200 they start at
        // tail byte 200.
        if (range.offset < tail_at) {
            auto got = read(range.offset, range.length);
            if (!got) return E(DownloadError{false, got.error()});
            fetched = std::move(*got);
            meta = fetched.data();
        }
        if (!write_at(fd.get(), 0, meta, static_cast<std::size_t>(range.length)))
            return E(DownloadError{false, "failed to extract bundle '" + url + "': cannot write " + path.string() +
                                              ": " + std::strerror(errno)});
    }
    d->total_ = size;
    // Offset order is the order in which the bytes arrive, so the hash and the pieces of
    // take_digest() agree.
    std::sort(d->members_.begin(), d->members_.end(),
              [](const Member& a, const Member& b) { return a.offset < b.offset; });
    // Comparing neighbours is enough once sorted. Members at 0 with length 10 and at 8 overlap, so
    // bytes 8 and 9 belong to both; the copy still works, but no digest is offered.
    for (std::size_t i = 1; i < d->members_.size(); ++i)
        if (d->members_[i].offset < d->members_[i - 1].offset + d->members_[i - 1].length) d->digestible_ = false;
    // The thread holds a plain pointer; the destructor joins it, so the object outlives the
    // thread.
    d->thread_ = std::thread([p = d.get()] { p->run(); });
    return d;
}

// Runs on the background thread and reports through error_ and sha_, which the other methods read
// only after the join.
void BundleDownload::run() {
    int write_errno = 0;
    // Bytes go to the members they belong to; those of meta.json and the footer are already here.
    auto sink = [&](std::uint64_t offset, const std::uint8_t* data, std::size_t n) {
        if (stop_.load()) return false;
        // File writes are positioned, so repeated bytes land in the same place, but a hash can't
        // be wound back and is made anew.
        if (offset == 0) sha_ = std::make_unique<qm::s3::Sha256>();  // a retried answer starts again
        const std::uint64_t end = offset + n;
        for (const auto& m : members_) {
            // The part of this chunk inside the member. A chunk of 6 bytes at 4 and a member at 5
            // with length 3 give 5 to 8: 3 bytes from data + 1, written at file offset 0. Empty
            // members give no overlap and are skipped.
            auto from = std::max(offset, m.offset), to = std::min(end, m.offset + m.length);
            if (from >= to) continue;
            auto k = static_cast<std::size_t>(to - from);
            if (!write_at(m.fd.get(), from - m.offset, data + (from - offset), k)) {
                write_errno = errno;
                return false;
            }
            // Members by offset, none overlapping: their bytes arrive in the order they are sent up.
            sha_->update(std::string_view(reinterpret_cast<const char*>(data + (from - offset)), k));
        }
        return true;
    };
    auto got = client_->get_object_to(bucket_, key_, sink, etag_);
    // A stop or a failed write comes from the sink itself, so both are tested before the GET's own
    // result.
    if (stop_.load())
        error_ = "failed to extract bundle '" + url_ + "': stopped";
    else if (write_errno)
        error_ = "failed to extract bundle '" + url_ + "': cannot write: " + std::strerror(write_errno);
    else if (!got)
        error_ = request_failure("GET", bucket_, key_, got.error());
    else if (got->content_length.value_or(0) != total_)
        error_ = "failed to extract bundle '" + url_ + "': read " + std::to_string(got->content_length.value_or(0)) +
                 " of " + std::to_string(total_) + " bytes";
}

// The join comes before error_ is read, since the thread writes it without a lock. A further call
// skips the join and gives the same result.
std::expected<void, std::string> BundleDownload::finish() {
    if (thread_.joinable()) thread_.join();
    if (!error_.empty()) return R(error_);
    finished_ = true;
    return {};
}

// Moves the hash state out, so a second call finds none and returns an empty digest.
BundleDownload::Digest BundleDownload::take_digest() {
    Digest d;
    if (!finished_ || !digestible_ || !sha_) return d;
    for (const auto& m : members_) d.pieces.push_back({m.name, m.length});
    d.sha = std::move(sha_);
    return d;
}

// The flag is set before the join, so the wait ends at the next chunk instead of the transfer's
// end. Destroying a thread that is still joinable would terminate the program.
BundleDownload::~BundleDownload() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
}

// A failure after start() is not reported as not_found, since the object and its meta.json were
// there. The returned ETag can serve as put_folder's if_match.
std::expected<std::optional<std::string>, DownloadError> download_bundle(const std::string& url,
                                                                         const s3_source::S3Config* config,
                                                                         const std::filesystem::path& folder) {
    auto d = BundleDownload::start(url, config, folder);
    if (!d) return std::unexpected(d.error());
    if (auto done = (*d)->finish(); !done) return std::unexpected(DownloadError{false, done.error()});
    return (*d)->etag();
}

}  // namespace tantivy_client::merge
