/*
 * Turns time texts into nanosecond instants and back. A Cursor moves over the text while date_time
 * reads the part common to RFC 3339 and the UTC pattern; the callers then read the zone and insist
 * that nothing is left over. Checked fields go to to_instant, which does the calendar arithmetic
 * and refuses what does not fit in 64 bits. Every parse failure is an empty optional, without a
 * reason.
 */
#include "common/time_text.hpp"

#include <fmt/format.h>

namespace qm::time_text {

namespace {

using namespace std::chrono;

// A read position in the text. A failed digits or fraction may already have moved it, so callers
// give up rather than try another reading from there.
struct Cursor {
    std::string_view s;
    std::size_t i = 0;

    bool done() const { return i >= s.size(); }
    bool lit(char c) {
        if (i < s.size() && s[i] == c) return ++i, true;
        return false;
    }
    // Between lo and hi decimal digits.
    std::optional<std::int64_t> digits(std::size_t lo, std::size_t hi) {
        // Stops after hi digits and leaves the rest, so an overlong field fails at the next
        // literal: in "2024-011-" the month reads 01 and the expected '-' meets a 1. Callers pass
        // at most 9 for hi, which keeps v far from overflow.
        std::size_t start = i;
        std::int64_t v = 0;
        while (i < s.size() && i - start < hi && s[i] >= '0' && s[i] <= '9') v = v * 10 + (s[i++] - '0');
        if (i - start < lo) return std::nullopt;
        return v;
    }
    // The digits after a '.', as nanoseconds (digits beyond nine are dropped); at least one.
    std::optional<std::int64_t> fraction() {
        std::size_t start = i;
        std::int64_t ns = 0;
        std::size_t n = 0;
        while (!done() && s[i] >= '0' && s[i] <= '9') {
            if (n < 9) ns = ns * 10 + (s[i] - '0'), ++n;
            ++i;
        }
        if (i == start) return std::nullopt;
        while (n++ < 9) ns *= 10;
        return ns;
    }
};

bool valid_date(std::int64_t y, std::int64_t m, std::int64_t d) {
    if (m < 1 || m > 12 || d < 1) return false;
    static constexpr int mdays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return d <= mdays[m - 1] + (m == 2 && leap ? 1 : 0);
}

struct Fields {
    std::int64_t y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0, ns = 0;
};

// Date, separator, time and optional fraction. `rfc` fixes the widths and admits the
// lower-case (and optionally the space) separator; otherwise `widths` decides.
std::optional<Fields> date_time(Cursor& c, bool rfc, bool space_separator, Widths widths) {
    bool flexible = !rfc && widths == Widths::flexible;
    bool neg = flexible && c.lit('-');
    // The result is ignored because the plus sign is optional and changes nothing.
    if (flexible && !neg) c.lit('+');
    std::size_t lo = flexible ? 1 : 2;
    auto y = flexible ? c.digits(1, 9) : c.digits(4, 4);
    if (!y || !c.lit('-')) return std::nullopt;
    auto mo = c.digits(lo, 2);
    if (!mo || !c.lit('-')) return std::nullopt;
    auto d = c.digits(lo, 2);
    if (!d) return std::nullopt;
    if (!c.lit('T') && !(rfc && (c.lit('t') || (space_separator && c.lit(' '))))) return std::nullopt;
    auto h = c.digits(lo, 2);
    if (!h || !c.lit(':')) return std::nullopt;
    auto mi = c.digits(lo, 2);
    if (!mi || !c.lit(':')) return std::nullopt;
    auto sec = c.digits(lo, 2);
    if (!sec) return std::nullopt;
    Fields f{neg ? -*y : *y, *mo, *d, *h, *mi, *sec, 0};
    if (c.lit('.')) {
        auto frac = c.fraction();
        if (!frac) return std::nullopt;
        f.ns = *frac;
    }
    // Second 60 passes for every date and time and needs no special case: to_instant adds it like
    // any other number, so 23:59:60 carries into the next day.
    if (!valid_date(f.y, f.mo, f.d) || f.h > 23 || f.mi > 59 || f.sec > 60) return std::nullopt;
    return f;
}

// Empty outside the nanosecond clock's range.
std::optional<Instant> to_instant(const Fields& f, std::int64_t offset_secs) {
    std::int64_t days = days_from_civil(f.y, unsigned(f.mo), unsigned(f.d));
    std::int64_t secs = 0, ns = 0;
    if (__builtin_mul_overflow(days, 86400, &secs)) return std::nullopt;
    // Local time minus its offset is UTC: 03:04:05+02:30 subtracts 9000 seconds and gives
    // 00:34:05.
    if (__builtin_add_overflow(secs, f.h * 3600 + f.mi * 60 + f.sec - offset_secs, &secs)) return std::nullopt;
    // Valid dates can still fail here: 9999-12-31 is about 2.5e20 nanoseconds, while 64 bits end
    // near 9.2e18.
    if (__builtin_mul_overflow(secs, 1'000'000'000, &ns) || __builtin_add_overflow(ns, f.ns, &ns)) return std::nullopt;
    return Instant(nanoseconds(ns));
}

}  // namespace

// Counts years from March, so the leap day falls at the end of a year and month lengths follow one
// formula. For 2024-03-01, era is 5, yoe 24, doy 0 and doe 8766, giving 730485 + 8766 - 719468 =
// 19783. The date must already be valid.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    // Division truncates toward zero, so negative years are shifted first: -1 belongs to era -1
    // with yoe 399, not to era 0.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

std::optional<Instant> parse_rfc3339(std::string_view text, Rfc3339Options options) {
    Cursor c{text};
    auto f = date_time(c, true, options.space_separator, Widths::fixed);
    if (!f) return std::nullopt;
    std::int64_t off = 0;
    // Nothing to do beyond consuming the letter, as the offset is already zero.
    if (c.lit('Z') || c.lit('z')) {
    } else if (!c.done() && (c.s[c.i] == '+' || c.s[c.i] == '-')) {
        int sign = c.s[c.i++] == '-' ? -1 : 1;
        auto oh = c.digits(2, 2);
        if (!oh || !c.lit(':')) return std::nullopt;
        auto om = c.digits(2, 2);
        if (!om || *oh > 23 || *om > 59) return std::nullopt;
        off = sign * (*oh * 3600 + *om * 60);
    } else {
        return std::nullopt;
    }
    if (!c.done()) return std::nullopt;
    return to_instant(*f, off);
}

std::optional<Instant> parse_utc_pattern(std::string_view text, Widths widths) {
    Cursor c{text};
    auto f = date_time(c, false, false, widths);
    if (!f || !c.lit('Z') || !c.done()) return std::nullopt;
    return to_instant(*f, 0);
}

std::optional<Instant> parse_log_time(std::string_view text, LogTimeOptions options) {
    // The strict reading goes first; a text such as "2024-1-2T3:4:5Z" fails it for its short
    // fields and is then read by the pattern if the widths are flexible.
    if (auto t = parse_rfc3339(text, options.rfc3339)) return t;
    return parse_utc_pattern(text, options.pattern_widths);
}

std::optional<Instant> parse_day(std::string_view text) {
    Cursor c{text};
    bool neg = c.lit('-');
    if (!neg) c.lit('+');
    auto y = c.digits(1, 9);
    if (!y || !c.lit('-')) return std::nullopt;
    auto mo = c.digits(1, 2);
    if (!mo || !c.lit('-')) return std::nullopt;
    auto d = c.digits(1, 2);
    if (!d || !c.done()) return std::nullopt;
    Fields f{neg ? -*y : *y, *mo, *d};
    if (!valid_date(f.y, f.mo, f.d)) return std::nullopt;
    return to_instant(f, 0);
}

std::string format_rfc3339(Instant t, Offset offset) {
    // Rounds down rather than toward zero, so the remainder is never negative: -1 ns becomes
    // second -1 plus 999999999 ns.
    auto secs = floor<seconds>(t);
    auto ns = (t - secs).count();
    auto day = floor<days>(secs);
    year_month_day ymd{day};
    hh_mm_ss hms{secs - day};
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                  hms.hours().count(), hms.minutes().count(), hms.seconds().count());
    if (ns != 0) {
        if (ns % 1'000'000 == 0)
            out += fmt::format(".{:03}", ns / 1'000'000);
        else if (ns % 1000 == 0)
            out += fmt::format(".{:06}", ns / 1000);
        else
            out += fmt::format(".{:09}", ns);
    }
    out += offset == Offset::z ? "Z" : "+00:00";
    return out;
}

}  // namespace qm::time_text
