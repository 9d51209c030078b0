/*
 * Answers a notebook question by running the Claude CLI as a child process and reading its output
 * as one JSON object per line. Text blocks are sent to the application while they arrive and are
 * also collected in a state object, which is judged once the process has ended. A run that passes
 * those checks has its conversation id kept, its actions carried out and its reply stored, in that
 * order. The stop signal is registered only around the child's life, so that a cancel from
 * elsewhere can end it.
 */
#include <cstring>
#include <stop_token>

#include "common/child_process.hpp"
#include "common/json_strict.hpp"
#include "common/utf8.hpp"
#include "common/uuid.hpp"
#include "common/white_space.hpp"
#include "src/config.hpp"
#include "src/notebook/active_questions.hpp"
#include "src/notebook/agent_actions.hpp"
#include "src/notebook/engines.hpp"
#include "src/notebook/reply_blocks.hpp"
#include "src/notebook/runners.hpp"
#include "src/notebook/stream_lines.hpp"

namespace agent_runner {

namespace {

using Json = nlohmann::json;
namespace ss = session_store;

// What the stream has told so far.
struct StreamState {
    std::vector<MessageBlock> streamed;
    std::string result;
    bool saw_result = false;
    // The CLI's own verdict on its run, from its closing "result" line.
    bool result_is_error = false;
    // Taken from the "init" line and again from the "result" line, the later one winning, so a run
    // stopped before its result can still have an id.
    std::optional<std::string> claude_session_id;
};

// As much of the CLI's result as a failure message quotes.
constexpr std::size_t kQuotedResultChars = 400;

void read_stream_line(std::string_view line, StreamState& st, const RunInput& in) {
    line = qm::text::trim(line);
    if (line.empty()) return;
    // A line that is not a JSON object is skipped rather than failing the run, as are types not
    // handled below.
    auto v = qm::json::try_parse(line);
    if (!v || !v->is_object()) return;
    auto type = qm::json::get_string(*v, "type");
    if (!type) return;
    if (*type == "system") {
        if (qm::json::get_string(*v, "subtype") == "init")
            if (auto id = qm::json::get_string(*v, "session_id")) st.claude_session_id = *id;
    } else if (*type == "assistant") {
        const Json* msg = qm::json::get(*v, "message");
        const Json* content = msg ? qm::json::get(*msg, "content") : nullptr;
        if (!content || !content->is_array()) return;
        for (const auto& e : *content) {
            auto text = qm::json::get_string(e, "text");
            if (!text) continue;
            auto block = MessageBlock::text(std::move(*text));
            // Sent before the block is moved into `streamed`, which would leave nothing to send.
            if (in.app)
                in.app->emit("reply-block", {{"session_id", in.session_id}, {"block", Json(ss::to_json(block))}});
            st.streamed.push_back(std::move(block));
        }
    } else if (*type == "result") {
        if (auto r = qm::json::get_string(*v, "result")) {
            st.result = *r;
            st.saw_result = true;
        }
        // A missing or non-boolean `is_error` leaves the earlier value, which starts as false.
        if (const Json* e = qm::json::get(*v, "is_error"); e && e->is_boolean()) st.result_is_error = e->get<bool>();
        if (auto id = qm::json::get_string(*v, "session_id")) st.claude_session_id = *id;
    }
}

// The error comes first and "done" after it, so the session does not stay in "thinking". Without
// an application the failure is silent.
void fail_run(const RunInput& in, const std::string& message) {
    if (!in.app) return;
    in.app->emit("chat-error", {{"session_id", in.session_id}, {"message", message}});
    in.app->emit("status-changed", {{"session_id", in.session_id}, {"status", "done"}});
}

}  // namespace

void run_claude(const RunInput& in, const std::optional<std::string>& resume_id, const db::DbSender& db,
                const ClaudeOptions& options) {
    const std::filesystem::path data_dir = config::data_dir();
    // An earlier run of this session must be fired here, because registering below would replace
    // its entry without stopping it.
    cancel_active_question(in.session_id);
    if (in.app) in.app->emit("status-changed", {{"session_id", in.session_id}, {"status", "thinking"}});

    // When no binary is found the bare name is tried, so a missing CLI shows up below as a failure
    // to start that names the program.
    const std::string program = find_claude_binary().value_or("claude");
    // The question comes after "--", so that a question such as "--help" stays a question. A
    // prompt too long for the argument list goes through standard input, which print mode reads
    // as the prompt when none is given.
    const bool prompt_on_stdin =
        in.system_prompt.size() > kClaudeArgumentLimit || in.question.size() > kClaudeArgumentLimit;
    std::vector<std::string> argv{program, "-p", "--output-format", "stream-json", "--verbose"};
    // One oversized text is enough to send both through standard input, where the system prompt is
    // simply put ahead of the question.
    if (!prompt_on_stdin) {
        argv.push_back("--append-system-prompt");
        argv.push_back(in.system_prompt);
    }
    if (resume_id) {
        argv.push_back("--resume");
        argv.push_back(*resume_id);
    }
    qm::child_process::Options opts;
    if (prompt_on_stdin) {
        std::string prompt = in.system_prompt + "\n\n" + in.question;
        // The size includes the two newlines between the texts. The shift by 10 rounds down to
        // whole KiB: 1,100,000 bytes are reported as 1074. Returning here needs no clean-up, since
        // nothing is registered yet.
        if (prompt.size() > kClaudeStdinPromptLimit) {
            fail_run(in, "The question and the open view are too large for the Claude CLI (" +
                             std::to_string(prompt.size() >> 10) + " KiB; at most " +
                             std::to_string(kClaudeStdinPromptLimit >> 10) + " KiB).");
            return;
        }
        opts.stdin_from = qm::child_process::Stdin::text(std::move(prompt));
    } else {
        argv.push_back("--");
        argv.push_back(in.question);
        // Standard input may be an MCP client's pipe; the CLI must not read it.
        opts.stdin_from = qm::child_process::Stdin::null();
    }

    // Registered before the start so that the stop reaches the child from its first moment.
    CancelHandle signal = register_active_question(in.session_id);
    StreamState st;
    StreamLines lines([&](std::string_view line) { read_stream_line(line, st, in); });
    // The run's own stop: the user's cancel, or output past the limit.
    std::stop_source stop;
    // If the signal has already fired, the callback runs right here and the child starts with its
    // stop requested. Declared after `stop`, it is destroyed first and cannot touch a dead object.
    std::stop_callback on_cancel(signal->token(), [&stop] { stop.request_stop(); });
    std::size_t output_bytes = 0;
    bool too_much_output = false;
    opts.stderr_to = qm::child_process::Sink::discard;
    opts.on_stdout = [&](std::string_view chunk) {
        // Chunks may still arrive between the stop request and the child's end; they are dropped.
        // The chunk that crosses the limit is not parsed either.
        if (too_much_output) return;
        output_bytes += chunk.size();
        if (output_bytes > kClaudeOutputLimit) {
            too_much_output = true;
            stop.request_stop();
            return;
        }
        lines.feed(chunk);
    };
    opts.stop = stop.get_token();
    opts.timeout = options.time_limit;
    opts.end_group_with_caller = true;
    auto out = qm::child_process::run(argv, opts);
    // Done before any of the returns below, so that no failed run leaves an entry behind.
    clear_active_question(in.session_id, signal);
    if (!out) {
        fail_run(in, "Failed to spawn Claude CLI: " +
                         std::string(qm::child_process::start_failure_cause(out.error(), program)) +
                         ". Looked for: " + program);
        return;
    }
    // Tested before the other outcomes because the limit uses the same stop as a cancel, and would
    // otherwise pass for one.
    if (too_much_output) {
        fail_run(in, "Claude CLI wrote more than " + std::to_string(kClaudeOutputLimit >> 20) + " MiB; stopped.");
        return;
    }
    if (out->timed_out) {
        fail_run(in, "Claude analysis timed out after " +
                         std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kClaudeTimeLimit).count()) +
                         "s.");
        return;
    }
    lines.finish();

    // A failed run is no answer, and its conversation is not one to resume.
    if (!out->stopped && (st.result_is_error || !out->succeeded())) {
        std::string message = st.result_is_error
                                  ? "Claude CLI failed"
                                  : "Claude CLI exited with " + exit_status_text(out->exit_code, out->signal);
        // With a result the message ends in the CLI's own words. With an empty one and exit code
        // 1, it reads "Claude CLI failed (exit status: 1)." when the CLI reported an error itself.
        if (!st.result.empty())
            message += ": " + std::string(qm::utf8::truncate_chars(qm::utf8::lossy(st.result), kQuotedResultChars));
        else if (st.result_is_error)
            message += " (" + exit_status_text(out->exit_code, out->signal) + ")";
        fail_run(in, message + (st.result.empty() ? "." : ""));
        return;
    }
    // Kept before the actions run, so a failure to store the id ends the run with no action
    // carried out.
    if (st.claude_session_id) {
        if (auto kept = ss::set_claude_session_id(data_dir, in.session_id, *st.claude_session_id); !kept) {
            fail_run(in, "Failed to store reply: " + kept.error().message);
            return;
        }
    }

    std::vector<MessageBlock> blocks = choose_claude_blocks(st.result, std::move(st.streamed));
    // Fills in the action results, so it must come before the blocks are moved into store_reply.
    apply_action(blocks, in.app, db);

    store_reply(in, data_dir, std::move(blocks), "claude");
}

}  // namespace agent_runner
