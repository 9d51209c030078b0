/*
 * Parses the timestamps of log lines into UTC by walking the text once, left to right, at fixed
 * field widths. Both entry points share local_part for the date, time and fraction, then read the
 * zone themselves and insist that no text follows it. Anything malformed gives an empty result and
 * never a partly filled time.
 */
#include "src/ingest/log_time.hpp"

#include <chrono>

namespace ingest::orchestrator {
namespace {

using namespace std::chrono;

struct Cursor {
    std::string_view s;
    std::size_t i = 0;

    bool done() const { return i >= s.size(); }
    // Reads exactly n digits. On failure neither the position nor `out` changes.
    bool digits(int n, int& out) {
        if (i + n > s.size()) return false;
        int v = 0;
        for (int k = 0; k < n; ++k) {
            char c = s[i + k];
            if (c < '0' || c > '9') return false;
            v = v * 10 + (c - '0');
        }
        i += n;
        out = v;
        return true;
    }
    // Steps over c only when it is the next character, so callers can try alternatives one after
    // another.
    bool lit(char c) {
        if (i < s.size() && s[i] == c) return ++i, true;
        return false;
    }
};

// Date, "T" and time with an optional fraction (nanoseconds kept, further digits dropped).
std::optional<Timestamp> local_part(Cursor& c, bool lower_t) {
    int y, mo, d, h, mi, sec;
    if (!c.digits(4, y) || !c.lit('-') || !c.digits(2, mo) || !c.lit('-') || !c.digits(2, d)) return std::nullopt;
    if (!c.lit('T') && !(lower_t && c.lit('t'))) return std::nullopt;
    if (!c.digits(2, h) || !c.lit(':') || !c.digits(2, mi) || !c.lit(':') || !c.digits(2, sec)) return std::nullopt;
    std::int64_t nanos = 0;
    if (c.lit('.')) {
        int count = 0;
        while (!c.done() && c.s[c.i] >= '0' && c.s[c.i] <= '9') {
            if (count < 9) nanos = nanos * 10 + (c.s[c.i] - '0');
            ++count, ++c.i;
        }
        if (count == 0) return std::nullopt;
        // Scales a short fraction up to nanoseconds: ".25" gives 25 with count 2, and seven more
        // multiplications make it 250000000.
        for (int k = count; k < 9; ++k) nanos *= 10;
    }
    year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
    // ok() refuses dates such as 30 February. Second 60 is let through for leap seconds and
    // carries over, so 23:59:60 becomes 00:00:00 of the next day.
    if (!ymd.ok() || h > 23 || mi > 59 || sec > 60) return std::nullopt;
    return Timestamp{sys_days{ymd}} + hours{h} + minutes{mi} + seconds{sec} + nanoseconds{nanos};
}

}  // namespace

std::optional<Timestamp> parse_rfc3339(std::string_view text) {
    Cursor c{text};
    auto t = local_part(c, true);
    if (!t) return std::nullopt;
    if (c.lit('Z') || c.lit('z')) return c.done() ? t : std::nullopt;
    int sign = c.lit('+') ? 1 : c.lit('-') ? -1 : 0;
    int oh, om;
    if (sign == 0 || !c.digits(2, oh) || !c.lit(':') || !c.digits(2, om) || !c.done() || oh > 23 || om > 59)
        return std::nullopt;
    // The offset is subtracted to reach UTC: 12:00:00+02:00 becomes 10:00, and 12:00:00-05:30
    // becomes 17:30.
    return *t - sign * (hours{oh} + minutes{om});
}

std::optional<Timestamp> parse_log_timestamp(std::string_view text) {
    if (auto t = parse_rfc3339(text)) return t;
    Cursor c{text};
    auto t = local_part(c, false);
    if (!t || !c.lit('Z') || !c.done()) return std::nullopt;
    return t;
}

}  // namespace ingest::orchestrator
