#include "extensions/murre/functions/dr_metrics.hpp"

#include <charconv>
#include <cmath>
#include <unordered_map>
#include <vector>

namespace duckdb::murre {
namespace {

struct Target {
    std::string group_id, catalog_id, tenant_id;
    uint64_t last_uploaded_at = 0;
};

struct PerTargetMetric {
    std::string_view suffix;
    const char* name;
};

constexpr PerTargetMetric kPerTarget[] = {
    {":dr_stale", "murre_snapshot_dr_stale"},
    {":last_uploaded_index", "murre_snapshot_dr_last_uploaded_index"},
    {":last_uploaded_at_micros", "murre_snapshot_dr_last_uploaded_at_micros"},
    {":attempts", "murre_snapshot_dr_upload_attempts_total"},
    {":failures", "murre_snapshot_dr_upload_failures_total"},
};

bool EndsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

std::optional<double> MurreParseDRMetricValue(std::string_view text) {
    if (text == "true") return 1.0;
    if (text == "false") return 0.0;
    size_t start = 0;
    while (start < text.size() && IsSpace(text[start])) ++start;
    auto begin = text.data() + start;
    auto end = text.data() + text.size();
    // from_chars takes no leading '+', which the C library's conversion accepts.
    if (begin != end && *begin == '+' && end - begin > 1 && begin[1] != '-') ++begin;
    double value = 0;
    auto [stop, error] = std::from_chars(begin, end, value, std::chars_format::general);
    // "nan" and "inf" are no measurements; the C library would have taken them.
    if (error != std::errc() || stop != end || begin == end || !std::isfinite(value)) return std::nullopt;
    return value;
}

std::vector<MurreSnapshotDRMetricRow> MurreSnapshotDRMetricRows(const MurreStatusRows& status, uint64_t now_micros) {
    static constexpr std::string_view kIdentity[] = {":group_id", ":catalog_id", ":tenant_id"};
    // Targets in the order they are first named; the index finds a prefix's entry.
    std::vector<Target> targets;
    std::unordered_map<std::string, size_t> index;
    for (auto& [key, value] : status) {
        for (size_t i = 0; i < 3; ++i) {
            if (!EndsWith(key, kIdentity[i])) continue;
            auto [it, added] = index.try_emplace(key.substr(0, key.size() - kIdentity[i].size()), targets.size());
            if (added) targets.emplace_back();
            auto& target = targets[it->second];
            (i == 0 ? target.group_id : i == 1 ? target.catalog_id : target.tenant_id) = value;
            break;
        }
    }
    std::vector<MurreSnapshotDRMetricRow> rows;
    if (!targets.empty()) {
        for (auto& [key, value] : status) {
            for (auto& metric : kPerTarget) {
                if (!EndsWith(key, metric.suffix)) continue;
                auto it = index.find(key.substr(0, key.size() - metric.suffix.size()));
                if (it == index.end()) continue;
                auto parsed = MurreParseDRMetricValue(value);
                if (!parsed) continue;
                auto& target = targets[it->second];
                rows.push_back({metric.name, *parsed, target.group_id, target.catalog_id, target.tenant_id, "duckdb"});
                if (metric.suffix == ":last_uploaded_at_micros") {
                    double v = *parsed;
                    target.last_uploaded_at = !(v > 0)                      ? 0
                                              : v >= 18446744073709551615.0 ? UINT64_MAX
                                                                            : static_cast<uint64_t>(v);
                }
                break;
            }
        }
    }
    for (auto& target : targets) {
        auto last = target.last_uploaded_at;
        uint64_t age = last >= 1 && last <= now_micros ? now_micros - last : 0;
        rows.push_back({"murre_snapshot_dr_stale_age_micros", static_cast<double>(age), target.group_id,
                        target.catalog_id, target.tenant_id, "duckdb"});
    }
    for (auto& [key, value] : status) {
        if (key.rfind("dr_async_", 0) != 0 && key.rfind("dr_schedule_", 0) != 0) continue;
        if (auto parsed = MurreParseDRMetricValue(value)) {
            rows.push_back({"murre_snapshot_" + key, *parsed, "", "", "", "process"});
        }
    }
    return rows;
}

}  // namespace duckdb::murre
