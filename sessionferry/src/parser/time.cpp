#include "sessionferry/src/parser/time.hpp"

#include <sys/stat.h>

namespace sessionferry::parser {

namespace {

using records::UtcTime;
using namespace std::chrono;

struct Cursor {
    std::string_view s;
    std::size_t i = 0;
    bool done() const { return i >= s.size(); }
    bool lit(char c) {
        if (i < s.size() && s[i] == c) return ++i, true;
        return false;
    }
    // Exactly `n` digits (n > 0), or between lo and hi digits when flexible.
    std::optional<std::int64_t> digits(std::size_t lo, std::size_t hi) {
        std::size_t start = i;
        std::int64_t v = 0;
        while (i < s.size() && i - start < hi && s[i] >= '0' && s[i] <= '9') v = v * 10 + (s[i++] - '0');
        if (i - start < lo) return std::nullopt;
        return v;
    }
};

bool valid_date(std::int64_t y, std::int64_t m, std::int64_t d) {
    if (m < 1 || m > 12 || d < 1) return false;
    static constexpr int mdays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    int md = mdays[m - 1] + (m == 2 && leap ? 1 : 0);
    return d <= md;
}

// Seconds since the epoch; empty when out of the nanosecond clock's range.
std::optional<UtcTime> make_time(std::int64_t y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned sec,
                                 std::int64_t nanos, std::int64_t offset_secs) {
    std::int64_t days = days_from_civil(y, mo, d);
    // sys_time<nanoseconds> spans about 1677..2262.
    if (days < -106000 || days > 106000) return std::nullopt;
    std::int64_t secs = days * 86400 + h * 3600 + mi * 60 + sec - offset_secs;
    return UtcTime(nanoseconds(secs * 1'000'000'000LL + nanos));
}

// Fraction after the '.', as nanoseconds (digits beyond nine are dropped).
std::optional<std::int64_t> fraction(Cursor& c) {
    std::size_t start = c.i;
    std::int64_t ns = 0;
    std::size_t n = 0;
    while (!c.done() && c.s[c.i] >= '0' && c.s[c.i] <= '9') {
        if (n < 9) ns = ns * 10 + (c.s[c.i] - '0'), ++n;
        ++c.i;
    }
    if (c.i == start) return std::nullopt;
    while (n++ < 9) ns *= 10;
    return ns;
}

struct Fields {
    std::int64_t y, mo, d, h, mi, sec, ns = 0;
};

// Date, time and fraction. RFC 3339 fixes the widths; the pattern reader ("%Y-%m-%dT%H:%M:%S%.f")
// takes one or two digits per field and a signed year.
std::optional<Fields> date_time(Cursor& c, bool rfc) {
    bool neg = !rfc && c.lit('-');
    if (!rfc && !neg) c.lit('+');
    std::size_t lo = rfc ? 2 : 1;
    Fields f{};
    auto y = c.digits(rfc ? 4 : 1, rfc ? 4 : 9);
    if (!y || !c.lit('-')) return std::nullopt;
    auto mo = c.digits(lo, 2);
    if (!mo || !c.lit('-')) return std::nullopt;
    auto d = c.digits(lo, 2);
    if (!d || !(c.lit('T') || (rfc && (c.lit('t') || c.lit(' '))))) return std::nullopt;
    auto h = c.digits(lo, 2);
    if (!h || !c.lit(':')) return std::nullopt;
    auto mi = c.digits(lo, 2);
    if (!mi || !c.lit(':')) return std::nullopt;
    auto sec = c.digits(lo, 2);
    if (!sec) return std::nullopt;
    if (c.lit('.')) {
        auto frac = fraction(c);
        if (!frac) return std::nullopt;
        f.ns = *frac;
    }
    f.y = neg ? -*y : *y;
    f.mo = *mo, f.d = *d, f.h = *h, f.mi = *mi, f.sec = *sec;
    if (!valid_date(f.y, f.mo, f.d) || f.h > 23 || f.mi > 59 || f.sec > 60) return std::nullopt;
    if (f.sec == 60) f.sec = 59, f.ns += 1'000'000'000LL;  // a leap second folds into the next
    return f;
}

std::optional<UtcTime> to_time(const Fields& f, std::int64_t offset_secs) {
    return make_time(f.y, unsigned(f.mo), unsigned(f.d), unsigned(f.h), unsigned(f.mi), unsigned(f.sec), f.ns,
                     offset_secs);
}

std::optional<UtcTime> parse_rfc3339(std::string_view text) {
    Cursor c{text};
    auto f = date_time(c, true);
    if (!f) return std::nullopt;
    std::int64_t off = 0;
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
    return to_time(*f, off);
}

// "%Y-%m-%dT%H:%M:%S%.fZ" as UTC.
std::optional<UtcTime> parse_pattern(std::string_view text) {
    Cursor c{text};
    auto f = date_time(c, false);
    if (!f || !c.lit('Z') || !c.done()) return std::nullopt;
    return to_time(*f, 0);
}

}  // namespace

std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

std::optional<UtcTime> parse_time_text(std::string_view text) {
    if (auto t = parse_rfc3339(text)) return t;
    return parse_pattern(text);
}

std::optional<UtcTime> parse_day(std::string_view text) {
    Cursor c{text};
    bool neg = c.lit('-');
    if (!neg) c.lit('+');
    auto y = c.digits(1, 9);
    if (!y || !c.lit('-')) return std::nullopt;
    auto mo = c.digits(1, 2);
    if (!mo || !c.lit('-')) return std::nullopt;
    auto d = c.digits(1, 2);
    if (!d || !c.done()) return std::nullopt;
    std::int64_t year = neg ? -*y : *y;
    if (!valid_date(year, *mo, *d)) return std::nullopt;
    return make_time(year, unsigned(*mo), unsigned(*d), 0, 0, 0, 0, 0);
}

UtcTime file_mtime(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return UtcTime{};
    if (st.st_mtim.tv_sec > 9'000'000'000LL) return UtcTime{};
    return UtcTime(seconds(st.st_mtim.tv_sec));
}

}  // namespace sessionferry::parser
