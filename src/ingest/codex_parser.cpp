/*
 * Turns the JSON lines of a Codex rollout into table rows, one turn at a time. read_rollout feeds
 * complete lines to RolloutReader::on_line, which gathers everything in one CodexRolloutState:
 * messages go to turn_rows, tool calls wait in pending_tool_calls for their output, and token
 * counts collect in turn_usage. flush_turn empties these buffers and puts the turn's token sums on
 * its last assistant row. The constructor restores the running usage total before the first line
 * is read. finish must come last: it settles a turn still open and moves the result out of the
 * reader.
 */
#include "src/ingest/codex_parser.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <unordered_set>

#include "common/json_strict.hpp"
#include "common/line_reader.hpp"
#include "common/utf8.hpp"
#include "common/white_space.hpp"
#include "src/ingest/parse_util.hpp"
#include "src/ingest/sql_insert.hpp"
#include "src/ingest/text_limits.hpp"

namespace ingest::codex_parser {

namespace {

using nlohmann::json;
using qm::json::get_string;
namespace fs = std::filesystem;

// The pointer aims into `obj` and is good only while that object lives unchanged. A key that holds
// JSON null gives a non-null pointer, so callers still have to check the type.
const json* member(const json& obj, const char* key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

// Text of every output_text/input_text element, joined with line feeds.
OptText message_text(const json& payload) {
    const json* content = member(payload, "content");
    if (!content || !content->is_array()) return std::nullopt;
    // Stays unset when no text element is found, which is not the same as one element with empty
    // text: that gives an empty string.
    std::optional<std::string> text;
    for (const auto& el : *content) {
        auto type = get_string(el, "type");
        if (type != "output_text" && type != "input_text") continue;
        auto t = get_string(el, "text");
        if (!t) continue;
        if (text)
            text->append("\n").append(*t);
        else
            text = std::move(*t);
    }
    return text;
}

// parse_rollout_line drops user messages that begin with one of these tags. The match is
// case-sensitive and made at the very first byte.
bool is_injected_context(const std::string& text) {
    return text.starts_with("<environment_context>") || text.starts_with("<user_instructions>") ||
           text.starts_with("<permissions instructions>");
}

// The decimal run right after the first `marker`.
std::optional<std::int64_t> exit_code(std::string_view output, std::string_view marker) {
    auto pos = output.find(marker);
    if (pos == std::string_view::npos) return std::nullopt;
    std::string_view rest = output.substr(pos + marker.size());
    // With the marker "Exit code: ", the text "Exit code: 127" gives 127. A minus sign is not a
    // digit, so "Exit code: -1" gives nothing, just as a missing marker or a number too large for
    // 64 bits does.
    std::size_t n = 0;
    while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
    if (n == 0) return std::nullopt;
    std::int64_t code = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + n, code);
    if (ec != std::errc()) return std::nullopt;
    return code;
}

struct WrappedOutput {
    std::string text;
    std::optional<std::int64_t> exit_code;
};

// Rollouts of older versions wrap a call's result as JSON, {"output": "...", "metadata":
// {"exit_code": N}}; shown as it stands, its text would read with escaped line breaks.
std::optional<WrappedOutput> wrapped_output(std::string_view text) {
    // The first-byte test spares ordinary output a JSON parse. JSON without a string `output`
    // counts as not wrapped, so the caller keeps the text as it stands.
    if (!text.starts_with('{')) return std::nullopt;
    auto j = qm::json::try_parse(text);
    if (!j || !j->is_object()) return std::nullopt;
    auto out = get_string(*j, "output");
    if (!out) return std::nullopt;
    WrappedOutput w{std::move(*out), std::nullopt};
    if (const json* meta = member(*j, "metadata"))
        if (const json* code = member(*meta, "exit_code"); code && code->is_number_integer())
            w.exit_code = code->get<std::int64_t>();
    return w;
}

// The first header line in the patch wins, so a patch over several files is recorded under one
// path. A later patch_apply_end event can replace that path.
OptText patch_target(std::string_view input) {
    for (auto line : parse_util::split_lines(input)) {
        for (std::string_view prefix : {"*** Update File: ", "*** Add File: ", "*** Delete File: "}) {
            if (line.starts_with(prefix)) return std::string(qm::text::trim(line.substr(prefix.size())));
        }
    }
    return std::nullopt;
}

std::string cut(std::string_view text, std::size_t limit) {
    return orchestrator::truncate_utf8(text, limit);
}

}  // namespace

namespace {

// The columns every Codex row takes from the rollout.
template <class Row>
void stamp(Row& row, const CodexRolloutState& st) {
    // The values are copied as they are when the row is made: a later change of directory or
    // branch leaves rows already buffered untouched.
    row.session_id = st.session_id;
    row.project_path = st.cwd;
    row.git_branch = st.git_branch;
    row.user_id = st.user_id;
    row.user_email = st.user_id;
    row.team_name = std::string(kTeamName);
    row.org_name = std::string(kOrgName);
    row.agent_source = kCodex;
}

}  // namespace

std::string CodexRolloutState::mint_id() {
    // For session S, a line at byte 4096 and two ids minted before, the result is "S:4096:2". The
    // counter starts at 0 in each reader, so the offset is what keeps the ids of successive reads
    // apart.
    std::string id = session_id + ":" + std::to_string(line_offset) + ":" + std::to_string(row_counter);
    ++row_counter;
    return id;
}

// A turn id alone already counts, so a turn that has only been announced is still closed or read
// again like one with rows.
bool CodexRolloutState::has_buffered() const {
    return !turn_rows.empty() || !pending_tool_calls.empty() || !turn_usage.empty() || !turn_usage_keys.empty() ||
           turn_id.has_value();
}

std::string session_id_from_name(const fs::path& path) {
    std::string stem = qm::utf8::lossy(path.filename().stem().native());
    // 36 bytes is the length of a UUID in text form; a shorter stem is taken whole.
    return stem.size() >= 36 ? stem.substr(stem.size() - 36) : stem;
}

OptText configured_service_tier(const fs::path& rollout) {
    std::error_code ec;
    // Climbs until a folder holds both config.toml and sessions; that folder settles the answer,
    // even if its file cannot be read or names no fast tier. The break at the root is needed
    // because the parent of a root path is the root itself, which would loop forever.
    for (fs::path dir = rollout.parent_path(); !dir.empty(); dir = dir.parent_path()) {
        if (fs::is_regular_file(dir / "config.toml", ec) && fs::is_directory(dir / "sessions", ec)) {
            auto text = qm::io::read_regular_file(dir / "config.toml");
            if (!text) return std::nullopt;
            for (std::string_view l : parse_util::split_lines(*text)) {
                // This is a line scan, not a TOML parser, so section headers play no part.
                // `service_tier = "fast" # note` is cut at the #, split at the =, trimmed and
                // stripped of quotes, leaving fast. Another value does not end the scan.
                l = l.substr(0, l.find('#'));
                auto eq = l.find('=');
                if (eq == std::string_view::npos) continue;
                if (qm::text::trim(l.substr(0, eq)) != "service_tier") continue;
                std::string_view v = qm::text::trim(l.substr(eq + 1));
                while (!v.empty() && (v.front() == '"' || v.front() == '\'')) v.remove_prefix(1);
                while (!v.empty() && (v.back() == '"' || v.back() == '\'')) v.remove_suffix(1);
                if (v == "priority" || v == "fast") return "fast";
            }
            return std::nullopt;
        }
        if (dir == dir.root_path()) break;
    }
    return std::nullopt;
}

ConversationRow new_conversation_row(CodexRolloutState& st, bool assistant, OptText text, Timestamp ts) {
    ConversationRow row;
    row.message_uuid = st.mint_id();
    // The old last_row_id must be read before it is overwritten: message rows form one chain, each
    // pointing at the one before. Tool call rows mint ids too but stay outside this chain.
    row.parent_uuid = st.last_row_id;
    st.last_row_id = row.message_uuid;
    row.ts = ts;
    row.msg_type = assistant ? "assistant" : "user";
    row.role = row.msg_type;
    if (assistant) {
        row.model = st.model;
        row.reasoning_effort = st.effort;
    }
    if (text) row.content_text = cut(*text, orchestrator::kMessageTextLimit);
    row.content_types = R"(["text"])";
    row.cc_version = st.cli_version;
    row.request_id = st.turn_id;
    row.speed = st.speed;
    stamp(row, st);
    return row;
}

ToolCallRow new_tool_call_row(CodexRolloutState& st, std::string call_id, std::string tool_name, Timestamp ts) {
    ToolCallRow row;
    row.message_uuid = st.mint_id();
    row.tool_use_id = std::move(call_id);
    row.ts = ts;
    row.tool_name = std::move(tool_name);
    row.model = st.model;
    stamp(row, st);
    return row;
}

void complete_tool_call(CodexRolloutState& st, const std::string& call_id, const json* output,
                        std::string_view exit_marker, Timestamp ts) {
    // An output whose call is unknown or already answered is ignored. The row is moved out first,
    // since erasing the entry destroys it.
    auto it = st.pending_tool_calls.find(call_id);
    if (it == st.pending_tool_calls.end()) return;
    ToolCallRow row = std::move(it->second);
    st.pending_tool_calls.erase(it);

    std::string_view text =
        output && output->is_string() ? std::string_view(output->get_ref<const std::string&>()) : std::string_view();
    auto wrapped = wrapped_output(text);
    // From here `text` points into `wrapped`, which must therefore live until `text` was last
    // used.
    if (wrapped) text = wrapped->text;
    row.tool_result_content = cut(text, orchestrator::kToolResultLimit);
    // A patch result already decided the outcome.
    if (!row.tool_result_is_error) {
        // An exit code in the text goes before the one in the metadata. Code 0 means success and
        // any other an error; with no code at all, the outcome fields stay as they were.
        auto code = exit_code(text, exit_marker);
        if (!code && wrapped) code = wrapped->exit_code;
        if (code) {
            row.tool_result_is_error = *code != 0;
            row.tool_result_status = *code != 0 ? "error" : "success";
        }
    }
    // row.ts is still the time of the call, so this is the span from call to output. Zero or a
    // negative span, as when timestamps run backward, leaves the duration unset.
    auto ms = parse_util::millis_between(row.ts, ts);
    if (ms >= 1) row.duration_ms = ms;
    // The row joins the turn only now, so answered calls are listed in the order they finished,
    // not in the order they started.
    st.turn_rows.emplace_back(std::move(row));
}

void parse_rollout_line(CodexRolloutState& st, const json& payload, Timestamp ts) {
    auto type = get_string(payload, "type");
    if (!type) return;
    if (*type == "message") {
        auto role = get_string(payload, "role");
        OptText text = message_text(payload);
        // An assistant message is kept even without text, and flush_turn can then put the token
        // sums on it. A user message needs text that is not injected context; other roles are
        // dropped.
        if (role == "assistant") {
            st.turn_rows.emplace_back(new_conversation_row(st, true, std::move(text), ts));
        } else if (role == "user" && text && !text->empty() && !is_injected_context(*text)) {
            st.turn_rows.emplace_back(new_conversation_row(st, false, std::move(text), ts));
        }
    } else if (*type == "reasoning") {
        // The item makes no row of its own; flush_turn notes it as "thinking" on the turn's last
        // assistant row.
        st.turn_had_reasoning = true;
    } else if (*type == "function_call" || *type == "custom_tool_call") {
        bool custom = *type == "custom_tool_call";
        std::string name = get_string(payload, "name").value_or("unknown");
        std::string call_id = get_string(payload, "call_id").value_or("");
        std::string input = get_string(payload, custom ? "input" : "arguments").value_or("");
        OptText command, path;
        // Shell commands and patches are renamed, with the command or target path lifted into its
        // own column; other tools keep their name. Arguments that do not parse leave `command`
        // unset, but the raw input is still stored below.
        if (!custom && name == "exec_command") {
            name = "Bash";
            if (auto args = qm::json::try_parse(input); args && args->is_object()) command = get_string(*args, "cmd");
        } else if (custom && name == "apply_patch") {
            name = "Edit";
            path = patch_target(input);
        }
        ToolCallRow row = new_tool_call_row(st, call_id, std::move(name), ts);
        row.tool_input_command = std::move(command);
        row.tool_input_path = std::move(path);
        row.tool_input_json = cut(input, orchestrator::kToolInputJsonLimit);
        // A second call with the same id, while the first still waits, takes its place. Calls
        // without an id share the empty key.
        st.pending_tool_calls.insert_or_assign(call_id, std::move(row));
    } else if (*type == "function_call_output" || *type == "custom_tool_call_output") {
        std::string call_id = get_string(payload, "call_id").value_or("");
        // The two kinds of output announce the exit code in different words, and
        // complete_tool_call looks only for the marker it is given. A payload without `output`
        // still completes the call, with empty text.
        std::string_view marker = *type == "function_call_output" ? "Process exited with code " : "Exit code: ";
        complete_tool_call(st, call_id, member(payload, "output"), marker, ts);
    }
}

std::vector<ParsedRow> flush_turn(CodexRolloutState& st, bool aborted, std::uint64_t line_offset) {
    // A substitute row minted below takes its id from this offset.
    st.line_offset = line_offset;
    std::vector<ParsedRow> rows = std::move(st.turn_rows);
    std::vector<UsageEvent> usage = std::move(st.turn_usage);
    OptText turn_id = std::move(st.turn_id);
    auto pending = std::move(st.pending_tool_calls);
    bool had_reasoning = st.turn_had_reasoning;
    // Moving from a container leaves its content unspecified, so each is cleared by hand. A
    // moved-from optional still holds a value: without the reset of turn_id, has_buffered would go
    // on reporting an open turn.
    st.turn_rows.clear();
    st.turn_usage.clear();
    st.turn_usage_keys.clear();
    st.turn_id.reset();
    st.pending_tool_calls.clear();
    st.turn_had_reasoning = false;

    std::vector<ToolCallRow> unanswered;
    for (auto& [id, call] : pending) unanswered.push_back(std::move(call));
    // The map was ordered by call id, which says nothing about time. The sort restores the order
    // of the calls, and those with equal times stay in id order.
    std::stable_sort(unanswered.begin(), unanswered.end(),
                     [](const ToolCallRow& a, const ToolCallRow& b) { return a.ts < b.ts; });
    for (auto& call : unanswered) rows.emplace_back(std::move(call));

    std::int64_t in = 0, cached = 0, out = 0, reasoning = 0;
    std::optional<std::string> common_model;
    bool models_agree = true;
    std::vector<std::string> tiers;
    for (const auto& ev : usage) {
        // Events that are not new still become rows below, marked already_stored, but adding them
        // here would count their tokens twice.
        if (!ev.is_new) continue;
        in = parse_util::saturating_add(in, ev.counts.input);
        cached = parse_util::saturating_add(cached, ev.counts.cached);
        out = parse_util::saturating_add(out, ev.counts.output);
        reasoning = parse_util::saturating_add(reasoning, ev.counts.reasoning);
        if (!common_model)
            common_model = ev.model;
        else if (*common_model != ev.model)
            models_agree = false;
        if (ev.service_tier) tiers.push_back(*ev.service_tier);
    }
    // Reasoning tokens alone do not count: without input, cached or output tokens, no sums are
    // written and no substitute row is made.
    bool has_tokens = in != 0 || cached != 0 || out != 0;

    auto is_assistant = [](const ParsedRow& r) {
        auto* c = std::get_if<ConversationRow>(&r);
        return c && c->role == "assistant";
    };
    // The sums need an assistant row to sit on, so one without text is made if the turn has none.
    // It takes the latest time among the turn's rows: with calls at second 5 and second 9, second
    // 9. With no rows at all, it gets the epoch.
    if (has_tokens && std::none_of(rows.begin(), rows.end(), is_assistant)) {
        Timestamp latest = parse_util::epoch();
        bool any = false;
        for (const auto& r : rows) {
            Timestamp t = std::visit([](const auto& x) { return x.ts; }, r);
            if (!any || t > latest) latest = t;
            any = true;
        }
        ConversationRow sub = new_conversation_row(st, true, std::nullopt, latest);
        sub.content_types.reset();
        // st.turn_id was reset above, so the new row got no request id; the saved copy supplies
        // it.
        sub.request_id = turn_id;
        rows.emplace_back(std::move(sub));
    }

    // Searched from the end, so the last assistant row carries the sums. The pointer aims into
    // `rows`, and nothing may be appended while it is in use.
    ConversationRow* last = nullptr;
    for (auto it = rows.rbegin(); it != rows.rend() && !last; ++it) {
        if (is_assistant(*it)) last = &std::get<ConversationRow>(*it);
    }
    if (last) {
        if (has_tokens) {
            // Input includes the cached tokens, which are stored apart: input 1000 with 800 cached
            // gives 200 and 800. If cached exceeds input, as with 100 and 150, the `min` makes the
            // result 0 rather than -50.
            last->input_tokens = std::max<std::int64_t>(in - std::min(in, cached), 0);
            last->cache_read_tokens = std::max<std::int64_t>(cached, 0);
            last->output_tokens = std::max<std::int64_t>(out, 0);
            last->reasoning_output_tokens = std::max<std::int64_t>(reasoning, 0);
            // If the new events name different models, the row keeps the model it already had.
            if (common_model && models_agree) last->model = common_model;
            if (!tiers.empty()) {
                // Events without a tier are not in the list and cannot cause a "mixed". If no
                // event has one, the row keeps the speed taken from the state.
                bool agree = std::all_of(tiers.begin(), tiers.end(), [&](const auto& t) { return t == tiers[0]; });
                last->speed = agree ? tiers[0] : "mixed";
            }
        }
        if (had_reasoning) {
            // An ordinary row goes from ["text"] to ["text","thinking"]. The substitute row had
            // its types reset, so it starts from an empty array and ends as ["thinking"].
            json types = json::array();
            if (last->content_types) {
                auto parsed = qm::json::try_parse(*last->content_types);
                if (parsed && parsed->is_array()) types = std::move(*parsed);
            }
            if (std::find(types.begin(), types.end(), json("thinking")) == types.end()) types.push_back("thinking");
            last->content_types = qm::json::dump(types);
        }
        if (aborted) last->stop_reason = "aborted";
    }

    // Copied before the loop, because appending usage rows may reallocate `rows` and leave `last`
    // dangling.
    OptText conversation_uuid = last ? OptText(last->message_uuid) : std::nullopt;
    for (auto& ev : usage) {
        CodexUsageEventRow row;
        row.event_key = ev.event_key;
        row.session_id = st.session_id;
        row.ts = ev.ts;
        row.model = ev.model;
        row.input_tokens = ev.counts.input;
        row.cached_input_tokens = ev.counts.cached;
        row.output_tokens = ev.counts.output;
        row.reasoning_output_tokens = ev.counts.reasoning;
        row.total_tokens = ev.counts.total;
        row.service_tier = ev.service_tier;
        row.already_stored = !ev.is_new;
        // Only new events are linked to the assistant row and entered in `emitted`, from which
        // finish fills new_usage_keys.
        if (ev.is_new) {
            row.conversation_uuid = conversation_uuid;
            st.usage.emitted.insert(ev.event_key);
        }
        rows.emplace_back(std::move(row));
    }
    return rows;
}

std::vector<std::pair<std::string_view, std::string>> open_turn_rows(const std::string& session_id) {
    const std::string session = "session_id = " + qm::sql::literal(session_id, qm::sql::Nul::drop);
    const std::string mark = qm::sql::literal(kOpenTurnMark, qm::sql::Nul::drop);
    const std::string rows = session + " AND agent_source = 'codex' AND ends_with(message_uuid, " + mark + ")";
    // The usage entry must stay first, since reopen takes the front condition for its query on
    // that table. Usage rows are found through the conversation they point to, because their own
    // keys carry no mark.
    return {
        {"_codex_usage_events", session + " AND ends_with(conversation_uuid, " + mark + ")"},
        {"claude_tool_calls", rows},
        {"claude_conversations", rows},
    };
}

void RolloutReader::reopen(const std::string& session_id) {
    // Without a connection there is nothing to look up, and after a failure the whole read is
    // given up anyway.
    if (!conn_ || failure_) return;
    const auto& done = out_.replaced_open_turns;
    // The file name and the session_meta line usually give the same session, which must not be
    // listed twice.
    if (std::find(done.begin(), done.end(), session_id) != done.end()) return;
    auto keys = conn_->query_rows("SELECT event_key FROM _codex_usage_events WHERE " +
                                  open_turn_rows(session_id).front().second);
    if (!keys) {
        // Read without it, the turn would be stored a second time beside its stand-in.
        failure_ = "Failed to look up the open turn of " + session_id + ": " + keys.error().message;
        return;
    }
    // emit_open_turn writes nothing without a new usage event, so no marked usage row means that
    // no open turn was stored.
    if (keys->rows.empty()) return;
    for (const auto& r : keys->rows)
        if (!r.empty() && r[0].is_string()) st_.usage.reopened.insert(r[0].get<std::string>());
    out_.replaced_open_turns.push_back(session_id);
}

void RolloutReader::emit_open_turn() {
    // A turn without new tokens is not written yet. Nothing is lost, as the offset stays before it
    // and the next read meets it again.
    bool counts = std::any_of(st_.turn_usage.begin(), st_.turn_usage.end(),
                              [](const UsageEvent& ev) { return ev.is_new && !ev.counts.no_tokens(); });
    if (!counts) return;
    // This also empties the state, so no line may be fed to the reader afterwards.
    auto rows = flush_turn(st_, false, st_.line_offset);
    // Only parents made in this same flush get the mark. If "S:900:4" becomes "S:900:4:open", a
    // child pointing at it must follow, while a parent such as "S:200:1" from a closed turn keeps
    // its stored id.
    std::unordered_set<std::string> minted;
    for (const auto& r : rows) {
        if (auto* c = std::get_if<ConversationRow>(&r)) minted.insert(c->message_uuid);
        if (auto* t = std::get_if<ToolCallRow>(&r)) minted.insert(t->message_uuid);
    }
    for (auto& r : rows) {
        if (auto* c = std::get_if<ConversationRow>(&r)) {
            c->message_uuid += kOpenTurnMark;
            if (c->parent_uuid && minted.count(*c->parent_uuid)) *c->parent_uuid += kOpenTurnMark;
        } else if (auto* t = std::get_if<ToolCallRow>(&r)) {
            t->message_uuid += kOpenTurnMark;
        } else if (auto* e = std::get_if<CodexUsageEventRow>(&r)) {
            if (e->conversation_uuid) *e->conversation_uuid += kOpenTurnMark;
        }
        out_.rows.push_back(std::move(r));
    }
}

RolloutReader::RolloutReader(duckdb_ffi::Connection* conn, const fs::path& path, std::uint64_t start_offset,
                             const std::string& user_id, const orchestrator::CodexForkContexts& contexts,
                             const UsageKeySet& known_keys)
    : conn_(conn) {
    st_.session_id = session_id_from_name(path);
    reopen(st_.session_id);
    st_.user_id = user_id;
    st_.speed = configured_service_tier(path);
    st_.usage.known_before = &known_keys;
    out_.offset = start_offset;
    // A read from the middle rebuilds its running total from the earlier lines; the fork context
    // is looked up only for a read from byte 0.
    if (start_offset > 0) {
        if (conn)
            resume(*conn, path, start_offset);
        else
            resume_usage_only(path, start_offset);
    } else if (auto it = contexts.find(qm::utf8::lossy(path.native())); it != contexts.end()) {
        for (const auto& t : it->second.baseline) st_.usage.baseline.push_back(from_tuple(t));
        st_.usage.replay_window = it->second.replay_window;
        st_.usage.mode = UsageAccounting::Mode::baseline;
    }
}

void RolloutReader::resume(duckdb_ffi::Connection& conn, const fs::path& path, std::uint64_t start_offset) {
    // The session_meta line may lie before the offset and is then not read again, so the settings
    // come from the newest stored row. Rows of an open turn are left out, because they are about
    // to be replaced and their ids must not become parents.
    std::string sql =
        "SELECT cc_version, git_branch, project_path, model, reasoning_effort, message_uuid, speed FROM "
        "claude_conversations WHERE session_id = " +
        qm::sql::literal(st_.session_id, qm::sql::Nul::drop) +
        " AND agent_source = 'codex' AND NOT ends_with(message_uuid, " +
        qm::sql::literal(kOpenTurnMark, qm::sql::Nul::drop) + ") ORDER BY ts DESC LIMIT 1";
    // A failed or empty query is not an error: the fields keep their defaults, such as "unknown"
    // for the directory.
    if (auto r = conn.query_rows(sql); r && !r->rows.empty()) {
        const auto& row = r->rows.front();
        auto text = [&](std::size_t i) -> OptText {
            if (i >= row.size() || !row[i].is_string() || row[i].get_ref<const std::string&>().empty())
                return std::nullopt;
            return row[i].get<std::string>();
        };
        st_.cli_version = text(0);
        st_.git_branch = text(1);
        if (auto cwd = text(2)) st_.cwd = *cwd;
        st_.model = text(3);
        st_.effort = text(4);
        st_.last_row_id = text(5);
        // A tier found in config.toml goes before the stored speed.
        if (!st_.speed) st_.speed = text(6);
    }
    resume_usage_only(path, start_offset);
}

void RolloutReader::resume_usage_only(const fs::path& path, std::uint64_t start_offset) {
    // Only the running totals matter from the lines already read, those wholly before the offset.
    (void)qm::io::read_lines(path, 0, {"quillmarsh_desktop::ingest", "Error reading codex line, stopping"},
                             [&](std::string_view line, std::uint64_t line_start) {
                                 // The sum is the end of the line. With an offset of 500, a line
                                 // of 20 bytes at 480 still counts, while the next one, at 500,
                                 // ends the scan.
                                 if (line_start + line.size() > start_offset) return false;
                                 auto j = qm::json::try_parse(qm::text::trim(line));
                                 if (!j || !j->is_object() || get_string(*j, "type") != "event_msg") return true;
                                 const json* payload = member(*j, "payload");
                                 if (!payload || get_string(*payload, "type") != "token_count") return true;
                                 if (const json* info = member(*payload, "info"))
                                     token_usage_delta(*info, st_.usage.previous_total);
                                 return true;
                             });
}

// `closed` is whichever flag the caller passes: its own `closed` if the line belongs to the ending
// turn, `opened_next` if it belongs to the following one. on_line picks the new offset by it.
void RolloutReader::close_turn(bool aborted, std::uint64_t line_start, bool& closed) {
    auto rows = flush_turn(st_, aborted, line_start);
    for (auto& r : rows) out_.rows.push_back(std::move(r));
    closed = true;
}

bool CodexRolloutState::only_turn_id_buffered() const {
    return turn_id && turn_rows.empty() && pending_tool_calls.empty() && turn_usage.empty() && turn_usage_keys.empty();
}

void RolloutReader::handle_event(const json& payload, Timestamp ts, std::uint64_t line_start, bool& closed,
                                 bool& opened_next) {
    auto type = get_string(payload, "type");
    if (!type) return;
    if (*type == "token_count") {
        if (auto ev = handle_token_count(st_.usage, payload, ts, st_.model, st_.speed, st_.turn_usage_keys))
            st_.turn_usage.push_back(std::move(*ev));
    } else if (*type == "task_started") {
        auto id = get_string(payload, "turn_id");
        // A turn_context of the same turn may come first: the turn it opened goes on.
        if (st_.only_turn_id_buffered() && (!id || id == st_.turn_id)) return;
        if (st_.has_buffered()) close_turn(false, line_start, opened_next);
        st_.turn_id = std::move(id);
    } else if (*type == "task_complete") {
        close_turn(false, line_start, closed);
    } else if (*type == "turn_aborted") {
        close_turn(true, line_start, closed);
    } else if (*type == "patch_apply_end") {
        auto call_id = get_string(payload, "call_id").value_or("");
        auto it = st_.pending_tool_calls.find(call_id);
        // The event matters only while the call still waits for its output. The outcome set here
        // then keeps complete_tool_call from searching for an exit code.
        if (it == st_.pending_tool_calls.end()) return;
        if (const json* ok = member(payload, "success"); ok && ok->is_boolean()) {
            it->second.tool_result_is_error = !ok->get<bool>();
            it->second.tool_result_status = ok->get<bool>() ? "success" : "error";
        }
        if (const json* changes = member(payload, "changes"); changes && changes->is_object() && !changes->empty())
            it->second.tool_input_path = changes->begin().key();  // object keys are kept in byte order
    } else if (*type == "thread_settings_applied") {
        const json* settings = member(payload, "thread_settings");
        // A missing service_tier leaves the speed alone, while a null or other non-string value
        // clears it.
        if (const json* tier = settings ? member(*settings, "service_tier") : nullptr) {
            st_.speed = tier->is_string() ? normalize_service_tier(tier->get_ref<const std::string&>()) : std::nullopt;
        }
    }
}

void RolloutReader::on_line(std::string_view line, std::uint64_t line_start) {
    st_.line_offset = line_start;
    auto j = qm::json::try_parse(qm::text::trim(line));
    // A line that is not a JSON object is skipped without moving the offset.
    if (!j || !j->is_object()) return;
    Timestamp ts = line_timestamp(*j);
    auto type = get_string(*j, "type").value_or("");
    const json* payload = member(*j, "payload");
    // At most one of the two flags is set per line, and with neither the offset stays put. If a
    // line of 50 bytes at 1800 ends a turn, the next read starts at 1850; if it opens the next
    // turn, at 1800.
    bool closed = false;       // the line ends a turn
    bool opened_next = false;  // the line ends a turn and opens the next one

    if (type == "session_meta") {
        if (!payload) return;
        if (auto id = get_string(*payload, "id")) {
            // Must come before mint_id and stamp below, which both copy the session id.
            st_.session_id = *id;
            reopen(st_.session_id);
        }
        if (auto cwd = get_string(*payload, "cwd")) st_.cwd = *cwd;
        if (auto v = get_string(*payload, "cli_version")) st_.cli_version = *v;
        if (const json* git = member(*payload, "git")) {
            if (auto b = get_string(*git, "branch")) st_.git_branch = *b;
        }
        // No row carries this id; it only serves as the parent of the first message that follows.
        st_.last_row_id = st_.mint_id();
        SessionRow row;
        stamp(row, st_);
        row.event_type = "start";
        row.ts = ts;
        row.cc_version = st_.cli_version;
        st_.turn_rows.emplace_back(std::move(row));
    } else if (type == "turn_context") {
        if (!payload) return;
        if (auto id = get_string(*payload, "turn_id")) {
            // The old turn is closed before the new settings are taken, because a substitute row
            // made by the flush copies the directory, model and effort from the state.
            if (st_.turn_id && *st_.turn_id != *id) close_turn(false, line_start, opened_next);
            if (!st_.turn_id) st_.turn_id = *id;
        }
        if (auto v = get_string(*payload, "cwd")) st_.cwd = *v;
        if (auto v = get_string(*payload, "model")) st_.model = *v;
        if (auto v = get_string(*payload, "effort")) st_.effort = *v;
        if (auto v = get_string(*payload, "speed"))
            st_.speed = *v;
        else if (auto t = get_string(*payload, "service_tier"))
            st_.speed = *t;
    } else if (type == "response_item") {
        if (payload) parse_rollout_line(st_, *payload, ts);
    } else if (type == "event_msg") {
        if (payload) handle_event(*payload, ts, line_start, closed, opened_next);
    }
    // A line that opens the next turn is read again with it, or that turn would lose its id.
    if (opened_next)
        out_.offset = line_start;
    else if (closed)
        out_.offset = line_start + line.size();
}

RolloutRead RolloutReader::finish(std::uint64_t end_offset, bool idle) {
    if (idle && st_.has_buffered()) {
        // Nobody is writing the turn any more: it is emitted as closed, and later lines start a
        // new one. Its ids take the last line's offset, which no later read reaches again.
        bool closed = false;
        close_turn(false, st_.line_offset, closed);
        // Set directly, past lines that closed no turn, so `closed` goes unread here.
        out_.offset = end_offset;
    } else if (st_.has_buffered()) {
        // The turn is counted now, and read again whole by the next pass.
        emit_open_turn();
    }
    // Collected last, since both branches above can still add keys. The move leaves the reader
    // spent.
    out_.new_usage_keys.assign(st_.usage.emitted.begin(), st_.usage.emitted.end());
    return std::move(out_);
}

bool is_idle(Timestamp modified, std::chrono::system_clock::time_point now) {
    // Exactly 15 minutes counts as idle. A time in the future gives a negative age and does not,
    // which also covers the maximum that modified_time returns on failure.
    return now - std::chrono::time_point_cast<std::chrono::system_clock::duration>(modified) >= kOpenTurnIdle;
}

namespace {

Timestamp modified_time(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return Timestamp::max();  // unknown: treated as being written
    return Timestamp{std::chrono::seconds{st.st_mtim.tv_sec} + std::chrono::nanoseconds{st.st_mtim.tv_nsec}};
}

}  // namespace

qm::Result<RolloutRead> read_rollout(duckdb_ffi::Connection* conn, const fs::path& path, std::uint64_t start_offset,
                                     const std::string& user_id, const orchestrator::CodexForkContexts& contexts,
                                     const UsageKeySet& known_keys) {
    RolloutReader reader(conn, path, start_offset, user_id, contexts, known_keys);
    // The callback is handed the offset just past the line; taking off its length gives the start
    // that on_line expects.
    auto end = orchestrator::read_complete_lines(
        path, start_offset, "Error reading codex line, stopping", orchestrator::LineFormat::json,
        [&](std::string_view line, std::uint64_t end) { reader.on_line(line, end - line.size()); });
    if (!end) return std::unexpected(end.error());
    // Checked before finish, so that no rows are handed out that would duplicate a stored open
    // turn.
    if (auto failed = reader.failure()) return qm::fail(*failed);
    // The modification time is taken after the lines were read, so a write during the read makes
    // the file count as fresh and its turn stays open.
    return reader.finish(*end, is_idle(modified_time(path), std::chrono::system_clock::now()));
}

}  // namespace ingest::codex_parser
