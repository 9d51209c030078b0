#pragma once
// The casts between TIMESTAMP WITH TIME ZONE and TIMESTAMP, without asking the calendar for
// every value.
#include "duckdb.hpp"
#include "duckdb/main/extension/extension_loader.hpp"

namespace duckdb {

// They give what the calendar extension's own casts give, in the session's time zone and
// calendar. In the Gregorian calendar, zoned to plain looks the zone's offset up once per span
// between two of the zone's transitions rather than once per value, and plain to zoned takes
// the offset of a zone that never changes it (UTC among them). Register them before the
// calendar extension loads: the first cast registered for a pair of types is the one used.
struct PlainTimestampCast {
    static void Register(ExtensionLoader& loader);
};

}  // namespace duckdb
