#pragma once
// Time texts of Claude Code's files.
#include "sessionferry/src/records.hpp"

#include <filesystem>
#include <optional>
#include <string_view>

namespace sessionferry::parser {

// RFC 3339 with any offset, else "%Y-%m-%dT%H:%M:%S%.fZ" as UTC; empty when neither fits.
std::optional<records::UtcTime> parse_time_text(std::string_view text);

// "%Y-%m-%d" as that day at 00:00:00 UTC.
std::optional<records::UtcTime> parse_day(std::string_view text);

// Modification time in whole seconds; the Unix epoch when it cannot be read.
records::UtcTime file_mtime(const std::filesystem::path& path);

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d);

}  // namespace sessionferry::parser
