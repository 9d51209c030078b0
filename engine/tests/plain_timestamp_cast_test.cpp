#include <gtest/gtest.h>

#include <string>

#include "duckdb.hpp"

namespace {

// Instants around every transition of 2024 (a step of about 7 minutes, off the whole second),
// each exact hour of the spring and autumn changes of several zones and a microsecond either
// side, centuries before and after, the era change, and the infinities.
const char* const kInstants = R"(
CREATE TABLE t AS
SELECT v FROM generate_series(TIMESTAMPTZ '2024-01-01 00:00:00.000123+00', TIMESTAMPTZ '2025-01-01 00:00:00+00',
                              INTERVAL '7 minutes 13.000457 seconds') s(v)
UNION ALL
SELECT v FROM generate_series(TIMESTAMPTZ '1850-01-01 00:00:00+00', TIMESTAMPTZ '2100-01-01 00:00:00+00',
                              INTERVAL '9 days 7 hours 13 minutes 17.000123 seconds') s(v)
UNION ALL
SELECT (x + d * INTERVAL '1 microsecond')::TIMESTAMPTZ FROM
  (VALUES (TIMESTAMPTZ '2024-03-10 07:00:00+00'), (TIMESTAMPTZ '2024-11-03 06:00:00+00'),
          (TIMESTAMPTZ '2024-03-31 01:00:00+00'), (TIMESTAMPTZ '2024-10-27 01:00:00+00'),
          (TIMESTAMPTZ '2024-04-06 15:00:00+00'), (TIMESTAMPTZ '2024-10-05 15:30:00+00'),
          (TIMESTAMPTZ '2011-12-30 10:00:00+00'), (TIMESTAMPTZ '1937-07-01 00:00:00+00')) a(x),
  (VALUES (-1), (0), (1)) b(d)
UNION ALL
SELECT v::TIMESTAMPTZ FROM (VALUES ('1969-12-31 23:59:59.999999+00'), ('1970-01-01 00:00:00+00'),
  ('0001-01-01 00:00:00+00'), ('0001-01-01 (BC) 00:00:00+00'), ('1000-06-15 (BC) 12:34:56.789012+00'),
  ('1582-10-10 00:00:00+00'), ('2400-02-29 23:59:59.999999+00'), ('9999-12-31 23:59:59.999999+00'),
  ('infinity'), ('-infinity'), (NULL)) c(v)
)";

struct Db {
    duckdb::DuckDB db{nullptr};
    duckdb::Connection con{db};
    Db() {
        EXPECT_EQ(run(kInstants), "");
        // The same moments as plain times (read in UTC), for the other direction.
        EXPECT_EQ(run("SET TimeZone = 'UTC'"), "");
        EXPECT_EQ(run("CREATE TABLE p AS SELECT v::TIMESTAMP AS n FROM t"), "");
    }
    // The statement's error, or empty.
    std::string run(const std::string& sql) {
        auto r = con.Query(sql);
        return r->HasError() ? r->GetError() : "";
    }
    std::string one(const std::string& sql) {
        auto r = con.Query(sql);
        return r->HasError() ? "error: " + r->GetError() : r->GetValue(0, 0).ToString();
    }
    // Rows where the cast and the calendar's own per-value conversion disagree.
    std::string disagreeing(const std::string& zone, const std::string& where = "TRUE") {
        return one("SELECT count(*) FROM t WHERE (" + where + ") AND v::TIMESTAMP IS DISTINCT FROM timezone('" + zone +
                   "', v)");
    }
    std::string disagreeing_back(const std::string& zone) {
        return one("SELECT count(*) FROM p WHERE n::TIMESTAMPTZ IS DISTINCT FROM timezone('" + zone + "', n)");
    }
};

}  // namespace

// The calendar's own per-value conversions, timezone(zone, v) both ways, are the reference.
TEST(PlainTimestampCast, GivesTheCalendarsReadingInEveryZone) {
    Db d;
    ASSERT_GT(std::stoi(d.one("SELECT count(*) FROM t")), 60000);
    for (const char* zone :
         {"UTC", "America/New_York", "Europe/Dublin", "Europe/Amsterdam", "Asia/Kathmandu", "Australia/Lord_Howe",
          "Pacific/Apia", "Africa/Casablanca", "America/Sao_Paulo", "Etc/GMT+5", "Pacific/Kiritimati"}) {
        SCOPED_TRACE(zone);
        ASSERT_EQ(d.run(std::string("SET TimeZone = '") + zone + "'"), "");
        EXPECT_EQ(d.disagreeing(zone), "0");
        EXPECT_EQ(d.disagreeing_back(zone), "0");
        // Plain day buckets, as the dashboards make them, agree too.
        EXPECT_EQ(d.one("SELECT count(*) FROM (SELECT time_bucket(INTERVAL '1 day', v::TIMESTAMP), count(*) FROM t "
                        "GROUP BY 1 EXCEPT SELECT time_bucket(INTERVAL '1 day', timezone('" +
                        std::string(zone) + "', v)), count(*) FROM t GROUP BY 1)"),
                  "0");
    }
}

TEST(PlainTimestampCast, OtherCalendarsTheRangesEdgesAndTheSwitchAgreeWithTheEngine) {
    Db d;
    ASSERT_EQ(d.run("SET TimeZone = 'Asia/Tokyo'"), "");
    ASSERT_EQ(d.run("SET Calendar = 'japanese'"), "");
    EXPECT_EQ(d.disagreeing("Asia/Tokyo", "v BETWEEN '2024-01-01' AND '2025-01-01'"), "0");
    ASSERT_EQ(d.run("SET TimeZone = 'UTC'"), "");
    EXPECT_EQ(d.disagreeing_back("UTC"), "0");
    ASSERT_EQ(d.run("SET Calendar = 'gregorian'"), "");

    // Where the zone's offset takes a value past the last or first timestamp, both fail alike.
    ASSERT_EQ(d.run("SET TimeZone = 'UTC'"), "");
    ASSERT_EQ(d.run("CREATE TABLE edge AS SELECT TIMESTAMPTZ '294247-01-10 04:00:54.775806+00' AS hi, "
                    "TIMESTAMPTZ '290309-12-22 (BC) 00:00:00+00' AS lo"),
              "");
    for (const char* zone : {"Pacific/Kiritimati", "America/New_York", "UTC"}) {
        SCOPED_TRACE(zone);
        ASSERT_EQ(d.run(std::string("SET TimeZone = '") + zone + "'"), "");
        for (const char* col : {"hi", "lo"}) {
            const std::string ours = d.one(std::string("SELECT ") + col + "::TIMESTAMP::VARCHAR FROM edge");
            EXPECT_EQ(ours, d.one(std::string("SELECT timezone('") + zone + "', " + col + ")::VARCHAR FROM edge"));
            const std::string plain = std::string("(") + col + " AT TIME ZONE 'UTC')";
            EXPECT_EQ(d.one("SELECT " + plain + "::TIMESTAMPTZ::VARCHAR FROM edge"),
                      d.one(std::string("SELECT timezone('") + zone + "', " + plain + ")::VARCHAR FROM edge"));
        }
    }

    ASSERT_EQ(d.run("SET disable_timestamptz_casts = true"), "");
    EXPECT_NE(d.run("SELECT v::TIMESTAMP FROM t").find("has been disabled"), std::string::npos);
    EXPECT_NE(d.run("SELECT n::TIMESTAMPTZ FROM p").find("has been disabled"), std::string::npos);
}
