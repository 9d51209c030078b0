/*
 * Converts between zoned and plain timestamps by shifting the raw microsecond value wherever a
 * zone offset settles the answer, and through ICU calendar fields elsewhere. Binding captures the
 * session's calendar and zone; each vector then works on its own clone of that calendar. Zoned to
 * plain caches the offset for the span between two zone transitions, while plain to zoned shifts
 * only in zones with a single offset. The choice falls back value by value, so one vector may use
 * both ways.
 */
#include "engine/functions/plain_timestamp_cast.hpp"

#include <cmath>
#include <cstring>
#include <limits>

#include "duckdb/common/exception.hpp"
#include "duckdb/common/exception/conversion_exception.hpp"
#include "duckdb/common/operator/add.hpp"
#include "duckdb/common/types/date.hpp"
#include "duckdb/common/types/time.hpp"
#include "duckdb/common/types/timestamp.hpp"
#include "duckdb/common/vector_operations/unary_executor.hpp"
#include "duckdb/function/cast/cast_function_set.hpp"
#include "duckdb/function/cast_rules.hpp"
#include "duckdb/main/config.hpp"
#include "duckdb/main/extension/extension_loader.hpp"
#include "duckdb/main/settings.hpp"
#include "icu-datefunc.hpp"
#include "unicode/basictz.h"
#include "unicode/tztrans.h"

namespace duckdb {
namespace {

// The calendar's own reading of an instant's fields in its zone, value by value.
timestamp_t by_fields(icu::Calendar* calendar, timestamp_t instant) {
    // SetTime places the calendar on the whole millisecond and returns the microseconds left over.
    // The millisecond field is added back below: for .123456 s, 456 + 123 * 1000 = 123456.
    auto micros = int32_t(ICUDateFunc::SetTime(calendar, instant));
    const auto era = ICUDateFunc::ExtractField(calendar, UCAL_ERA);
    const auto year = ICUDateFunc::ExtractField(calendar, UCAL_YEAR);
    const auto mm = ICUDateFunc::ExtractField(calendar, UCAL_MONTH) + 1;
    const auto dd = ICUDateFunc::ExtractField(calendar, UCAL_DATE);
    date_t date;
    // Era 0 is BC, where years count backwards without a year zero: 1 BC becomes year 0 and 44 BC
    // becomes -43.
    if (!Date::TryFromDate(era ? year : (-year + 1), mm, dd, date))
        throw ConversionException("Unable to convert TIMESTAMPTZ to local date");
    const auto hr = ICUDateFunc::ExtractField(calendar, UCAL_HOUR_OF_DAY);
    const auto mn = ICUDateFunc::ExtractField(calendar, UCAL_MINUTE);
    const auto secs = ICUDateFunc::ExtractField(calendar, UCAL_SECOND);
    micros += ICUDateFunc::ExtractField(calendar, UCAL_MILLISECOND) * int32_t(Interval::MICROS_PER_MSEC);
    timestamp_t naive;
    if (!Timestamp::TryFromDatetime(date, Time::FromTime(hr, mn, secs, micros), naive))
        throw ConversionException("Unable to convert TIMESTAMPTZ to local TIMESTAMP");
    return naive;
}

// A Gregorian calendar's fields are the instant moved by its zone's offset then, and that offset
// holds from one transition of the zone to the next: one lookup serves the whole span.
class ZoneOffsets {
   public:
    explicit ZoneOffsets(const icu::BasicTimeZone* zone) : zone_(zone) {}

    // The offset at `millis`, in microseconds; false when the zone cannot tell.
    bool at(double millis, int64_t& offset_us) {
        // No zone was given, either because the calendar is not Gregorian or because its zone
        // cannot list transitions. Returning false sends the value to by_fields.
        if (!zone_) return false;
        // The span includes its start but not its end, so the instant of a transition already has
        // the new offset. Values that stay within one span cost a single lookup.
        if (!(millis >= from_ && millis < to_) && !look_up(millis)) return false;
        offset_us = offset_us_;
        return true;
    }

   private:
    // Finds the offset at an instant together with the span in which it holds. The `false` given
    // to getOffset says that `millis` is UTC, not local time.
    bool look_up(double millis) {
        UErrorCode status = U_ZERO_ERROR;
        int32_t raw = 0, dst = 0;
        zone_->getOffset(millis, false, raw, dst, status);
        if (U_FAILURE(status)) return false;
        icu::TimeZoneTransition transition;
        // Inclusive here and exclusive below, so an instant exactly on a transition begins its own
        // span. A side without a transition is unbounded, which is why UTC needs only one lookup.
        from_ = zone_->getPreviousTransition(millis, true, transition) ? transition.getTime()
                                                                       : -std::numeric_limits<double>::infinity();
        to_ = zone_->getNextTransition(millis, false, transition) ? transition.getTime()
                                                                  : std::numeric_limits<double>::infinity();
        if (!(millis >= from_ && millis < to_)) return false;
        // Both parts are in milliseconds. New York in summer has -18000000 + 3600000 = -14400000,
        // which is four hours behind UTC.
        offset_us_ = int64_t(raw + dst) * Interval::MICROS_PER_MSEC;
        return true;
    }

    const icu::BasicTimeZone* zone_;
    double from_ = 0, to_ = 0;  // an empty span until the first lookup
    int64_t offset_us_ = 0;
};

// The calendar counts milliseconds in a double: past 2^53 of them (some 285,000 years from 1970)
// its fields are its own rounding, which values that far out keep.
constexpr double kExactMillis = 9007199254740992.0 - 2 * 86400000.0;

bool to_naive(Vector& source, Vector& result, idx_t count, CastParameters& parameters) {
    auto& info = parameters.cast_data->Cast<ICUDateFunc::CastData>().info->Cast<ICUDateFunc::BindData>();
    // Reading fields moves the calendar, and the bind data may be shared by threads, so each call
    // works on a clone.
    CalendarPtr calendar(info.calendar->clone());
    const bool gregorian = std::strcmp(calendar->getType(), "gregorian") == 0;
    ZoneOffsets offsets(gregorian ? dynamic_cast<const icu::BasicTimeZone*>(&calendar->getTimeZone()) : nullptr);
    UnaryExecutor::Execute<timestamp_t, timestamp_t>(source, result, count, [&](timestamp_t instant) {
        // Infinity and -infinity have no fields or offset and pass through unchanged.
        if (!Timestamp::IsFinite(instant)) return instant;
        int64_t millis = instant.value / Interval::MICROS_PER_MSEC;
        // Integer division rounds towards zero, but the lookup needs the millisecond the instant
        // lies in. One microsecond before 1970 gives 0 with remainder -1, corrected to -1;
        // otherwise an instant just before a transition could get the offset that follows it.
        if (instant.value % Interval::MICROS_PER_MSEC < 0) --millis;
        int64_t offset = 0, naive = 0;
        if (std::abs(double(millis)) < kExactMillis && offsets.at(double(millis), offset) &&
            TryAddOperator::Operation(instant.value, offset, naive))
            return timestamp_t(naive);
        // Other calendars, and the far ends of the range, where the fields decide (or fail).
        return by_fields(calendar.get(), instant);
    });
    return true;
}

BoundCastInfo bind_to_naive(BindCastInput& input, const LogicalType&, const LogicalType&) {
    if (!input.context) throw InternalException("Missing context for TIMESTAMPTZ to TIMESTAMP cast.");
    // Checked while binding, so a disabled cast fails when the query is planned, even if it would
    // touch no rows.
    if (DBConfig::GetSetting<DisableTimestamptzCastsSetting>(*input.context))
        throw BinderException(
            "Casting from TIMESTAMP WITH TIME ZONE to TIMESTAMP without an explicit time zone "
            "has been disabled  - use \"AT TIME ZONE ...\"");
    return BoundCastInfo(to_naive, make_uniq<ICUDateFunc::CastData>(make_uniq<ICUDateFunc::BindData>(*input.context)));
}

// The instant the calendar gives for a plain timestamp's fields in its zone, value by value.
timestamp_t from_fields(icu::Calendar* calendar, timestamp_t naive) {
    date_t date;
    dtime_t time;
    Timestamp::Convert(naive, date, time);
    int32_t year, mm, dd, hr, mn, secs, frac;
    Date::Convert(date, year, mm, dd);
    Time::Convert(time, hr, mn, secs, frac);
    calendar->set(UCAL_YEAR, year);
    // ICU counts months from 0.
    calendar->set(UCAL_MONTH, int32_t(mm - 1));
    calendar->set(UCAL_DATE, dd);
    calendar->set(UCAL_HOUR_OF_DAY, hr);
    calendar->set(UCAL_MINUTE, mn);
    calendar->set(UCAL_SECOND, secs);
    // The calendar holds only milliseconds. A fraction of 123456 microseconds sets 123 here, and
    // the other 456 go to GetTime to be added to the result.
    calendar->set(UCAL_MILLISECOND, frac / int32_t(Interval::MICROS_PER_MSEC));
    return ICUDateFunc::GetTime(calendar, uint64_t(frac % Interval::MICROS_PER_MSEC));
}

// A plain time names one instant only where the zone never changes its offset (UTC and the
// fixed zones); elsewhere the calendar resolves skipped and repeated times its own way.
bool fixed_offset(const icu::Calendar& calendar, int64_t& offset_us) {
    if (std::strcmp(calendar.getType(), "gregorian") != 0) return false;
    const auto* zone = dynamic_cast<const icu::BasicTimeZone*>(&calendar.getTimeZone());
    icu::TimeZoneTransition transition;
    // The search begins far before any timestamp, so a single change in the zone's history is
    // enough to refuse it, even if its offset is constant today.
    if (!zone || zone->useDaylightTime() || zone->getNextTransition(-kExactMillis * 2, false, transition)) return false;
    offset_us = int64_t(zone->getRawOffset()) * Interval::MICROS_PER_MSEC;
    return true;
}

bool from_naive(Vector& source, Vector& result, idx_t count, CastParameters& parameters) {
    auto& info = parameters.cast_data->Cast<ICUDateFunc::CastData>().info->Cast<ICUDateFunc::BindData>();
    CalendarPtr calendar(info.calendar->clone());
    int64_t offset = 0;
    const bool fixed = fixed_offset(*calendar, offset);
    UnaryExecutor::Execute<timestamp_t, timestamp_t>(source, result, count, [&](timestamp_t naive) {
        if (!Timestamp::IsFinite(naive)) return naive;
        // Only the magnitude matters here, so no rounding down is needed. The bound also keeps the
        // subtraction from overflowing: it stays about 2 * 10^17 microseconds below the 64-bit
        // limit, far more than any zone offset. In a fixed +02:00 zone, 12:00 becomes 10:00 UTC.
        if (fixed && std::abs(double(naive.value / Interval::MICROS_PER_MSEC)) < kExactMillis)
            return timestamp_t(naive.value - offset);
        return from_fields(calendar.get(), naive);
    });
    return true;
}

BoundCastInfo bind_from_naive(BindCastInput& input, const LogicalType&, const LogicalType&) {
    if (!input.context) throw InternalException("Missing context for TIMESTAMP to TIMESTAMPTZ cast.");
    if (DBConfig::GetSetting<DisableTimestamptzCastsSetting>(*input.context))
        throw BinderException(
            "Casting from TIMESTAMP to TIMESTAMP WITH TIME ZONE without an explicit time zone "
            "has been disabled  - use \"AT TIME ZONE ...\"");
    return BoundCastInfo(from_naive,
                         make_uniq<ICUDateFunc::CastData>(make_uniq<ICUDateFunc::BindData>(*input.context)));
}

}  // namespace

void PlainTimestampCast::Register(ExtensionLoader& loader) {
    loader.RegisterCastFunction(LogicalType::TIMESTAMP_TZ, LogicalType::TIMESTAMP, bind_to_naive);
    auto& casts = DBConfig::GetConfig(loader.GetDatabaseInstance()).GetCastFunctions();
    // Registered with the engine's own implicit cost, so that the binder can still apply this cast
    // without an explicit CAST and ranks it as usual.
    casts.RegisterCastFunction(LogicalType::TIMESTAMP, LogicalType::TIMESTAMP_TZ, bind_from_naive,
                               CastRules::ImplicitCast(LogicalType::TIMESTAMP, LogicalType::TIMESTAMP_TZ));
}

}  // namespace duckdb
