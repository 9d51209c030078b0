#pragma once
// Small text and time readers shared by the log parsers of the non-transcript sources.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/ingest/parsed_row.hpp"

namespace ingest::parse_util {

// 1970-01-01 00:00:00 UTC: the time of rows whose source time is missing or unreadable.
inline Timestamp epoch() {
    return Timestamp{};
}

// An integer count of seconds, or of milliseconds when its absolute value reaches 10^12.
std::optional<Timestamp> from_epoch_seconds_or_millis(std::int64_t n);

// Whole seconds since the epoch; empty outside the representable dates.
std::optional<Timestamp> from_epoch_seconds(std::int64_t secs);

// Modification time in UTC, whole seconds; empty when unreadable or before 1970.
std::optional<Timestamp> modified_utc(const std::filesystem::path& p);

// The file name without its last extension when it is valid UTF-8.
std::optional<std::string> file_stem(const std::filesystem::path& p);

// The whole file as text when it can be read and is valid UTF-8.
std::optional<std::string> read_utf8_file(const std::filesystem::path& p);

// Lines split at line feeds, a carriage return before one removed; no empty last line
// after a final line feed.
std::vector<std::string_view> split_lines(std::string_view text);

// Whole milliseconds between two times (b - a), truncated toward zero.
std::int64_t millis_between(Timestamp a, Timestamp b);

inline constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();

// a + b, held at the int64 limits instead of overflowing.
inline std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    std::int64_t r;
    if (__builtin_add_overflow(a, b, &r)) return b > 0 ? kInt64Max : std::numeric_limits<std::int64_t>::min();
    return r;
}

}  // namespace ingest::parse_util
