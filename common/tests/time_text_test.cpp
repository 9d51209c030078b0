#include <gtest/gtest.h>

#include "common/time_text.hpp"

using namespace qm::time_text;
using std::chrono::nanoseconds;

namespace {

// The instant as UTC text, or "-" when the text did not parse.
std::string shown(const std::optional<Instant>& t) {
    return t ? format_rfc3339(*t, Offset::z) : "-";
}

}  // namespace

TEST(TimeText, ParsesLogTimesUnderEachCallersRules) {
    // Sidecar rules: a space may separate date and time, the pattern takes flexible widths.
    const LogTimeOptions sidecar{{.space_separator = true}, Widths::flexible};
    // Desktop rules: "T" or "t" only, fixed widths.
    const LogTimeOptions desktop{{.space_separator = false}, Widths::fixed};
    struct Case {
        const char* text;
        const char* rfc3339;  // parse_rfc3339 with default options
        const char* sidecar;
        const char* desktop;
    };
    const Case cases[] = {
        {"2024-01-02T03:04:05Z", "2024-01-02T03:04:05Z", "2024-01-02T03:04:05Z", "2024-01-02T03:04:05Z"},
        {"2024-01-02t03:04:05z", "2024-01-02T03:04:05Z", "2024-01-02T03:04:05Z", "2024-01-02T03:04:05Z"},
        {"2024-01-02T03:04:05.123456789123+02:30", "2024-01-02T00:34:05.123456789Z", "2024-01-02T00:34:05.123456789Z",
         "2024-01-02T00:34:05.123456789Z"},
        {"2024-01-01T23:30:00-01:00", "2024-01-02T00:30:00Z", "2024-01-02T00:30:00Z", "2024-01-02T00:30:00Z"},
        {"2024-01-02 03:04:05Z", "2024-01-02T03:04:05Z", "2024-01-02T03:04:05Z", "-"},
        // A leap second is the first instant of the next minute.
        {"2016-12-31T23:59:60.5Z", "2017-01-01T00:00:00.500Z", "2017-01-01T00:00:00.500Z", "2017-01-01T00:00:00.500Z"},
        {"2024-02-29T00:00:00Z", "2024-02-29T00:00:00Z", "2024-02-29T00:00:00Z", "2024-02-29T00:00:00Z"},
        {"2023-02-29T00:00:00Z", "-", "-", "-"},
        {"2024-01-02T24:00:00Z", "-", "-", "-"},
        {"2024-01-02T03:04:61Z", "-", "-", "-"},
        {"2024-01-02T03:04:05", "-", "-", "-"},
        {"2024-01-02T03:04:05+0200", "-", "-", "-"},
        {"2024-01-02T03:04:05+24:00", "-", "-", "-"},
        {"2024-01-02T03:04:05.Z", "-", "-", "-"},
        {"2024-01-02T03:04:05Z ", "-", "-", "-"},
        // Only the pattern takes short fields and a signed year; its "T" and "Z" are upper case.
        {"2024-1-2T3:4:5.25Z", "-", "2024-01-02T03:04:05.250Z", "-"},
        {"+2024-01-02T03:04:05Z", "-", "2024-01-02T03:04:05Z", "-"},
        {"2024-1-2t3:4:5Z", "-", "-", "-"},
        // The limits of the nanosecond clock.
        {"1677-09-21T00:12:44Z", "1677-09-21T00:12:44Z", "1677-09-21T00:12:44Z", "1677-09-21T00:12:44Z"},
        {"1677-09-21T00:12:43Z", "-", "-", "-"},
        {"2262-04-11T23:47:16Z", "2262-04-11T23:47:16Z", "2262-04-11T23:47:16Z", "2262-04-11T23:47:16Z"},
        {"9999-12-31T23:59:59Z", "-", "-", "-"},
        {"", "-", "-", "-"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(shown(parse_rfc3339(c.text)), c.rfc3339) << c.text;
        EXPECT_EQ(shown(parse_log_time(c.text, sidecar)), c.sidecar) << c.text;
        EXPECT_EQ(shown(parse_log_time(c.text, desktop)), c.desktop) << c.text;
    }
}

TEST(TimeText, DaysAndFormatting) {
    EXPECT_EQ(shown(parse_day("2024-03-04")), "2024-03-04T00:00:00Z");
    EXPECT_EQ(shown(parse_day("2024-3-4")), "2024-03-04T00:00:00Z");
    EXPECT_EQ(shown(parse_day("2023-02-29")), "-");
    EXPECT_EQ(shown(parse_day("2024-03-04T")), "-");
    EXPECT_EQ(shown(parse_day("-1-01-01")), "-");

    struct Case {
        std::int64_t ns;
        Offset offset;
        const char* text;
    };
    const Case cases[] = {
        {0, Offset::z, "1970-01-01T00:00:00Z"},
        {0, Offset::plus_zero, "1970-01-01T00:00:00+00:00"},
        {1'000'000, Offset::z, "1970-01-01T00:00:00.001Z"},
        {1'000, Offset::plus_zero, "1970-01-01T00:00:00.000001+00:00"},
        {1, Offset::z, "1970-01-01T00:00:00.000000001Z"},
        {-1, Offset::z, "1969-12-31T23:59:59.999999999Z"},
        {1'700'000'000'120'000'000, Offset::z, "2023-11-14T22:13:20.120Z"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_rfc3339(Instant(nanoseconds(c.ns)), c.offset), c.text);
}
