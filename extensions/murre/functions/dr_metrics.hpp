#pragma once
// The snapshot DR status as numeric metric rows: per upload target (labelled with its group,
// catalog and tenant), a derived staleness age per target, and the process-wide counters.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "extensions/murre/snapshots/dr_status.hpp"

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

// The metric rows in a compact form that refers into the status it was built from (which must
// outlive it): a row names its target, or for a process-wide row its metric name.
struct MurreSnapshotDRMetrics {
    struct Target {
        std::string_view group_id, catalog_id, tenant_id;
        uint64_t last_uploaded_at = 0;
    };
    struct Row {
        uint32_t metric;  // an index into Names(), or kProcess
        uint32_t ref;     // the target, or for kProcess an index into process_names
        double value;
    };
    static constexpr uint32_t kProcess = 6;
    // The per-target metric names, then the staleness age.
    static const std::string_view* Names();

    std::vector<Target> targets;
    std::vector<Row> rows;
    std::vector<std::string> process_names;  // "murre_snapshot_" and the status key
};

MurreSnapshotDRMetrics MurreBuildSnapshotDRMetrics(const MurreStatusRows& status, uint64_t now_micros);
// The same rows from the status before it is written out as text, without a string per status row.
MurreSnapshotDRMetrics MurreBuildSnapshotDRMetrics(const MurreSnapshotDRStatusRecords& status, uint64_t now_micros);

std::vector<MurreSnapshotDRMetricRow> MurreSnapshotDRMetricRows(const MurreSnapshotDRMetrics& metrics);
std::vector<MurreSnapshotDRMetricRow> MurreSnapshotDRMetricRows(const MurreStatusRows& status, uint64_t now_micros);

}  // namespace duckdb::murre
