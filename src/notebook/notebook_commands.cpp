/*
 * Answers the web view's notebook commands: handlers check their arguments, work on the session
 * files under the data folder and return JSON or an error text. Asking a question takes the
 * longest path. The user's message is stored first, then a prompt is built from the current view,
 * and the engine run is handed to a task. The command's own result is then null, because the
 * answer reaches the web view through events.
 */
#include "src/notebook/notebook_commands.hpp"

#include "common/uuid.hpp"
#include "src/commands/registry.hpp"
#include "src/config.hpp"
#include "src/notebook/active_questions.hpp"
#include "src/notebook/ask.hpp"
#include "src/notebook/background_tasks.hpp"
#include "src/notebook/engines.hpp"
#include "src/notebook/session_store.hpp"
#include "src/notebook/system_prompt.hpp"
#include "src/notebook/view_access.hpp"

namespace notebook {

namespace {

using commands::CommandResult;
using commands::Context;
using Json = nlohmann::json;
namespace ss = session_store;

// An optional text argument: absent or null is none; another type refuses the call.
std::expected<std::optional<std::string>, std::string> opt_text(const Json& args, const std::string& key,
                                                                const std::string& command) {
    // Arguments that are not an object count as having no such key, so they give "none" and not an
    // error.
    auto it = args.is_object() ? args.find(key) : args.end();
    if (it == args.end() || it->is_null()) return std::optional<std::string>{};
    if (!it->is_string())
        return std::unexpected("invalid args `" + key + "` for command `" + command +
                               "`: invalid type: expected a string");
    // The outer layer says whether the call is acceptable, the inner one whether a text was given.
    // Callers must test the outer one first.
    return it->get<std::string>();
}

CommandResult create_session(const Json& args, Context&) {
    auto title = opt_text(args, "title", "create_session");
    if (!title) return std::unexpected(title.error());
    const std::string data_dir = config::data_dir();
    (void)ss::ensure_sessions_dir(data_dir);
    ss::NotebookSession s;
    s.created_at = ss::now_rfc3339();
    s.updated_at = s.created_at;
    s.id = qm::random_uuid_v4();
    // The first ten characters of the timestamp are its date, so 2026-01-31T12:00:00 gives
    // "Session 2026-01-31". Only an absent title is replaced; an empty one is kept. Either way,
    // append_message sets a new title if the session's first message is a user's text.
    s.title = title->value_or("Session " + s.created_at.substr(0, 10));
    // The UI would show a session that the next list no longer has.
    if (auto ok = ss::save_session(data_dir, s); !ok)
        return std::unexpected("Failed to create session: " + ok.error().message);
    return Json(ss::to_json(s));
}

CommandResult list_sessions(const Json&, Context&) {
    const std::string data_dir = config::data_dir();
    (void)ss::ensure_sessions_dir(data_dir);
    // A folder that cannot be read gives an empty array, not an error.
    Json out = Json::array();
    for (const auto& s : ss::list_summaries(data_dir)) out.push_back(Json(ss::to_json(s)));
    return out;
}

CommandResult get_session(const Json& args, Context&) {
    auto id = commands::string_arg(args, "id", "get_session");
    if (!id) return std::unexpected(id.error());
    auto s = ss::load_session(config::data_dir(), *id);
    // An invalid id, a missing file and an unreadable one all come back as null.
    return s ? Json(ss::to_json(*s)) : Json(nullptr);
}

CommandResult delete_session(const Json& args, Context&) {
    auto id = commands::string_arg(args, "id", "delete_session");
    if (!id) return std::unexpected(id.error());
    // True only when this call itself removed the session file.
    return Json(ss::delete_session(config::data_dir(), *id));
}

CommandResult cancel_question(const Json& args, Context&) {
    auto id = commands::string_arg(args, "sessionId", "cancel_question");
    if (!id) return std::unexpected(id.error());
    return Json(agent_runner::cancel_active_question(*id));
}

CommandResult available_engines(const Json&, Context&) {
    // Uses the program-wide CodexSchemaSupport by default, so the first call that finds Codex may
    // have to wait for its help probe.
    return Json(agent_runner::available_engines());
}

// Every argument that can be refused is checked before the message is stored, so a refused call
// leaves the session untouched.
CommandResult ask_question(const Json& args, Context& ctx) {
    const std::string cmd = "ask_question";
    auto session_id = commands::string_arg(args, "sessionId", cmd);
    if (!session_id) return std::unexpected(session_id.error());
    auto question = commands::string_arg(args, "question", cmd);
    if (!question) return std::unexpected(question.error());
    auto display = opt_text(args, "displayContent", cmd);
    if (!display) return std::unexpected(display.error());
    auto component_id = opt_text(args, "componentId", cmd);
    if (!component_id) return std::unexpected(component_id.error());
    auto component_title = opt_text(args, "componentTitle", cmd);
    if (!component_title) return std::unexpected(component_title.error());
    auto engine = opt_text(args, "engine", cmd);
    if (!engine) return std::unexpected(engine.error());
    std::optional<Json> active_view;
    if (auto it = args.find("activeView"); it != args.end() && !it->is_null()) active_view = *it;

    const std::string data_dir = config::data_dir();
    ss::ChatMessage m;
    m.id = qm::random_uuid_v4();
    m.role = "user";
    m.ts = ss::now_rfc3339();
    // The history shows the display text when there is one, but the engine is given the question
    // itself further down.
    m.content = display->value_or(*question);
    m.component_id = *component_id;
    m.component_title = *component_title;
    // A question that cannot be stored gets no answer: the answer could not be stored either.
    if (auto stored = ss::append_message(data_dir, *session_id, std::move(m)); !stored) {
        // Uses the same pair of events as a failed run, so the web view leaves its waiting state.
        // The command still returns null and not an error, and without an app the events are
        // skipped.
        if (ctx.app) {
            ctx.app->emit("chat-error", {{"session_id", *session_id},
                                         {"message", "Failed to store the question: " + stored.error().message}});
            ctx.app->emit("status-changed", {{"session_id", *session_id}, {"status", "done"}});
        }
        return Json(nullptr);
    }

    auto& views = agent_runner::view_access();
    agent_runner::PromptParts parts{views.schema_document(), views.component_document(), views.current_filters(),
                                    std::move(active_view)};
    std::optional<std::string> resume_id;
    // Read after the append. If the session can no longer be loaded, the run goes ahead without an
    // earlier conversation to resume.
    if (auto s = ss::load_session(data_dir, *session_id)) resume_id = s->claude_session_id;

    agent_runner::RunInput in{ctx.app, *session_id, *question, agent_runner::build_system_prompt(parts)};
    // The task may outlive this handler, so it owns its input and copies of the rest and captures
    // nothing by reference. The app inside the input is a plain pointer and must stay alive until
    // the task ends.
    agent_runner::spawn_task([in = std::move(in), resume_id, engine = *engine, db = ctx.db] {
        agent_runner::ask(in, resume_id, engine, db);
    });
    return Json(nullptr);
}

}  // namespace

// Called from the constructor of a global object, so it runs during static initialization and must
// not need globals of other source files that may not be constructed yet.
void register_notebook_commands() {
    // Bound before the commands are added, because ask_question reads view_access().
    agent_runner::bind_view_access();
    commands::register_command("create_session", create_session);
    commands::register_command("list_sessions", list_sessions);
    commands::register_command("get_session", get_session);
    commands::register_command("delete_session", delete_session);
    commands::register_command("cancel_question", cancel_question);
    commands::register_command("ask_question", ask_question);
    commands::register_command("available_engines", available_engines);
}

}  // namespace notebook
