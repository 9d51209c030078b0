#pragma once
// Codex token accounting: one usage event per model request, with repeats and the replay
// of a parent rollout at the start of a forked one kept out of the sums.
#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "duckdb-ffi/connection.hpp"
#include "src/ingest/parsed_row.hpp"
#include "src/ingest/source_reader.hpp"

namespace ingest::codex_parser {

struct UsageCounts {
    std::int64_t input = 0, cached = 0, output = 0, reasoning = 0, total = 0;
    bool operator==(const UsageCounts&) const = default;
    bool no_tokens() const { return input == 0 && cached == 0 && output == 0 && reasoning == 0; }
};

using UsageKeySet = orchestrator::CodexUsageKeys;

// A fork baseline entry, in the order input, cached input, output, reasoning, total.
UsageCounts from_tuple(const std::array<std::int64_t, 5>& t);
std::array<std::int64_t, 5> to_tuple(const UsageCounts& c);

// The counts of a usage object, each from the first of its keys holding a usable number.
UsageCounts parse_usage(const nlohmann::json& obj);

// Counts of one token_count event from its "info" object; updates `previous_total`.
std::optional<UsageCounts> token_usage_delta(const nlohmann::json& info, std::optional<UsageCounts>& previous_total);

// "model", else "model_name", else "metadata"."model".
std::optional<std::string> event_model(const nlohmann::json& obj);

// "fast" for fast/priority, "standard" for standard/default (ASCII case-insensitive).
std::optional<std::string> normalize_service_tier(std::string_view tier);

struct UsageEvent {
    std::string event_key;
    Timestamp ts;
    std::string model;
    UsageCounts counts;
    OptText service_tier;
    bool is_new = false;
};

// The per-read accounting state of one rollout.
struct UsageAccounting {
    enum class Mode { baseline, window, counting };

    std::optional<UsageCounts> previous_total;
    std::vector<UsageCounts> baseline;
    std::size_t baseline_index = 0;
    std::optional<Timestamp> replay_window;
    Mode mode = Mode::counting;
    // Keys stored before this file (read only), and keys emitted by earlier turns of this read.
    const UsageKeySet* known_before = nullptr;
    UsageKeySet emitted;
    // Stored keys of this rollout's open turn, counted for the time being: the read replaces them.
    UsageKeySet reopened;

    bool is_known(const std::string& key) const {
        return emitted.count(key) || (known_before && known_before->count(key) && !reopened.count(key));
    }
};

// Handles one token_count payload at time `ts`. Returns the event to buffer in the turn, or
// nothing when the line adds no usage or belongs to a replay. `state_model` is the rollout's
// current model (a model named by the line replaces it); `speed` the rollout's tier text.
std::optional<UsageEvent> handle_token_count(UsageAccounting& acc, const nlohmann::json& payload, Timestamp ts,
                                             OptText& state_model, const OptText& speed, UsageKeySet& turn_usage_keys);

// A Codex "timestamp": integer seconds (milliseconds from 10^12 on), as a number or a signed
// decimal text, or RFC 3339 text. Empty when it is none of these.
std::optional<Timestamp> codex_time(const nlohmann::json& value);
// The time of a rollout line; 1970-01-01 when it has no readable "timestamp".
Timestamp line_timestamp(const nlohmann::json& line);

// The key shared by every rollout that reports the same request.
std::string usage_event_key(Timestamp ts, const std::string& model, const UsageCounts& c);

// Folds repeated events of one batch into their first occurrence: tiers merge (standard
// wins over fast; other words give none), a missing conversation is filled in.
std::vector<CodexUsageEventRow> fold_usage_events(const std::vector<CodexUsageEventRow>& rows);

// Refreshes the stored tier of an event that is already in the table.
std::string tier_update_statement(const CodexUsageEventRow& row);

struct UsageWrite {
    std::uint64_t updated = 0;
    std::vector<ParsedRow> to_insert;
};
// Folds one batch's usage events and refreshes the tiers of those the pass already knew;
// the others are left to insert.
qm::Result<UsageWrite> apply_usage_updates(duckdb_ffi::Connection& conn, const std::vector<const ParsedRow*>& rows);

}  // namespace ingest::codex_parser

namespace ingest::orchestrator {

struct TokenCountEvent {
    Timestamp ts;
    codex_parser::UsageCounts counts;
};

// The usage events of a rollout from its first byte, running totals carried across lines.
std::vector<TokenCountEvent> read_token_count_events(const std::filesystem::path& path);

}  // namespace ingest::orchestrator
