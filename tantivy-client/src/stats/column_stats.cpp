/*
 * Scans the documents of the given segments once per fast, non-JSON field, keeps a running
 * smallest and largest value, and writes the results as JSON text. Numbers and dates are compared
 * in binary form and become text after the scan, because text order is not number order: "10"
 * sorts before "9". A field without a usable value still yields an entry with both bounds empty,
 * which the JSON shows as null. Nothing is kept between calls.
 */
#include "tantivy-client/src/stats/column_stats.hpp"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "common/string_escape.hpp"
#include "common/utf8.hpp"
#include "tantivy-client/fts/varint.hpp"

namespace tantivy_client::stats {

namespace {

// The collector subtracts one from this to get the most that cutting can have removed: 999,999,999
// ns for seconds, 0 for nanoseconds.
std::int64_t unit_nanos(fts::DatePrecision p) {
    switch (p) {
        case fts::DatePrecision::Seconds:
            return 1'000'000'000;
        case fts::DatePrecision::Milliseconds:
            return 1'000'000;
        case fts::DatePrecision::Microseconds:
            return 1'000;
        case fts::DatePrecision::Nanoseconds:
            return 1;
    }
    return 1;
}

// Every control character as \u00xx, which the statistics reader and older files expect.
constexpr qm::string_escape::Style kStatsStyle{"", false, qm::string_escape::Numeric::u4_lower};

std::string quoted(const std::string& s) {
    return qm::string_escape::quoted(s, kStatsStyle);
}

// The first value sets lo and hi together, so testing lo alone tells whether anything was added.
// Less must be a strict order; equal values leave the bounds as they are.
template <class T, class Less>
struct MinMax {
    std::optional<T> lo, hi;
    Less less;
    void add(const T& v) {
        if (!lo) {
            lo = hi = v;
            return;
        }
        if (less(v, *lo)) lo = v;
        if (less(*hi, v)) hi = v;
    }
};

// minNum/maxNum: a NaN never replaces a number, a number replaces a NaN; -0 is below +0.
struct FloatMinMax {
    std::optional<double> lo, hi;
    void add(double v) {
        if (!lo) {
            lo = hi = v;
            return;
        }
        // A NaN sits in lo and hi only when it came first: NaN, 2, NaN gives 2 and 2, and a column
        // of nothing but NaN gives NaN for both.
        if (std::isnan(v)) return;
        // Plain < calls -0 and +0 equal; the sortable form tells them apart.
        if (std::isnan(*lo) || fts::f64_to_sortable(v) < fts::f64_to_sortable(*lo)) lo = v;
        if (std::isnan(*hi) || fts::f64_to_sortable(v) > fts::f64_to_sortable(*hi)) hi = v;
    }
};

}  // namespace

std::string format_f64(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    // Fixed notation is longest for the smallest magnitudes, about 327 characters with the sign,
    // so 400 is enough. to_chars adds no terminator; r.ptr marks the end.
    char buf[400];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    return std::string(buf, r.ptr);
}

std::string format_date(std::int64_t nanos) {
    using namespace std::chrono;
    // Split by hand: floor<days> of an instant near the int64 limits overflows in nanoseconds.
    constexpr std::int64_t kDay = 86'400'000'000'000;
    std::int64_t day_count = nanos / kDay, rest = nanos % kDay;
    // Division cuts toward zero, so an instant before 1970 can leave a negative rest. For -1 the
    // day goes from 0 to -1 and the rest becomes 86,399,999,999,999, the last nanosecond of
    // 1969-12-31.
    if (rest < 0) rest += kDay, --day_count;
    year_month_day ymd{sys_days{days{day_count}}};
    hh_mm_ss<nanoseconds> hms{nanoseconds{rest}};
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02lld:%02lld:%02lld.%06lld", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<long long>(hms.hours().count()), static_cast<long long>(hms.minutes().count()),
                  static_cast<long long>(hms.seconds().count()),
                  static_cast<long long>(hms.subseconds().count() / 1000));
    return buf;
}

std::vector<ColumnStat> collect_column_stats(const std::vector<std::shared_ptr<fts::SegmentReader>>& segments,
                                             const fts::Schema& schema) {
    std::vector<ColumnStat> out;
    for (std::uint32_t f = 0; f < schema.fields.size(); ++f) {
        const auto& field = schema.fields[f];
        if (!field.fast || field.type == fts::FieldType::Json) continue;
        ColumnStat stat{field.name, {}, {}};
        auto first = [&](const fts::SegmentReader& s, std::uint32_t d) -> std::optional<std::uint64_t> {
            auto v = s.fast_numbers(f, d);
            if (v.empty()) return std::nullopt;
            return v[0];
        };
        switch (field.type) {
            case fts::FieldType::Text: {
                // Strings compare byte by byte as unsigned values, which for UTF-8 is code point
                // order.
                MinMax<std::string, std::less<>> mm;
                for (const auto& s : segments)
                    for (std::uint32_t d = 0; d < s->num_docs(); ++d) {
                        // A word that is not UTF-8 is passed over.
                        auto t = s->fast_texts(f, d);
                        if (!t.empty() && qm::utf8::is_valid(t[0])) mm.add(t[0]);
                    }
                stat.min = mm.lo;
                stat.max = mm.hi;
                break;
            }
            case fts::FieldType::U64:
            case fts::FieldType::I64:
            case fts::FieldType::Date: {
                // Sortable numbers keep the order of both signed and unsigned values.
                MinMax<std::uint64_t, std::less<>> mm;
                for (const auto& s : segments)
                    for (std::uint32_t d = 0; d < s->num_docs(); ++d)
                        if (auto v = first(*s, d)) mm.add(*v);
                // Leaves the switch, not the field loop, so the field is still added with empty
                // bounds.
                if (!mm.lo) break;
                if (field.type == fts::FieldType::U64) {
                    stat.min = std::to_string(*mm.lo);
                    stat.max = std::to_string(*mm.hi);
                } else if (field.type == fts::FieldType::I64) {
                    stat.min = std::to_string(fts::sortable_to_i64(*mm.lo));
                    stat.max = std::to_string(fts::sortable_to_i64(*mm.hi));
                } else {
                    // Kept values were cut toward zero: widen by the unit on the side they were
                    // cut from, so that every stored instant lies within [min, max].
                    const std::int64_t slack = unit_nanos(field.date_precision) - 1;
                    std::int64_t lo = fts::sortable_to_i64(*mm.lo), hi = fts::sortable_to_i64(*mm.hi);
                    // A kept 0 may have come from either side of 1970, so both tests include it.
                    // In seconds, -1 ns is kept as 0 and lo becomes -999,999,999. A negative hi
                    // needs no widening, because its original was at or below it. On overflow the
                    // builtin still stores the wrapped number, so the limit is assigned over it.
                    if (lo <= 0 && __builtin_sub_overflow(lo, slack, &lo)) lo = INT64_MIN;
                    if (hi >= 0 && __builtin_add_overflow(hi, slack, &hi)) hi = INT64_MAX;
                    stat.min = format_date(lo);
                    stat.max = format_date(hi);
                }
                break;
            }
            case fts::FieldType::F64: {
                FloatMinMax mm;
                for (const auto& s : segments)
                    for (std::uint32_t d = 0; d < s->num_docs(); ++d)
                        if (auto v = first(*s, d)) mm.add(fts::sortable_to_f64(*v));
                if (mm.lo) {
                    stat.min = format_f64(*mm.lo);
                    stat.max = format_f64(*mm.hi);
                }
                break;
            }
            case fts::FieldType::Bool: {
                // false is below true, so two flags are enough, and both loops stop once both are
                // set. With just true seen, min and max are both "true".
                bool seen[2] = {false, false};
                for (const auto& s : segments) {
                    for (std::uint32_t d = 0; d < s->num_docs() && !(seen[0] && seen[1]); ++d)
                        if (auto v = first(*s, d)) seen[*v ? 1 : 0] = true;
                    if (seen[0] && seen[1]) break;
                }
                if (seen[0] || seen[1]) {
                    stat.min = seen[0] ? "false" : "true";
                    stat.max = seen[1] ? "true" : "false";
                }
                break;
            }
            case fts::FieldType::Json:
                break;
        }
        out.push_back(std::move(stat));
    }
    return out;
}

std::string column_stats_json(const std::vector<ColumnStat>& stats, std::uint64_t row_count) {
    // A missing bound is the bare word null, while a text value of null gets quotes, so a reader
    // can tell them apart.
    auto value = [](const std::optional<std::string>& v) { return v ? quoted(*v) : std::string("null"); };
    std::string out = "{\"row_count\":" + std::to_string(row_count) + ",\"columns\":[";
    for (std::size_t i = 0; i < stats.size(); ++i) {
        if (i) out += ",";
        out += "{\"column\":" + quoted(stats[i].column) + ",\"min\":" + value(stats[i].min) +
               ",\"max\":" + value(stats[i].max) + "}";
    }
    return out + "]}";
}

}  // namespace tantivy_client::stats
