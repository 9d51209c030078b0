/*
 * Turns raw log values, file times and file contents into checked times and text. A value that
 * cannot be represented, read or decoded comes back as an empty optional, so the caller chooses
 * the fallback. The integer reader and the file-time reader both go through from_epoch_seconds,
 * which holds the range check.
 */
#include "src/ingest/parse_util.hpp"

#include <sys/stat.h>

#include <limits>

#include "common/line_reader.hpp"
#include "common/utf8.hpp"

namespace ingest::parse_util {

std::optional<Timestamp> from_epoch_seconds(std::int64_t secs) {
    // The row time holds nanoseconds: about 292 years either side of 1970.
    constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;
    // Tested before converting: beyond 9,223,372,036 seconds the nanosecond count would overflow.
    if (secs > kLimit || secs < -kLimit) return std::nullopt;
    return Timestamp{std::chrono::seconds{secs}};
}

std::optional<Timestamp> from_epoch_seconds_or_millis(std::int64_t n) {
    bool millis = n >= 1'000'000'000'000 || n <= -1'000'000'000'000;
    if (!millis) return from_epoch_seconds(n);
    // Division truncates toward zero, so the remainder keeps the sign: -1,500,000,000,123 gives
    // -1,500,000,000 s and -123 ms.
    std::int64_t secs = n / 1000, rem = n % 1000;
    auto t = from_epoch_seconds(secs);
    if (!t) return std::nullopt;
    return *t + std::chrono::milliseconds{rem};
}

std::optional<Timestamp> modified_utc(const std::filesystem::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return std::nullopt;
    return from_epoch_seconds(st.st_mtim.tv_sec);
}

std::optional<std::string> file_stem(const std::filesystem::path& p) {
    std::string stem = p.filename().stem().native();
    if (!qm::utf8::is_valid(stem)) return std::nullopt;
    return stem;
}

std::optional<std::string> read_utf8_file(const std::filesystem::path& p) {
    auto text = qm::io::read_regular_file(p);
    if (!text || !qm::utf8::is_valid(*text)) return std::nullopt;
    return std::move(*text);
}

// The views point into `text` and hold only while its buffer lives. A last line without a line
// feed keeps a trailing carriage return.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t nl = text.find('\n', pos);
        if (nl == std::string_view::npos) {
            out.push_back(text.substr(pos));
            break;
        }
        std::string_view line = text.substr(pos, nl - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        pos = nl + 1;
    }
    return out;
}

std::int64_t millis_between(Timestamp a, Timestamp b) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count();
}

}  // namespace ingest::parse_util
