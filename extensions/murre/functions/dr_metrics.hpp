#pragma once
// The snapshot DR status as numeric metric rows: per upload target (labelled with its group,
// catalog and tenant), a derived staleness age per target, and the process-wide counters.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace duckdb::murre {

struct MurreSnapshotDRMetricRow {
    std::string metric_name;
    double value = 0;
    std::string group_id;
    std::string catalog_id;
    std::string tenant_id;
    std::string source;
};

using MurreStatusRows = std::vector<std::pair<std::string, std::string>>;

// "true" 1, "false" 0, else a finite decimal number that spans the whole text (leading white
// space allowed); nothing for anything else. Independent of the process locale.
std::optional<double> MurreParseDRMetricValue(std::string_view text);

std::vector<MurreSnapshotDRMetricRow> MurreSnapshotDRMetricRows(const MurreStatusRows& status, uint64_t now_micros);

}  // namespace duckdb::murre
