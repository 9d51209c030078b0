#pragma once
// One-row-per-line JSON sources: Claude Code telemetry events and the Codex prompt history.
#include <optional>
#include <string>
#include <string_view>

#include "src/ingest/parsed_row.hpp"

namespace ingest::telemetry_parser {

// A telemetry line with an "event_data" object naming the event and its client time.
std::optional<TelemetryRow> parse_telemetry_line(std::string_view line, const std::string& user_id);

// A Codex history line with a non-empty "text".
std::optional<PromptRow> parse_codex_history_line(std::string_view line, const std::string& user_id);

}  // namespace ingest::telemetry_parser
