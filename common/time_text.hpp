#pragma once
// Time texts found in the agents' logs, and the RFC 3339 texts both programs write.
// Instants are nanoseconds since the Unix epoch (about 1677 to 2262); a text outside that
// range does not parse.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qm::time_text {

using Instant = std::chrono::sys_time<std::chrono::nanoseconds>;

// How many digits a date or time field of the UTC pattern takes.
enum class Widths {
    fixed,     // year 4, the others 2
    flexible,  // year 1 to 9 with an optional sign, the others 1 or 2
};

struct Rfc3339Options {
    // RFC 3339 lets a space stand for the "T" between date and time ("t" is always accepted).
    bool space_separator = true;
};

// RFC 3339 with any offset ("Z", "z" or "+hh:mm"), converted to UTC. Fractions keep
// nanoseconds (further digits are dropped); a leap second (:60) counts as the first
// instant of the next minute.
std::optional<Instant> parse_rfc3339(std::string_view text, Rfc3339Options options = {});

// The pattern "%Y-%m-%dT%H:%M:%S%.fZ" read as UTC: date, "T", time, optional fraction and
// a literal "Z".
std::optional<Instant> parse_utc_pattern(std::string_view text, Widths widths);

struct LogTimeOptions {
    Rfc3339Options rfc3339;
    Widths pattern_widths = Widths::flexible;
};

// RFC 3339, else the UTC pattern: how the agents' time stamps are read.
std::optional<Instant> parse_log_time(std::string_view text, LogTimeOptions options = {});

// "%Y-%m-%d" (flexible widths) as that day at 00:00:00 UTC.
std::optional<Instant> parse_day(std::string_view text);

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d);

// How a zero offset is written.
enum class Offset { z, plus_zero };  // "Z" or "+00:00"

// "YYYY-MM-DDTHH:MM:SS" in UTC, a fraction only when it is not zero (3, 6 or 9 digits, the
// fewest that are exact), then the offset.
std::string format_rfc3339(Instant t, Offset offset);

}  // namespace qm::time_text
