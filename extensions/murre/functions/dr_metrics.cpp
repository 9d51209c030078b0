#include "extensions/murre/functions/dr_metrics.hpp"

#include <charconv>
#include <cmath>
#include <unordered_map>
#include <vector>

namespace duckdb::murre {
namespace {

// The per-target metrics by key suffix, in the order they are tried; then the derived age.
constexpr std::string_view kSuffixes[] = {":dr_stale", ":last_uploaded_index", ":last_uploaded_at_micros", ":attempts",
                                          ":failures"};
constexpr std::string_view kNames[] = {
    "murre_snapshot_dr_stale",
    "murre_snapshot_dr_last_uploaded_index",
    "murre_snapshot_dr_last_uploaded_at_micros",
    "murre_snapshot_dr_upload_attempts_total",
    "murre_snapshot_dr_upload_failures_total",
    "murre_snapshot_dr_stale_age_micros",
};
constexpr uint32_t kLastUploadedAt = 2;
constexpr uint32_t kStaleAge = 5;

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

const std::string_view* MurreSnapshotDRMetrics::Names() {
    return kNames;
}

MurreSnapshotDRMetrics MurreBuildSnapshotDRMetrics(const MurreStatusRows& status, uint64_t now_micros) {
    static constexpr std::string_view kIdentity[] = {":group_id", ":catalog_id", ":tenant_id"};
    MurreSnapshotDRMetrics out;
    auto& targets = out.targets;
    auto& rows = out.rows;
    // Targets in the order they are first named; the index finds a prefix's entry. Prefixes are
    // views of the status keys.
    std::unordered_map<std::string_view, uint32_t> index;
    index.reserve(status.size() / 8 + 1);
    for (auto& [key, value] : status) {
        for (size_t i = 0; i < 3; ++i) {
            if (!EndsWith(key, kIdentity[i])) continue;
            auto prefix = std::string_view(key).substr(0, key.size() - kIdentity[i].size());
            auto [it, added] = index.try_emplace(prefix, static_cast<uint32_t>(targets.size()));
            if (added) targets.emplace_back();
            auto& target = targets[it->second];
            (i == 0 ? target.group_id : i == 1 ? target.catalog_id : target.tenant_id) = value;
            break;
        }
    }
    rows.reserve(targets.size() * 6 + 32);
    if (!targets.empty()) {
        for (auto& [key, value] : status) {
            for (uint32_t m = 0; m < std::size(kSuffixes); ++m) {
                if (!EndsWith(key, kSuffixes[m])) continue;
                auto it = index.find(std::string_view(key).substr(0, key.size() - kSuffixes[m].size()));
                if (it == index.end()) continue;
                auto parsed = MurreParseDRMetricValue(value);
                if (!parsed) continue;
                rows.push_back({m, it->second, *parsed});
                if (m == kLastUploadedAt) {
                    double v = *parsed;
                    targets[it->second].last_uploaded_at = !(v > 0)                      ? 0
                                                           : v >= 18446744073709551615.0 ? UINT64_MAX
                                                                                         : static_cast<uint64_t>(v);
                }
                break;
            }
        }
    }
    for (uint32_t t = 0; t < targets.size(); ++t) {
        auto last = targets[t].last_uploaded_at;
        uint64_t age = last >= 1 && last <= now_micros ? now_micros - last : 0;
        rows.push_back({kStaleAge, t, static_cast<double>(age)});
    }
    for (uint32_t r = 0; r < status.size(); ++r) {
        auto& key = status[r].first;
        if (key.rfind("dr_async_", 0) != 0 && key.rfind("dr_schedule_", 0) != 0) continue;
        if (auto parsed = MurreParseDRMetricValue(status[r].second)) {
            rows.push_back({MurreSnapshotDRMetrics::kProcess, r, *parsed});
        }
    }
    return out;
}

std::vector<MurreSnapshotDRMetricRow> MurreSnapshotDRMetricRows(const MurreStatusRows& status, uint64_t now_micros) {
    auto metrics = MurreBuildSnapshotDRMetrics(status, now_micros);
    std::vector<MurreSnapshotDRMetricRow> rows;
    rows.reserve(metrics.rows.size());
    for (auto& row : metrics.rows) {
        if (row.metric == MurreSnapshotDRMetrics::kProcess) {
            rows.push_back({"murre_snapshot_" + status[row.ref].first, row.value, "", "", "", "process"});
            continue;
        }
        auto& target = metrics.targets[row.ref];
        rows.push_back({std::string(kNames[row.metric]), row.value, std::string(target.group_id),
                        std::string(target.catalog_id), std::string(target.tenant_id), "duckdb"});
    }
    return rows;
}

}  // namespace duckdb::murre
