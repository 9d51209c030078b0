/*
 * Parses single lines of two JSON sources into one row each, or into nothing when a line lacks
 * what its row needs. Both parsers send the line through the same trim, parse and object check.
 * After that they differ on time: a telemetry event without a readable one is dropped, while a
 * history prompt is kept with the epoch. No state passes from one line to the next.
 */
#include "src/ingest/telemetry_parser.hpp"

#include "common/json_strict.hpp"
#include "common/white_space.hpp"
#include "src/ingest/log_time.hpp"
#include "src/ingest/parse_util.hpp"
#include "src/ingest/text_limits.hpp"

namespace ingest::telemetry_parser {

namespace {
using qm::json::get_bool;
using qm::json::get_string;
using qm::json::Json;

std::optional<Json> parse_object(std::string_view line) {
    std::string_view text = qm::text::trim(line);
    if (text.empty()) return std::nullopt;
    auto j = qm::json::try_parse(text);
    if (!j || !j->is_object()) return std::nullopt;
    return j;
}
}  // namespace

std::optional<TelemetryRow> parse_telemetry_line(std::string_view line, const std::string& user_id) {
    auto j = parse_object(line);
    if (!j) return std::nullopt;
    const Json* data = qm::json::get(*j, "event_data");
    if (!data || !data->is_object() || data->empty()) return std::nullopt;

    auto event_name = get_string(*data, "event_name");
    if (!event_name) return std::nullopt;
    auto session_id = get_string(*data, "session_id");
    auto client_ts = get_string(*data, "client_timestamp");
    if (!client_ts) return std::nullopt;
    auto ts = qm::time_text::parse_log_time(*client_ts, log_time_options);
    if (!ts) return std::nullopt;

    TelemetryRow row;
    // The session is optional, unlike the event name and the time, whose absence has already ended
    // the call.
    row.session_id = session_id.value_or("unknown");
    row.event_name = std::move(*event_name);
    row.ts = *ts;
    row.model = get_string(*data, "model");
    row.device_id = get_string(*data, "device_id");
    row.user_type = get_string(*data, "user_type");
    row.entrypoint = get_string(*data, "entrypoint");
    row.is_interactive = get_bool(*data, "is_interactive");
    if (const Json* env = qm::json::get(*data, "env"); env && env->is_object()) {
        row.cc_version = get_string(*env, "version");
        row.platform = get_string(*env, "platform");
    }
    row.betas = get_string(*data, "betas");
    row.metadata_json = get_string(*data, "additional_metadata");
    row.user_id = user_id;
    return row;
}

std::optional<PromptRow> parse_codex_history_line(std::string_view line, const std::string& user_id) {
    auto j = parse_object(line);
    if (!j) return std::nullopt;
    auto text = get_string(*j, "text");
    if (!text || text->empty()) return std::nullopt;

    PromptRow row;
    row.ts = parse_util::epoch();
    // A fraction, or an integer above the signed range, leaves the 1970 fallback.
    const Json* ts = qm::json::get(*j, "ts");
    // nlohmann stores non-negative integers as unsigned, and one above INT64_MAX would not survive
    // the conversion below: 1735689600 passes, 9223372036854775808 is refused.
    bool usable = ts && ts->is_number_integer() &&
                  !(ts->is_number_unsigned() && ts->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX));
    if (usable) {
        if (auto t = parse_util::from_epoch_seconds(ts->get<std::int64_t>())) row.ts = *t;
    }
    row.prompt_text = orchestrator::truncate_utf8(*text, orchestrator::kMessageTextLimit);
    // Counts the bytes of the whole text, before the cut to the limit, so it can exceed the size
    // of prompt_text; a two-byte character counts as 2.
    row.prompt_length = static_cast<std::int64_t>(text->size());
    // An empty session id is treated like a missing one.
    if (auto sid = get_string(*j, "session_id"); sid && !sid->empty()) row.session_id = std::move(*sid);
    row.agent_source = kCodex;
    row.user_id = user_id;
    return row;
}

}  // namespace ingest::telemetry_parser
