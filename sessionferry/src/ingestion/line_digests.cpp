/*
 * Keeps one file of fixed 16-byte records per source key, one record for each non-blank line read,
 * and uses them to tell where a source was cut. The record file is loaded on first need; after
 * that the records form one sequence, the first `kept_` on disk and the rest in `added_`. A read
 * is announced with `begin_read`, its lines go through `add`, and a cut only changes the counts in
 * memory. `flush` then brings the disk in line with them. The comparing methods read the source
 * itself and match its lines with that sequence.
 */
#include "sessionferry/src/ingestion/line_digests.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <set>

#include "common/fnv1a.hpp"
#include "common/white_space.hpp"
#include "sessionferry/src/ingestion/file_identity.hpp"
#include "sessionferry/src/ingestion/line_reader.hpp"

namespace sessionferry::ingestion {

namespace fs = std::filesystem;

namespace {

// Padded to 16 lowercase hex digits; `remove_unknown` knows its own files by exactly this shape.
std::string name_of(std::string_view key) {
    return fmt::format("{:016x}", qm::fnv1a64(key));
}

// Lowest byte first whatever the host's byte order: 0x0102 is stored as 02 01 and six zero bytes.
void put_u64(char* out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xff);
}
void put_u32(char* out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xff);
}
// Reads the open file as a scan from `from` does, leaving its position as it was for the
// reader that goes on with it.
template <class Scan>
void scan_from(int fd, std::uint64_t from, Scan&& scan) {
    off_t was = ::lseek(fd, 0, SEEK_CUR);
    if (::lseek(fd, static_cast<off_t>(from), SEEK_SET) < 0) return;
    scan();
    if (was >= 0) ::lseek(fd, was, SEEK_SET);
}

// Goes from the highest byte down. The cast to unsigned char keeps a byte above 0x7f from being
// sign-extended over the bytes already gathered.
std::uint64_t get_u64(const char* in) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(in[i]);
    return v;
}
std::uint32_t get_u32(const char* in) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(in[i]);
    return v;
}

}  // namespace

LineDigests::LineDigests(const fs::path& dir, std::string_view key) : path_(dir / name_of(key)) {}

fs::path LineDigests::folder(const fs::path& state_path) {
    return state_path.parent_path() / "lines";
}

// `length` counts the raw bytes, line feed and trimmed white space included, while the digest
// covers only the trimmed text. A line from 100 to 140 gives end 140 and length 40; longer than 32
// bits can hold, the length stays at UINT32_MAX.
LineDigests::Record LineDigests::record_of(std::string_view text, std::uint64_t start, std::uint64_t end) {
    return Record{end, static_cast<std::uint32_t>(std::min<std::uint64_t>(end - start, UINT32_MAX)),
                  static_cast<std::uint32_t>(line_digest(text))};
}

void LineDigests::load() {
    if (loaded_) return;
    // Set before the open, so a missing file is looked for once; `flush` creates it when there is
    // something to write.
    loaded_ = true;
    int fd = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return;  // none yet
    fd_.reset(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return;
    // A record cut short by a crash is left out.
    on_disk_ = static_cast<std::size_t>(st.st_size) / kRecordBytes;
    kept_ = on_disk_;
    // If the last record cannot be read, none is kept. `kept_` then differs from `on_disk_`, which
    // makes the next `flush` truncate the file.
    if (auto last = kept_ > 0 ? at(kept_ - 1) : std::nullopt)
        kept_end_ = last->end;
    else
        kept_ = 0;
}

// With `kept_` 3 and two added records, index 4 is `added_[1]`. Records still on disk behind a cut
// cannot be reached, since index 3 already means the first added one.
std::optional<LineDigests::Record> LineDigests::at(std::size_t i) {
    if (i >= kept_) {
        if (i - kept_ < added_.size()) return added_[i - kept_];
        return std::nullopt;
    }
    char b[kRecordBytes];
    if (::pread(fd_.get(), b, sizeof b, static_cast<off_t>(i * kRecordBytes)) != static_cast<ssize_t>(sizeof b))
        return std::nullopt;
    return Record{get_u64(b), get_u32(b + 8), get_u32(b + 12)};
}

// The binary search needs rising ends, which `add` ensures. For ends 10, 25, 40 and offset 30 it
// returns 2. A record that cannot be read counts as lying past the offset.
std::size_t LineDigests::count_up_to(std::uint64_t offset) {
    std::size_t lo = 0, hi = count();
    while (lo < hi) {
        std::size_t mid = lo + (hi - lo) / 2;
        auto r = at(mid);
        if (r && r->end <= offset)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

std::uint64_t LineDigests::covered() {
    load();
    return added_.empty() ? kept_end_ : added_.back().end;
}

void LineDigests::begin_read(std::uint64_t from) {
    // Starting earlier than the covered end is fine, as `add` passes over what is known; starting
    // later would leave a gap in the sequence.
    recording_ = from <= covered();
}

void LineDigests::add(std::string_view text, std::uint64_t start, std::uint64_t end) {
    if (!recording_) return;
    auto last = covered();
    if (end <= last) return;
    // A line across the last recorded end: the file no longer holds what was recorded.
    if (start < last) {
        // Stays off for the rest of the read, so records never overlap.
        recording_ = false;
        return;
    }
    added_.push_back(record_of(text, start, end));
}

void LineDigests::record_up_to(int fd, std::uint64_t to) {
    auto from = covered();
    if (from >= to) return;
    // Starting exactly at the covered end turns recording on again, even if an earlier read had
    // left a gap.
    begin_read(from);
    std::uint64_t reached = from;
    scan_from(fd, from, [&] {
        (void)read_record_lines(
            fd, from,
            [&](std::string_view text, std::uint64_t start, std::uint64_t end) {
                // Also advanced by a line that ends past `to`, which is not added but must end the
                // scan. With `to` 50 and lines ending at 30 and 60, the first is recorded and the
                // second stops it.
                reached = end;
                if (end <= to) add(text, start, end);
            },
            {}, [&] { return reached >= to; });
    });
}

void LineDigests::flush() {
    load();
    // Nothing added and no cut waiting to be carried out.
    if (added_.empty() && kept_ == on_disk_) return;
    if (!fd_) {
        std::error_code ec;
        fs::create_directories(path_.parent_path(), ec);
        int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0) {
            // `covered` falls back to the kept end, so later reads beyond it are not recorded
            // until `record_up_to` fills the gap.
            added_.clear();
            return;
        }
        fd_.reset(fd);
    }
    std::string bytes(added_.size() * kRecordBytes, '\0');
    for (std::size_t i = 0; i < added_.size(); ++i) {
        char* out = bytes.data() + i * kRecordBytes;
        put_u64(out, added_[i].end);
        put_u32(out + 8, added_[i].length);
        put_u32(out + 12, added_[i].digest);
    }
    auto written = std::size_t{0};
    auto at_offset = static_cast<off_t>(kept_ * kRecordBytes);
    while (written < bytes.size()) {
        auto n = ::pwrite(fd_.get(), bytes.data() + written, bytes.size() - written,
                          at_offset + static_cast<off_t>(written));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        written += static_cast<std::size_t>(n);
    }
    // Only whole records count: of 40 bytes written, two records stay and the last 8 bytes are cut
    // off. The same truncation removes the old records behind a cut.
    std::size_t whole = written / kRecordBytes;
    if (::ftruncate(fd_.get(), static_cast<off_t>((kept_ + whole) * kRecordBytes)) != 0) whole = 0;
    if (whole > 0) kept_end_ = added_[whole - 1].end;
    kept_ += whole;
    on_disk_ = kept_;
    added_.clear();
}

std::optional<bool> LineDigests::holds_last_before(int fd, std::uint64_t offset) {
    load();
    auto n = count_up_to(offset);
    if (n == 0) return std::nullopt;
    auto r = at(n - 1);
    if (!r) return std::nullopt;
    auto start = r->end - std::min<std::uint64_t>(r->length, r->end);
    auto bytes = bytes_at(fd, start, r->end);
    // Fewer bytes than recorded means the source now ends inside or before that line.
    if (bytes.size() != r->end - start) return false;
    // Trimmed first, because the digest was taken of trimmed text.
    return record_of(qm::text::trim(bytes), start, r->end) == *r;
}

std::optional<std::uint64_t> LineDigests::parts_at(int fd) {
    load();
    const std::size_t n = count();
    if (n == 0) return std::nullopt;
    std::size_t i = 0;
    std::uint64_t matched = 0;
    bool parted = false;
    scan_from(fd, 0, [&] {
        (void)read_record_lines(
            fd, 0,
            [&](std::string_view text, std::uint64_t start, std::uint64_t end) {
                auto r = at(i);
                if (r && record_of(text, start, end) == *r) {
                    matched = end;
                    ++i;
                } else {
                    parted = true;
                }
            },
            {}, [&] { return parted || i >= n; });
    });
    // Running out of lines early also counts as parting. With records ending at 10, 25 and 40, a
    // changed second line or a file ending after the first both give 10.
    if (!parted && i >= n) return std::nullopt;
    return matched;
}

void LineDigests::cut(std::uint64_t offset) {
    load();
    auto n = count_up_to(offset);
    // The cut falls among the records on disk, so the added ones all lie past it. Otherwise only
    // their tail goes: 5 kept, 3 added and `n` 6 leave one added.
    if (n <= kept_) {
        auto last = n > 0 ? at(n - 1) : std::nullopt;
        kept_ = last ? n : 0;
        kept_end_ = last ? last->end : 0;
        added_.clear();
    } else {
        added_.resize(n - kept_);
    }
    recording_ = true;
}

void LineDigests::take_over(const fs::path& dir, std::string_view from, std::string_view to, bool keep) {
    std::error_code ec;
    if (keep)
        fs::copy_file(dir / name_of(from), dir / name_of(to), fs::copy_options::overwrite_existing, ec);
    else
        fs::rename(dir / name_of(from), dir / name_of(to), ec);
}

void LineDigests::remove_unknown(const fs::path& dir, const state::BackfillState& s) {
    std::set<std::string> known;
    for (const auto& [key, _] : s.files) known.insert(name_of(key));
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        auto name = it->path().filename().string();
        // Anything else in the folder is left alone.
        bool ours = name.size() == 16 && name.find_first_not_of("0123456789abcdef") == std::string::npos;
        // A separate error code, so that one failed check or removal does not end the walk.
        std::error_code ec2;
        if (ours && !known.contains(name) && it->is_regular_file(ec2)) fs::remove(it->path(), ec2);
    }
}

}  // namespace sessionferry::ingestion
