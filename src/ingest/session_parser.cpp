/*
 * Turns transcript lines, one JSON object each, into table rows. Lines have to arrive in file
 * order, because ClaudeParseContext carries state from one to the next: version, branch, directory
 * and agent, which later rows inherit, and the tool calls still waiting for a result. An assistant
 * line parks its calls there by id, and a later user line with the matching tool_result completes
 * them and, for successful edits, adds a versioned edit row. Calls that got no result come out
 * through drain_pending_tool_calls. push_unseen then filters repeated rows against a bounded set
 * of keys.
 */
#include "src/ingest/session_parser.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>

#include "common/json_strict.hpp"
#include "common/logging.hpp"
#include "src/ingest/edit_calls.hpp"
#include "src/ingest/json_node.hpp"
#include "src/ingest/log_time.hpp"
#include "src/ingest/text_limits.hpp"

namespace ingest::orchestrator {
namespace {

constexpr std::string_view kSessionParserTarget = "quillmarsh_desktop::ingest";

using Json = nlohmann::json;

// Readers over a member that may be missing: a missing object reads as an empty one.
JsonNode member(JsonNode obj, std::string_view key) {
    return obj.member(key);
}
OptText text(JsonNode obj, std::string_view key) {
    return obj.member(key).string();
}
// Missing and non-string members both become "", so the code that uses ids as keys has to treat an
// empty id as no id.
std::string text_or_empty(JsonNode obj, std::string_view key) {
    return text(obj, key).value_or("");
}
// Only integers that fit a signed 64-bit value; fractions and larger numbers give nothing.
OptInt count(JsonNode obj, std::string_view key) {
    return obj.member(key).integer();
}
OptBool flag(JsonNode obj, std::string_view key) {
    return obj.member(key).boolean();
}
OptDouble number(JsonNode obj, std::string_view key) {
    return obj.member(key).number();
}

// The user and organisation columns every row of a transcript carries.
template <class Row>
void stamp_user(Row& r, const ClaudeParseContext& ctx) {
    // The id and e-mail columns both take ctx.user_id, so they are equal on each stamped row.
    r.user_id = ctx.user_id;
    r.user_email = ctx.user_id;
    r.team_name = kTeamName;
    r.org_name = kOrgName;
}

// A missing or unreadable time gives a default Timestamp instead of dropping the line, so its rows
// are still written.
Timestamp line_time(JsonNode line) {
    if (auto t = text(line, "timestamp"))
        if (auto parsed = qm::time_text::parse_log_time(*t, log_time_options)) return *parsed;
    return Timestamp{};
}

// Writes on one line; the replace handler turns invalid UTF-8 into U+FFFD, where the default
// handler would throw.
std::string compact(const Json& j) {
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Distinct block types in first-seen order, and the texts of the blocks.
struct Blocks {
    std::vector<std::string> types;
    std::vector<std::string> texts;
    bool any = false;

    // A block without a type is recorded under the empty name, so a message of one such block has
    // the types [""] and not null.
    void add_type(std::string type) {
        any = true;
        if (std::find(types.begin(), types.end(), type) == types.end()) types.push_back(std::move(type));
    }
    // Joins the texts with line feeds: "a" and "b" give "a\nb". Without a text block the result is
    // null, while a single empty text gives an empty string.
    OptText content_text() const {
        if (texts.empty()) return std::nullopt;
        std::string joined;
        for (std::size_t i = 0; i < texts.size(); ++i) {
            if (i) joined.push_back('\n');
            joined.append(texts[i]);
            // Tested after the append, so the text is already over the limit when the loop stops;
            // the cut below then gives the same result as joining everything, without copying the
            // rest.
            if (joined.size() > kMessageTextLimit) break;
        }
        return truncate_utf8(joined, kMessageTextLimit);
    }
    // A JSON array as text: blocks text, tool_use, tool_use give ["text","tool_use"]. Null when
    // the message had no blocks.
    OptText content_types() const {
        if (!any) return std::nullopt;
        return compact(Json(types));
    }
};

// True or null, never false: rows outside a subagent leave the column empty.
OptBool subagent_flag(const ClaudeParseContext& ctx) {
    return ctx.is_subagent ? OptBool(true) : std::nullopt;
}

// Columns shared by the conversation rows of all message types. The context already includes this
// line's own version, branch and directory, since parse_claude_session_line updates it before it
// picks a handler.
ConversationRow base_conversation(JsonNode line, const ClaudeParseContext& ctx, std::string msg_type) {
    ConversationRow r;
    r.session_id = ctx.session_id;
    r.message_uuid = text_or_empty(line, "uuid");
    r.parent_uuid = text(line, "parentUuid");
    r.ts = line_time(line);
    r.msg_type = std::move(msg_type);
    r.is_sidechain = flag(line, "isSidechain");
    r.is_subagent = subagent_flag(ctx);
    r.agent_id = ctx.agent_id;
    r.user_type = text(line, "userType");
    r.cc_version = ctx.version;
    r.project_path = ctx.cwd;
    r.git_branch = ctx.git_branch;
    stamp_user(r, ctx);
    return r;
}

// The input column that a tool's name says to extract: the first key when present (used
// only when it is a string), the second key only when the first is absent.
OptText input_field(JsonNode input, std::string_view first, std::string_view second = {}) {
    // Presence decides, not type: {"file_path": 7, "path": "a"} gives nothing, because the first
    // key is there but is no string.
    if (member(input, first)) return text(input, first);
    if (!second.empty()) return text(input, second);
    return std::nullopt;
}

bool name_in(std::string_view name, std::initializer_list<std::string_view> names) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Makes the call's half of the row. The result, status and duration stay unset until user_line
// finds the answer, and remain so if none comes.
ToolCallRow tool_call(JsonNode block, JsonNode line, JsonNode message, const ClaudeParseContext& ctx) {
    ToolCallRow t;
    t.session_id = ctx.session_id;
    t.message_uuid = text_or_empty(line, "uuid");
    t.tool_use_id = text_or_empty(block, "id");
    t.ts = line_time(line);
    t.tool_name = text(block, "name").value_or("unknown");
    if (JsonNode input = member(block, "input")) {
        const std::string& n = t.tool_name;
        if (name_in(n, {"Bash", "bash"})) {
            t.tool_input_command = input_field(input, "command");
        } else if (name_in(n, {"Read", "read", "Edit", "edit", "Write", "write", "NotebookEdit"})) {
            t.tool_input_path = input_field(input, "file_path", "path");
        } else if (name_in(n, {"Grep", "grep", "Glob", "glob", "ToolSearch"})) {
            t.tool_input_pattern = input_field(input, "pattern", "query");
        } else if (name_in(n, {"Agent", "agent", "Skill", "skill"})) {
            t.tool_input_description = input_field(input, "description", "skill");
        }
        // Kept for tools of any name, also those without a column of their own above. An input
        // over the limit is cut, so the stored text need not parse as JSON.
        t.tool_input_json = truncate_utf8(input.compact(), kToolInputJsonLimit);
    }
    t.model = text(message, "model");
    t.project_path = ctx.cwd;
    t.git_branch = ctx.git_branch;
    t.is_subagent = subagent_flag(ctx);
    stamp_user(t, ctx);
    return t;
}

// Emits at most one conversation row; the tool calls in the line are parked in the context and not
// emitted here.
void assistant_line(JsonNode line, ClaudeParseContext& ctx, std::vector<ParsedRow>& out) {
    JsonNode message = member(line, "message");
    ConversationRow r = base_conversation(line, ctx, "assistant");
    r.role = text(message, "role");
    r.model = text(message, "model");
    r.stop_reason = text(message, "stop_reason");
    r.request_id = text(line, "requestId");
    r.prompt_id = text(line, "promptId");

    // Without a usage object the reads below yield nothing, so the counts are null, which keeps
    // "not reported" apart from zero.
    JsonNode usage = member(message, "usage");
    r.input_tokens = count(usage, "input_tokens");
    r.output_tokens = count(usage, "output_tokens");
    r.cache_write_tokens = count(usage, "cache_creation_input_tokens");
    r.cache_read_tokens = count(usage, "cache_read_input_tokens");
    r.service_tier = text(usage, "service_tier");
    r.speed = text(usage, "speed");
    r.inference_geo = text(usage, "inference_geo");
    JsonNode cache_creation = member(usage, "cache_creation");
    r.cache_5m_input_tokens = count(cache_creation, "ephemeral_5m_input_tokens");
    r.cache_1h_input_tokens = count(cache_creation, "ephemeral_1h_input_tokens");
    JsonNode server_tools = member(usage, "server_tool_use");
    r.web_search_requests = count(server_tools, "web_search_requests");
    r.web_fetch_requests = count(server_tools, "web_fetch_requests");
    // A negative count would lower every total and cost it enters.
    for (const auto& c : {r.input_tokens, r.output_tokens, r.cache_write_tokens, r.cache_read_tokens,
                          r.cache_5m_input_tokens, r.cache_1h_input_tokens})
        if (c && *c < 0) {
            qm::log::warn(kSessionParserTarget, "Skipping an assistant line with a negative token count",
                          {{"session", ctx.session_id}, {"request", r.request_id.value_or("")}});
            // Leaves before the content is read, so neither the conversation row nor the line's
            // tool calls are recorded. What the line set in the context stays.
            return;
        }

    Blocks blocks;
    JsonNode content = member(message, "content");
    content.each([&](JsonNode block) {
        std::string type = text_or_empty(block, "type");
        blocks.add_type(type);
        if (type == "text") {
            if (auto t = text(block, "text")) blocks.texts.push_back(std::move(*t));
        } else if (type == "tool_use") {
            ToolCallRow call = tool_call(block, line, message, ctx);
            // An edit call is parked twice under the same id: as a tool call and as the start of
            // an edit row, which user_line finishes together.
            if (auto edit = edit_calls::from_call(call.tool_name, member(block, "input"))) {
                // The edit carries the time of the call, not that of its result.
                edit->ts = call.ts;
                ctx.pending_edits.insert_or_assign(call.tool_use_id, std::move(*edit));
            } else {
                // If an id comes again with a call that is no edit, the earlier edit must go, or
                // the result of the new call would complete it.
                ctx.pending_edits.erase(call.tool_use_id);
            }
            // The key is copied out first because the row that holds it is moved in the next
            // statement. For a repeated id the later call replaces the earlier one.
            std::string id = call.tool_use_id;
            ctx.pending_tool_calls.insert_or_assign(std::move(id), std::move(call));
        }
    });
    r.content_text = blocks.content_text();
    r.content_types = blocks.content_types();
    out.emplace_back(std::move(r));
}

// A string is taken as it is; from an array the text elements are joined, so text "a", an image
// and text "b" give "a\nb". Other shapes, and arrays without text, give null.
OptText tool_result_content(JsonNode content) {
    if (content.is_string()) return content.string();
    if (!content.is_array()) return std::nullopt;
    std::string joined;
    bool any = false;
    content.each([&](JsonNode el) {
        if (text(el, "type") != "text") return;
        auto t = text(el, "text");
        if (!t) return;
        if (any) joined.push_back('\n');
        joined.append(*t);
        // Tracks that a text was found, not that it had characters: a lone empty text gives an
        // empty string instead of null.
        any = true;
    });
    return any ? OptText(std::move(joined)) : std::nullopt;
}

// Loads on first need and keeps the answer in the context, so a read that never asks pays nothing
// and one that does loads once. Without a loader an empty set is kept. The reference points into
// the context.
const StoredEdits& stored_edits(ClaudeParseContext& ctx) {
    if (!ctx.stored_edits) ctx.stored_edits = ctx.load_stored_edits ? ctx.load_stored_edits() : StoredEdits{};
    return *ctx.stored_edits;
}

// The next version of an edited file: one past the last of this read, or of the stored rows.
std::int32_t next_edit_version(ClaudeParseContext& ctx, const std::string& file_path) {
    auto it = ctx.edit_versions.find(file_path);
    if (it == ctx.edit_versions.end()) {
        std::int32_t last = 0;
        if (ctx.load_stored_edits) {
            const auto& stored = stored_edits(ctx).versions;
            if (auto s = stored.find(file_path); s != stored.end()) last = s->second;
        }
        it = ctx.edit_versions.emplace(file_path, last).first;
    }
    return ++it->second;
}

// A tool result that answers an edit call makes its edit row, unless it reports a failure.
// `call_pending`: the call was read in this read; otherwise it may be one stored by an earlier
// pass without its result.
void finish_edit(ClaudeParseContext& ctx, const std::string& id, bool call_pending, JsonNode block, JsonNode line,
                 std::vector<ParsedRow>& out) {
    std::optional<FileEditRow> edit;
    // Extracting removes the edit whatever the outcome, so a failed one does not linger.
    if (auto node = ctx.pending_edits.extract(id); !node.empty()) {
        edit = std::move(node.mapped());
    } else if (!call_pending && !id.empty() && ctx.load_stored_edits) {
        const auto& calls = stored_edits(ctx).unanswered;
        auto it = calls.find(id);
        // Stored calls of other tools, or without a path, cannot make an edit row.
        if (it == calls.end() || !it->second.file_path || !edit_calls::is_edit_tool(it->second.tool_name)) return;
        // Of the stored call, the path and the time go into this edit; further details can come
        // from the result applied below.
        edit = edit_calls::from_path(*it->second.file_path);
        edit->ts = it->second.ts;
    }
    // Comes before the version is taken, so a failed edit leaves no gap in the file's numbering. A
    // result without is_error counts as a success.
    if (!edit || flag(block, "is_error").value_or(false)) return;
    edit_calls::apply_result(*edit, member(line, "toolUseResult"));
    edit->session_id = ctx.session_id;
    edit->version = next_edit_version(ctx, edit->file_path);
    if (!ctx.cwd.empty()) edit->project_path = ctx.cwd;
    edit->user_id = ctx.user_id;
    edit->tool_use_id = id;
    out.emplace_back(std::move(*edit));
}

// Handles both what a user line can carry: message text and answers to tool calls. Completed call
// rows are emitted first, each followed by its edit row if it has one, and the conversation row
// comes last.
void user_line(JsonNode line, ClaudeParseContext& ctx, std::vector<ParsedRow>& out) {
    JsonNode message = member(line, "message");
    JsonNode content = member(message, "content");
    const Timestamp ts = line_time(line);
    Blocks blocks;
    bool carried_result = false;

    if (content.is_string()) {
        blocks.texts.push_back(*content.string());
        // Plain string content is treated as one text block, so its types read ["text"] as for the
        // array form.
        blocks.add_type("text");
    } else {
        content.each([&](JsonNode block) {
            std::string type = text_or_empty(block, "type");
            blocks.add_type(type);
            if (type == "text") {
                if (auto t = text(block, "text")) blocks.texts.push_back(std::move(*t));
            } else if (type == "tool_result") {
                carried_result = true;
                const std::string id = text_or_empty(block, "tool_use_id");
                // Taking the call out of the map keeps drain_pending_tool_calls from emitting it a
                // second time.
                auto node = ctx.pending_tool_calls.extract(id);
                if (node.empty()) {
                    // No call row can be completed here, but the call may be a stored edit that
                    // still lacks its result. The return ends this block only; the line's other
                    // blocks are still read.
                    finish_edit(ctx, id, false, block, line, out);
                    return;
                }
                ToolCallRow call = std::move(node.mapped());
                if (auto c = tool_result_content(member(block, "content")))
                    call.tool_result_content = truncate_utf8(*c, kToolResultLimit);
                call.tool_result_is_error = flag(block, "is_error");
                // A missing is_error gives the status "success" while the flag column itself stays
                // null.
                call.tool_result_status = call.tool_result_is_error.value_or(false) ? "error" : "success";
                auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(ts - call.ts).count();
                // A call at 10:00:00.000 answered at 10:00:01.250 gives 1250. Differences under
                // one millisecond, and negative ones, leave the duration unset.
                if (ms >= 1) call.duration_ms = ms;
                out.emplace_back(std::move(call));
                // Passing true keeps the result of an ordinary call, such as Bash, from triggering
                // a load of the stored edits.
                finish_edit(ctx, id, true, block, line, out);
            }
        });
    }

    // A line that only returns tool results is no message of the user and gets no conversation
    // row. With a text block beside the result it does, and so does a line with neither, such as
    // one holding only an image.
    if (blocks.texts.empty() && carried_result) return;
    ConversationRow r = base_conversation(line, ctx, "user");
    r.ts = ts;
    r.role = text(message, "role");
    r.prompt_id = text(line, "promptId");
    r.content_text = blocks.content_text();
    r.content_types = blocks.content_types();
    out.emplace_back(std::move(r));
}

// Each system line gives a conversation row; one whose subtype is api_error gives an error row as
// well.
void system_line(JsonNode line, ClaudeParseContext& ctx, std::vector<ParsedRow>& out) {
    ConversationRow r = base_conversation(line, ctx, "system");
    r.role = "system";
    if (auto c = text(member(line, "message"), "content")) r.content_text = truncate_utf8(*c, kMessageTextLimit);
    r.content_types = "[\"text\"]";
    out.emplace_back(std::move(r));

    // A missing subtype also compares unequal and ends here.
    if (text(line, "subtype") != "api_error") return;
    ApiErrorRow e;
    e.session_id = ctx.session_id;
    e.ts = line_time(line);
    e.message_uuid = text_or_empty(line, "uuid");
    e.parent_uuid = text(line, "parentUuid");
    JsonNode cause = member(line, "cause");
    e.cause_code = text(cause, "code");
    e.cause_path = text(cause, "path");
    e.error_type = text(member(line, "error"), "type");
    e.retry_attempt = count(line, "retryAttempt");
    e.max_retries = count(line, "maxRetries");
    // Read as a floating-point number, since a delay with a fraction would be lost through
    // count().
    e.retry_in_ms = number(line, "retryInMs");
    e.project_path = ctx.cwd;
    e.git_branch = ctx.git_branch;
    e.cc_version = ctx.version;
    e.user_type = text(line, "userType");
    e.is_sidechain = flag(line, "isSidechain");
    e.is_subagent = subagent_flag(ctx);
    stamp_user(e, ctx);
    out.emplace_back(std::move(e));
}

// Only the progress report of a SessionStart hook yields a row, marking the start of a session.
// Such rows have no filter key, so push_unseen lets repeats through.
void progress_line(JsonNode line, ClaudeParseContext& ctx, std::vector<ParsedRow>& out) {
    JsonNode data = member(line, "data");
    if (text(data, "type") != "hook_progress" || text(data, "hookEvent") != "SessionStart") return;
    SessionRow s;
    s.session_id = ctx.session_id;
    s.event_type = "start";
    s.ts = line_time(line);
    s.project_path = ctx.cwd;
    s.git_branch = ctx.git_branch;
    s.cc_version = ctx.version;
    stamp_user(s, ctx);
    out.emplace_back(std::move(s));
}

// The filter key of a row, or nothing for kinds that are not filtered.
std::optional<std::pair<std::string_view, std::string>> filter_key(const ParsedRow& row) {
    if (auto* c = std::get_if<ConversationRow>(&row)) {
        // Rows without an id would all share one key, and all but the first of a session would be
        // dropped; they pass unfiltered instead.
        if (c->message_uuid.empty()) return std::nullopt;
        return std::pair{std::string_view(c->session_id), "conversation:" + c->message_uuid};
    }
    if (auto* t = std::get_if<ToolCallRow>(&row)) {
        if (t->tool_use_id.empty()) return std::nullopt;
        return std::pair{std::string_view(t->session_id), "tool_call:" + t->tool_use_id};
    }
    if (auto* e = std::get_if<FileEditRow>(&row)) {
        if (!e->tool_use_id || e->tool_use_id->empty()) return std::nullopt;
        return std::pair{std::string_view(e->session_id), "file_edit:" + *e->tool_use_id};
    }
    return std::nullopt;
}

}  // namespace

// No room is reserved: a pass makes one per source, and most sources are small.
SeenKeys::SeenKeys(std::size_t limit) : limit_(limit) {}

std::string SeenKeys::pair_text(std::string_view session_id, std::string_view key) {
    std::string s;
    s.reserve(session_id.size() + 1 + key.size());
    // The NUL marks where the session ends: without it "ab" with "c" and "a" with "bc" would be
    // the same text.
    s.append(session_id).push_back('\0');
    s.append(key);
    return s;
}

bool SeenKeys::is_seen(std::string_view session_id, std::string_view key) const {
    return set_.contains(pair_text(session_id, key));
}

// Remembers a key within bounded memory by forgetting the oldest half when full. With a limit of 4
// holding a, b, c, d, marking e drops a and b and leaves c, d, e. A forgotten key counts as unseen
// again.
void SeenKeys::mark_seen(std::string_view session_id, std::string_view key) {
    std::string pair = pair_text(session_id, key);
    // Keeps the set and the queue holding the same keys, each once. Marking a known key again does
    // not make it younger.
    if (set_.contains(pair)) return;
    // Two entries are the least that halving can shrink, so limits of 0 and 1 still let two keys
    // be held.
    if (set_.size() >= limit_ && queue_.size() >= 2) {
        std::size_t drop = queue_.size() / 2;
        for (std::size_t i = 0; i < drop; ++i) {
            set_.erase(queue_.front());
            queue_.pop_front();
        }
    }
    set_.insert(pair);
    // The queue takes the original only after the set has made its copy.
    queue_.push_back(std::move(pair));
}

bool line_sets_context(std::string_view line) {
    JsonLineParser parser;
    auto parsed = parser.parse(line);
    if (!parsed || !parsed->is_object()) return false;
    const JsonNode j = *parsed;
    // All three must be strings on this one line, though empty ones count;
    // parse_claude_session_line, in contrast, takes each of them singly.
    return text(j, "version") && text(j, "gitBranch") && text(j, "cwd");
}

// Gives the rows that this line completes, possibly none: a tool call appears with the line that
// answers it, not the one that makes it.
std::vector<ParsedRow> parse_claude_session_line(std::string_view line, ClaudeParseContext& ctx) {
    std::vector<ParsedRow> out;
    // One per parsing thread: its buffers serve every line after the first.
    thread_local JsonLineParser parser;
    auto parsed = parser.parse(line);
    if (!parsed) {
        qm::log::warn(kSessionParserTarget, "Skipping a transcript line that is not valid JSON",
                      {{"session", ctx.session_id}, {"bytes", line.size()}});
        // The context is untouched, so the next line goes on as if this one were absent.
        return out;
    }
    if (parser.repaired())
        qm::log::warn(kSessionParserTarget, "Read a transcript line with unpaired surrogates as U+FFFD",
                      {{"session", ctx.session_id}});
    if (!parsed->is_object()) return out;
    const JsonNode j = *parsed;

    // Must precede the handlers, whose rows copy these values. A member that is absent keeps its
    // earlier value, and lines of types not handled below update the context too.
    if (auto v = text(j, "version")) ctx.version = std::move(v);
    if (auto v = text(j, "gitBranch")) ctx.git_branch = std::move(v);
    if (auto v = text(j, "cwd")) ctx.cwd = std::move(*v);
    if (auto v = text(j, "agentId")) {
        ctx.agent_id = std::move(v);
        // Not reset here: once a line names an agent, the rows of later lines in this context are
        // marked as a subagent's as well.
        ctx.is_subagent = true;
    }

    std::string type = text_or_empty(j, "type");
    if (type == "assistant") {
        assistant_line(j, ctx, out);
    } else if (type == "user") {
        user_line(j, ctx, out);
    } else if (type == "system") {
        system_line(j, ctx, out);
    } else if (type == "progress") {
        progress_line(j, ctx, out);
    }
    return out;
}

// Rows without a filter key are always kept. The key is checked and marked before the row is
// moved, because part of it points into the row.
void push_unseen(ParsedRow row, SeenKeys& seen, std::vector<ParsedRow>& out) {
    if (auto key = filter_key(row)) {
        if (seen.is_seen(key->first, key->second)) return;
        seen.mark_seen(key->first, key->second);
    }
    out.push_back(std::move(row));
}

// For the end of a read: hands over the calls still unanswered, with their result columns unset.
// Their edits are discarded, since an edit row needs a result; a later pass can rebuild one from
// the stored call in finish_edit.
std::vector<ToolCallRow> drain_pending_tool_calls(ClaudeParseContext& ctx) {
    std::vector<ToolCallRow> rows;
    rows.reserve(ctx.pending_tool_calls.size());
    for (auto& [id, row] : ctx.pending_tool_calls) rows.push_back(std::move(row));
    // The rows left in the map have been moved from and must not be used again.
    ctx.pending_tool_calls.clear();
    ctx.pending_edits.clear();
    return rows;
}

}  // namespace ingest::orchestrator
