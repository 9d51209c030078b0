#pragma once
// Smallest and largest value of every fast field of an index, and their JSON text.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tantivy-client/fts/schema.hpp"
#include "tantivy-client/fts/segment_format.hpp"

namespace tantivy_client::stats {

struct ColumnStat {
    std::string column;
    std::optional<std::string> min, max;  // both or neither
};

// Fields in schema order; fields that are not fast, and JSON fields, are left out. Date columns
// kept coarser than nanoseconds report bounds widened to the end of their unit, so that no
// stored instant lies outside them.
std::vector<ColumnStat> collect_column_stats(const std::vector<std::shared_ptr<fts::SegmentReader>>& segments,
                                             const fts::Schema& schema);

// {"row_count":R,"columns":[{"column":"C","min":"A","max":"B"},...]}, every value a JSON string
// or null, control characters escaped.
std::string column_stats_json(const std::vector<ColumnStat>& stats, std::uint64_t row_count);

// "%Y-%m-%d %H:%M:%S" and six digits of microseconds, in UTC, the rest cut off.
std::string format_date(std::int64_t nanos);

// Shortest text that reads back as the same number, never with an exponent.
std::string format_f64(double v);

}  // namespace tantivy_client::stats
