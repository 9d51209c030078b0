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

namespace {

constexpr std::string_view kIdentity[] = {":group_id", ":catalog_id", ":tenant_id"};

// Targets in the order they are first named; the index finds a prefix's entry by a view that
// outlives the build.
class MetricsBuilder {
public:
    explicit MetricsBuilder(size_t targets) {
        index_.reserve(targets + 1);
        out_.targets.reserve(targets);
        out_.rows.reserve(targets * 6 + 32);
    }

    uint32_t Target(std::string_view prefix) {
        auto [it, added] = index_.try_emplace(prefix, static_cast<uint32_t>(out_.targets.size()));
        if (added) out_.targets.emplace_back();
        return it->second;
    }
    MurreSnapshotDRMetrics::Target& At(uint32_t t) { return out_.targets[t]; }

    // A status row that names one of a target's ids.
    void Name(const std::string& key, const std::string& value) {
        for (size_t i = 0; i < 3; ++i) {
            if (!EndsWith(key, kIdentity[i])) continue;
            auto& target = At(Target(std::string_view(key).substr(0, key.size() - kIdentity[i].size())));
            (i == 0 ? target.group_id : i == 1 ? target.catalog_id : target.tenant_id) = value;
            return;
        }
    }

    void Metric(uint32_t m, uint32_t t, double value) {
        out_.rows.push_back({m, t, value});
        if (m == kLastUploadedAt) {
            out_.targets[t].last_uploaded_at = !(value > 0)                      ? 0
                                               : value >= 18446744073709551615.0 ? UINT64_MAX
                                                                                 : static_cast<uint64_t>(value);
        }
    }

    // A status row that is a target's metric, when its prefix names a target.
    void Metric(const std::string& key, const std::string& value) {
        if (out_.targets.empty()) return;
        for (uint32_t m = 0; m < std::size(kSuffixes); ++m) {
            if (!EndsWith(key, kSuffixes[m])) continue;
            auto it = index_.find(std::string_view(key).substr(0, key.size() - kSuffixes[m].size()));
            if (it == index_.end()) return;
            if (auto parsed = MurreParseDRMetricValue(value)) Metric(m, it->second, *parsed);
            return;
        }
    }

    void Ages(uint64_t now_micros) {
        for (uint32_t t = 0; t < out_.targets.size(); ++t) {
            auto last = out_.targets[t].last_uploaded_at;
            uint64_t age = last >= 1 && last <= now_micros ? now_micros - last : 0;
            out_.rows.push_back({kStaleAge, t, static_cast<double>(age)});
        }
    }

    void Process(const std::string& key, const std::string& value) {
        if (!IsProcessKey(key)) return;
        if (auto parsed = MurreParseDRMetricValue(value)) {
            out_.rows.push_back({MurreSnapshotDRMetrics::kProcess, static_cast<uint32_t>(out_.process_names.size()),
                                 *parsed});
            out_.process_names.push_back("murre_snapshot_" + key);
        }
    }

    static bool IsProcessKey(std::string_view key) {
        return key.starts_with("dr_async_") || key.starts_with("dr_schedule_");
    }

    MurreSnapshotDRMetrics Take() { return std::move(out_); }

private:
    std::unordered_map<std::string_view, uint32_t> index_;
    MurreSnapshotDRMetrics out_;
};

}  // namespace

MurreSnapshotDRMetrics MurreBuildSnapshotDRMetrics(const MurreStatusRows& status, uint64_t now_micros) {
    MetricsBuilder build(status.size() / 8);
    for (auto& [key, value] : status) build.Name(key, value);
    for (auto& [key, value] : status) build.Metric(key, value);
    build.Ages(now_micros);
    for (auto& [key, value] : status) build.Process(key, value);
    return build.Take();
}

// An identity's rows are keyed "<prefix>:<field>", so its ids name the target of its prefix and
// its five numeric fields are that target's metrics, read as their text would be read. The few
// rows that follow the identities go the text way.
MurreSnapshotDRMetrics MurreBuildSnapshotDRMetrics(const MurreSnapshotDRStatusRecords& status, uint64_t now_micros) {
    auto& identities = status.identities;
    MetricsBuilder build(identities.size());
    std::vector<std::string> prefixes;
    prefixes.reserve(identities.size());  // never reallocated: the index holds views of them
    std::vector<uint32_t> target_of(identities.size());
    for (size_t i = 0; i < identities.size(); ++i) {
        auto& r = identities[i];
        prefixes.push_back(r.group_id + ":" + r.catalog_id + ":" + r.tenant_id);
        target_of[i] = build.Target(prefixes.back());
        auto& target = build.At(target_of[i]);
        target.group_id = r.group_id;
        target.catalog_id = r.catalog_id;
        target.tenant_id = r.tenant_id;
    }
    for (auto& [key, value] : status.counters) build.Name(key, value);
    for (size_t i = 0; i < identities.size(); ++i) {
        auto& r = identities[i];
        auto t = target_of[i];
        // The text of a number, read back, is the number rounded to a double.
        build.Metric(0, t, r.stale ? 1.0 : 0.0);
        build.Metric(1, t, static_cast<double>(r.last_uploaded_index));
        build.Metric(2, t, static_cast<double>(r.last_uploaded_at_micros));
        build.Metric(3, t, static_cast<double>(r.attempts));
        build.Metric(4, t, static_cast<double>(r.failures));
    }
    for (auto& [key, value] : status.counters) build.Metric(key, value);
    build.Ages(now_micros);
    // A key begins with the group id, so only such a group's rows can be process-wide ones.
    MurreStatusRows rows;
    for (auto& r : identities) {
        if (!MetricsBuilder::IsProcessKey(r.group_id)) continue;
        rows.clear();
        MurreAppendSnapshotDRStatusRows(r, rows);
        for (auto& [key, value] : rows) build.Process(key, value);
    }
    for (auto& [key, value] : status.counters) build.Process(key, value);
    return build.Take();
}

std::vector<MurreSnapshotDRMetricRow> MurreSnapshotDRMetricRows(const MurreSnapshotDRMetrics& metrics) {
    std::vector<MurreSnapshotDRMetricRow> rows;
    rows.reserve(metrics.rows.size());
    for (auto& row : metrics.rows) {
        if (row.metric == MurreSnapshotDRMetrics::kProcess) {
            rows.push_back({metrics.process_names[row.ref], row.value, "", "", "", "process"});
            continue;
        }
        auto& target = metrics.targets[row.ref];
        rows.push_back({std::string(kNames[row.metric]), row.value, std::string(target.group_id),
                        std::string(target.catalog_id), std::string(target.tenant_id), "duckdb"});
    }
    return rows;
}

std::vector<MurreSnapshotDRMetricRow> MurreSnapshotDRMetricRows(const MurreStatusRows& status, uint64_t now_micros) {
    return MurreSnapshotDRMetricRows(MurreBuildSnapshotDRMetrics(status, now_micros));
}

}  // namespace duckdb::murre
