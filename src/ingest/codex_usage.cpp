/*
 * Turns the token_count events of Codex rollouts into usage events and merges repeated ones before
 * they are stored. token_usage_delta is the shared base: read_token_count_events applies it to a
 * whole file, handle_token_count to one event at a time, each with its own running total.
 * handle_token_count then drops events that a fork replays from its parent, bounds the counts,
 * picks the model and builds the key by which duplicates are found. apply_usage_updates folds rows
 * with equal keys, updates the stored ones and hands the others back for insertion. Events must
 * come in file order, because the running total and the replay state carry over from one to the
 * next.
 */
#include "src/ingest/codex_usage.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

#include "common/json_strict.hpp"
#include "common/line_reader.hpp"
#include "common/white_space.hpp"
#include "src/ingest/log_time.hpp"
#include "src/ingest/parse_util.hpp"
#include "src/ingest/sql_insert.hpp"
#include "src/ingest/statement_runner.hpp"

namespace ingest::codex_parser {

namespace {

using nlohmann::json;
// Subtraction that stops at the limits of the type. Only subtracting a negative number can
// overflow upwards, so the sign of b tells which limit applies.
std::int64_t sat_sub(std::int64_t a, std::int64_t b) {
    std::int64_t r;
    if (__builtin_sub_overflow(a, b, &r))
        return b < 0 ? parse_util::kInt64Max : std::numeric_limits<std::int64_t>::min();
    return r;
}

// A non-negative count: a JSON integer (clamped to the signed range) or a text of digits.
std::optional<std::int64_t> count_value(const json& v) {
    // Must precede the is_number_integer test, which is also true for unsigned numbers; a value
    // above the signed maximum would otherwise be read as a signed one.
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        return u > static_cast<std::uint64_t>(parse_util::kInt64Max) ? parse_util::kInt64Max
                                                                     : static_cast<std::int64_t>(u);
    }
    if (v.is_number_integer()) {
        auto i = v.get<std::int64_t>();
        return i >= 0 ? std::optional(i) : std::nullopt;
    }
    // Floating-point numbers, booleans and null end here without a count.
    if (!v.is_string()) return std::nullopt;
    std::string_view t = qm::text::trim(v.get_ref<const std::string&>());
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    if (t.empty()) return std::nullopt;
    std::uint64_t u = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), u);
    // The whole text must be digits: " +42 " gives 42, while "12a", "1.5" and "-3" give nothing.
    // Digits too large for 64 bits are refused as well, not clamped.
    if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
    return u > static_cast<std::uint64_t>(parse_util::kInt64Max) ? parse_util::kInt64Max : static_cast<std::int64_t>(u);
}

// A key with an unusable value falls through to the next one, but a zero is usable and ends the
// search: input_tokens null with prompt_tokens 7 gives 7, input_tokens 0 with prompt_tokens 7
// gives 0.
std::int64_t first_count(const json& obj, std::initializer_list<const char*> keys) {
    for (const char* k : keys) {
        auto it = obj.find(k);
        if (it == obj.end()) continue;
        if (auto c = count_value(*it)) return *c;
    }
    return 0;
}

// Holds the names that parse_usage reads and has to be kept in step with it. A name added only
// there would let token_usage_delta ignore a last_token_usage that has no other key.
constexpr const char* kUsageKeys[] = {"input_tokens",
                                      "prompt_tokens",
                                      "input",
                                      "cached_input_tokens",
                                      "cache_read_input_tokens",
                                      "cached_tokens",
                                      "output_tokens",
                                      "completion_tokens",
                                      "output",
                                      "reasoning_output_tokens",
                                      "reasoning_tokens",
                                      "total_tokens"};

bool has_usage_key(const json& obj) {
    for (const char* k : kUsageKeys)
        if (obj.contains(k)) return true;
    return false;
}

// Applied before the event key is built, so both names of the model lead to the same key.
std::string replace_retired_model(std::string model) {
    return model == "gpt-5.6" ? "gpt-5.6-sol" : model;
}

// Exact, case-sensitive merge of two tiers of one event.
OptText fold_tier(const OptText& a, const OptText& b) {
    auto is = [](const OptText& t, const char* x, const char* y) { return t && (*t == x || *t == y); };
    // Standard wins over fast, whichever side it is on: fast with default gives standard, fast
    // with an empty tier gives fast, and two empty or unknown tiers give none.
    // tier_update_statement follows the same precedence.
    if (is(a, "standard", "default") || is(b, "standard", "default")) return "standard";
    if (is(a, "fast", "priority") || is(b, "fast", "priority")) return "fast";
    return std::nullopt;
}

}  // namespace

// The positions are input, cached, output, reasoning, total, and to_tuple must use the same order,
// or baseline comparisons would mix up the counts.
UsageCounts from_tuple(const std::array<std::int64_t, 5>& t) {
    return {t[0], t[1], t[2], t[3], t[4]};
}

std::array<std::int64_t, 5> to_tuple(const UsageCounts& c) {
    return {c.input, c.cached, c.output, c.reasoning, c.total};
}

UsageCounts parse_usage(const json& obj) {
    UsageCounts c;
    if (!obj.is_object()) return c;
    c.input = first_count(obj, {"input_tokens", "prompt_tokens", "input"});
    c.cached = first_count(obj, {"cached_input_tokens", "cache_read_input_tokens", "cached_tokens"});
    c.output = first_count(obj, {"output_tokens", "completion_tokens", "output"});
    c.reasoning = first_count(obj, {"reasoning_output_tokens", "reasoning_tokens"});
    c.total = first_count(obj, {"total_tokens"});
    // A missing or zero total is rebuilt from input and output alone: input 100, cached 80 and
    // output 20 give 120.
    if (c.total == 0) c.total = parse_util::saturating_add(c.input, c.output);
    return c;
}

// Returns the tokens one event adds and moves previous_total forward. A last_token_usage is taken
// as it stands; otherwise the difference between two cumulative totals is used.
std::optional<UsageCounts> token_usage_delta(const json& info, std::optional<UsageCounts>& previous_total) {
    if (!info.is_object()) return std::nullopt;
    std::optional<UsageCounts> total, last;
    if (auto it = info.find("total_token_usage"); it != info.end() && it->is_object()) total = parse_usage(*it);
    // Without the key check an empty object would parse as all zeros and hide a usable
    // total_token_usage.
    if (auto it = info.find("last_token_usage"); it != info.end() && it->is_object() && has_usage_key(*it))
        last = parse_usage(*it);
    bool unchanged = total && previous_total && *total == *previous_total;

    if (last) {
        // An unchanged total marks a repeat of the event before it; returning its last usage again
        // would count those tokens twice.
        if (total && unchanged) return std::nullopt;
        // The total is remembered even though `last` is the answer, so that a later event with
        // only a total is measured from here and not from an older one.
        if (total) previous_total = total;
        return last;
    }
    if (total) {
        // The first total counts in full, as from zero: totals of 100 and then 150 give 100 and
        // 50. A total that falls gives negative differences, which handle_token_count raises to
        // zero.
        UsageCounts prev = previous_total.value_or(UsageCounts{});
        UsageCounts d{sat_sub(total->input, prev.input), sat_sub(total->cached, prev.cached),
                      sat_sub(total->output, prev.output), sat_sub(total->reasoning, prev.reasoning),
                      sat_sub(total->total, prev.total)};
        previous_total = total;
        return d;
    }
    return std::nullopt;
}

std::optional<std::string> event_model(const json& obj) {
    if (!obj.is_object()) return std::nullopt;
    // A present "model" or "model_name" decides unless it is not a text, which defers to
    // "metadata".
    for (const char* key : {"model", "model_name"}) {
        auto it = obj.find(key);
        if (it == obj.end()) continue;
        if (!it->is_string()) break;
        const auto& s = it->get_ref<const std::string&>();
        // An empty text also decides: the answer is no model, and "metadata" is not consulted.
        return s.empty() ? std::nullopt : std::optional<std::string>(s);
    }
    if (auto meta = obj.find("metadata"); meta != obj.end() && meta->is_object()) {
        if (auto m = qm::json::get_string(*meta, "model"); m && !m->empty()) return m;
    }
    return std::nullopt;
}

std::optional<std::string> normalize_service_tier(std::string_view tier) {
    std::string lower(tier);
    // Lowers ASCII letters only, independent of the locale. Spaces are not trimmed, so " fast" is
    // no known tier.
    for (char& ch : lower) ch = (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch;
    if (lower == "fast" || lower == "priority") return "fast";
    if (lower == "standard" || lower == "default") return "standard";
    return std::nullopt;
}

std::optional<Timestamp> codex_time(const json& value) {
    if (value.is_number_unsigned()) {
        auto u = value.get<std::uint64_t>();
        // Too large a number is refused here instead of clamped as in count_value, since a clamped
        // time would be a false one.
        if (u > static_cast<std::uint64_t>(parse_util::kInt64Max)) return std::nullopt;
        return parse_util::from_epoch_seconds_or_millis(static_cast<std::int64_t>(u));
    }
    if (value.is_number_integer()) return parse_util::from_epoch_seconds_or_millis(value.get<std::int64_t>());
    if (!value.is_string()) return std::nullopt;
    const auto& text = value.get_ref<const std::string&>();
    if (auto t = qm::time_text::parse_rfc3339(text, log_time_options.rfc3339)) return t;
    // Texts that are not RFC 3339 are tried as a whole number, read like a JSON number. One
    // leading plus sign is dropped because from_chars does not accept it.
    std::string_view digits = text;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return parse_util::from_epoch_seconds_or_millis(n);
}

// A missing or unreadable time becomes the epoch, so the event keeps its tokens instead of being
// lost.
Timestamp line_timestamp(const json& line) {
    auto it = line.find("timestamp");
    if (it == line.end()) return parse_util::epoch();
    return codex_time(*it).value_or(parse_util::epoch());
}

// An event one second after the epoch with model "m" and counts 10, 4, 5, 0, 15 gets
// "1000|m|10|4|5|0|15". The session is not part of the key, so the same event in two files gives
// the same key.
std::string usage_event_key(Timestamp ts, const std::string& model, const UsageCounts& c) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(ts.time_since_epoch()).count();
    return std::to_string(ms) + "|" + model + "|" + std::to_string(c.input) + "|" + std::to_string(c.cached) + "|" +
           std::to_string(c.output) + "|" + std::to_string(c.reasoning) + "|" + std::to_string(c.total);
}

std::optional<UsageEvent> handle_token_count(UsageAccounting& acc, const json& payload, Timestamp ts,
                                             OptText& state_model, const OptText& speed, UsageKeySet& turn_usage_keys) {
    const json* info = qm::json::get(payload, "info");
    if (!info) return std::nullopt;
    // Runs before any replay check because previous_total has to advance for skipped events too;
    // otherwise the next difference would include their tokens.
    auto counts = token_usage_delta(*info, acc.previous_total);
    if (!counts || counts->no_tokens()) return std::nullopt;

    using Mode = UsageAccounting::Mode;
    if (acc.mode == Mode::baseline) {
        // Compares the raw differences, since build_fork_contexts fills the baseline from
        // unbounded counts as well. With a baseline of A, B, C and events A, B, D, the first two
        // are dropped and D is counted.
        if (acc.baseline_index < acc.baseline.size() && acc.baseline[acc.baseline_index] == *counts) {
            ++acc.baseline_index;
            return std::nullopt;
        }
        bool matched_any = acc.baseline_index > 0;
        acc.baseline.clear();
        // The first mismatch ends baseline matching for good. The time window is tried only if
        // nothing matched, and the present event goes on to the checks below in the same call.
        acc.mode = (!matched_any && acc.replay_window) ? Mode::window : Mode::counting;
    }
    if (acc.mode == Mode::window) {
        auto since = ts - *acc.replay_window;
        if (since.count() >= 0 && parse_util::millis_between(*acc.replay_window, ts) <= 1000) {
            // The window moves along with each dropped event, so the limit applies to each gap and
            // not to the whole burst. From a window at 0 ms, events at 0, 600 and 1500 ms are
            // dropped, and one at 4000 ms is counted and ends the window.
            acc.replay_window = ts;
            return std::nullopt;
        }
        acc.mode = Mode::counting;
    }

    UsageCounts c = *counts;
    // Input is bounded first because it is the upper limit for cached, and std::clamp needs a
    // lower limit no greater than the upper one. Input 100 with cached 130 becomes 100 and 100.
    c.input = std::max<std::int64_t>(c.input, 0);
    c.cached = std::clamp<std::int64_t>(c.cached, 0, c.input);
    c.output = std::max<std::int64_t>(c.output, 0);
    c.reasoning = std::max<std::int64_t>(c.reasoning, 0);
    c.total = std::max(c.total, parse_util::saturating_add(c.input, c.output));

    // The payload is asked first, then info, then the model remembered from earlier. A model found
    // in the event is remembered for later ones; "unknown" is not, so it never passes for a real
    // model.
    std::string model;
    if (auto m = event_model(payload); m) {
        model = replace_retired_model(*m);
        state_model = model;
    } else if (auto mi = event_model(*info); mi) {
        model = replace_retired_model(*mi);
        state_model = model;
    } else if (state_model) {
        model = replace_retired_model(*state_model);
    } else {
        model = "unknown";
    }

    UsageEvent ev;
    ev.ts = ts;
    ev.model = model;
    ev.counts = c;
    if (speed) ev.service_tier = normalize_service_tier(*speed);
    ev.event_key = usage_event_key(ts, model, c);
    // A repeated event is still returned, only with is_new false. New keys are recorded at once,
    // so a second copy in the same turn is recognised.
    ev.is_new = !acc.is_known(ev.event_key) && !turn_usage_keys.count(ev.event_key);
    if (ev.is_new) turn_usage_keys.insert(ev.event_key);
    return ev;
}

std::vector<CodexUsageEventRow> fold_usage_events(const std::vector<CodexUsageEventRow>& rows) {
    std::vector<CodexUsageEventRow> kept;
    // Maps each key to an index in `kept`; unlike pointers, indexes stay valid when the vector
    // grows.
    std::unordered_map<std::string, std::size_t> position;
    for (const auto& row : rows) {
        auto [it, inserted] = position.try_emplace(row.event_key, kept.size());
        if (inserted) {
            kept.push_back(row);
            continue;
        }
        // Rows with the keys a, b, a come out as a, b: the later one only contributes its tier,
        // and its conversation if the first had none. Other fields stay those of the first row.
        CodexUsageEventRow& first = kept[it->second];
        first.service_tier = fold_tier(first.service_tier, row.service_tier);
        if (!first.conversation_uuid) first.conversation_uuid = row.conversation_uuid;
    }
    return kept;
}

// Merges in the database what fold_tier merges in memory, but ignoring case. A stored 'fast' stays
// when the row has no tier and turns into 'standard' when the row says so; if neither side is
// known, the column becomes NULL.
std::string tier_update_statement(const CodexUsageEventRow& row) {
    std::string tier = sql_insert::sql_optional_text(row.service_tier);
    return "UPDATE _codex_usage_events SET service_tier = CASE WHEN lower(COALESCE(service_tier, '')) IN "
           "('default', 'standard') OR lower(COALESCE(" +
           tier +
           ", '')) IN ('default', 'standard') THEN 'standard' WHEN lower(COALESCE(service_tier, '')) IN ('fast', "
           "'priority') OR lower(COALESCE(" +
           tier + ", '')) IN ('fast', 'priority') THEN 'fast' ELSE NULL END WHERE event_key = " +
           qm::sql::literal(row.event_key, qm::sql::Nul::drop);
}

// Every row passed in must hold a CodexUsageEventRow, as std::get throws on any other alternative.
// An error returns at once, with the updates before it already executed.
qm::Result<UsageWrite> apply_usage_updates(duckdb_ffi::Connection& conn, const std::vector<const ParsedRow*>& rows) {
    std::vector<CodexUsageEventRow> events;
    for (const ParsedRow* r : rows) events.push_back(std::get<CodexUsageEventRow>(*r));
    UsageWrite out;
    // Folding first leaves one row per key, so a key leads to either one update or one insert in
    // this call.
    for (auto& ev : fold_usage_events(events)) {
        if (!ev.already_stored) {
            out.to_insert.emplace_back(std::move(ev));
            continue;
        }
        if (auto r = orchestrator::execute_logged(conn, tier_update_statement(ev)); !r)
            return std::unexpected(r.error());
        // Counts the statements run, whether or not they changed the tier.
        ++out.updated;
    }
    return out;
}

}  // namespace ingest::codex_parser

namespace ingest::orchestrator {

// Lists the counted events of one rollout in file order, with no replay check and no bounds on the
// counts. A read error keeps the events found before it.
std::vector<TokenCountEvent> read_token_count_events(const std::filesystem::path& path) {
    std::vector<TokenCountEvent> events;
    std::optional<codex_parser::UsageCounts> previous_total;
    (void)qm::io::read_lines(
        path, 0, {"quillmarsh_desktop::ingest", "Error reading codex line, stopping"},
        [&](std::string_view line, std::uint64_t) {
            auto j = qm::json::try_parse(qm::text::trim(line));
            // Returning true goes on to the next line, so a broken or foreign line does not end
            // the file.
            if (!j || !j->is_object()) return true;
            if (qm::json::get_string(*j, "type") != "event_msg") return true;
            const nlohmann::json* payload = qm::json::get(*j, "payload");
            if (!payload || !payload->is_object() || qm::json::get_string(*payload, "type") != "token_count")
                return true;
            const nlohmann::json* info = qm::json::get(*payload, "info");
            if (!info) return true;
            auto counts = codex_parser::token_usage_delta(*info, previous_total);
            if (counts && !counts->no_tokens()) events.push_back({codex_parser::line_timestamp(*j), *counts});
            return true;
        });
    return events;
}

}  // namespace ingest::orchestrator
