/*
 * Answers a notebook question by running the Codex CLI once in a read-only sandbox, with a JSON
 * schema file that tells it the shape of the reply. The schema goes into a temporary file that
 * lives as long as the run. Output is looked at only after the process has ended: each kind of
 * failure gets its own message, and a good reply is parsed into blocks, sent to the application
 * and then stored. The wording of exit statuses is shared with the Claude runner.
 */
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "common/child_process.hpp"
#include "common/unique_fd.hpp"
#include "common/utf8.hpp"
#include "common/uuid.hpp"
#include "src/config.hpp"
#include "src/notebook/active_questions.hpp"
#include "src/notebook/engines.hpp"
#include "src/notebook/reply_blocks.hpp"
#include "src/notebook/runners.hpp"

namespace agent_runner {

namespace {

using Json = nlohmann::json;
namespace ss = session_store;
namespace fs = std::filesystem;

// Only `type` is required of a block, and extra keys are allowed there, while the top level admits
// nothing but `blocks`.
constexpr std::string_view kReplySchema = R"({
  "type": "object",
  "properties": {
    "blocks": {
      "type": "array",
      "items": {
        "type": "object",
        "properties": {
          "type": { "type": "string", "enum": ["text", "widget"] },
          "content": { "type": "string" },
          "config": { "type": "object", "additionalProperties": true }
        },
        "required": ["type"],
        "additionalProperties": true
      }
    }
  },
  "required": ["blocks"],
  "additionalProperties": false
}
)";

constexpr std::size_t kStderrChars = 400;

// An empty TMPDIR counts as unset.
fs::path temp_folder() {
    const char* t = std::getenv("TMPDIR");
    if (t && *t) return t;
    return "/tmp";
}

// A schema file of this run alone: a fresh name created exclusively, so that a planted link
// or another run's file is never written or removed.
std::optional<fs::path> write_schema_file() {
    std::string name = (temp_folder() / "qmi-codex-reply-XXXXXX.json").string();
    // The 5 is the length of ".json", which mkostemps must skip to find the six X's. It writes the
    // chosen characters into `name` itself, so `name` is the real path afterwards.
    qm::UniqueFd fd(::mkostemps(name.data(), 5, O_CLOEXEC));
    if (!fd) return std::nullopt;
    std::string_view rest = kReplySchema;
    // write() may take only part of the text, so the loop goes on with the rest; an interrupted
    // call is repeated.
    while (!rest.empty()) {
        ssize_t n = ::write(fd.get(), rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        // A partly written schema is of no use, so the file is removed before giving up.
        if (n <= 0) {
            ::unlink(name.c_str());
            return std::nullopt;
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    return fs::path(name);
}

}  // namespace

// An exit code wins over a signal. Signal 9 gives "signal: 9 (SIGKILL)"; a number without a known
// abbreviation gives the number alone.
std::string exit_status_text(std::optional<int> code, std::optional<int> signal) {
    if (code) return "exit status: " + std::to_string(*code);
    if (signal) {
        std::string s = "signal: " + std::to_string(*signal);
        if (const char* abbrev = ::sigabbrev_np(*signal)) s += std::string(" (SIG") + abbrev + ")";
        return s;
    }
    return "unknown status";
}

void run_codex(const RunInput& in, const CodexOptions& options) {
    const fs::path data_dir = config::data_dir();
    // Stops an earlier run of this session, which the registration below would only replace.
    cancel_active_question(in.session_id);
    if (in.app) in.app->emit("status-changed", {{"session_id", in.session_id}, {"status", "thinking"}});

    auto program = find_codex_binary();
    CodexSchemaSupport& support = options.schema_support ? *options.schema_support : codex_schema_support();
    // A CLI that is found but lacks schema support is refused with the same message as a missing
    // one. The test for `program` must come first, since the second one dereferences it.
    if (!program || !support.supported(*program)) {
        emit_codex_error(in.app, in.session_id, "Codex CLI not available.");
        return;
    }
    auto schema = write_schema_file();
    if (!schema) {
        emit_codex_error(in.app, in.session_id, "Failed to prepare codex reply schema.");
        return;
    }
    // Removes the schema file on every way out from here on. It must stay in scope until the child
    // has ended, because the CLI gets the file by path.
    struct RemoveAtEnd {
        fs::path p;
        ~RemoveAtEnd() { ::unlink(p.c_str()); }
    } remove_schema{*schema};

    // The prompt is a single argument with the system prompt in front, so a question such as
    // "--help" cannot be read as an option. No earlier conversation is passed on.
    std::vector<std::string> argv{*program,
                                  "exec",
                                  "--sandbox",
                                  "read-only",
                                  "--output-schema",
                                  qm::utf8::lossy(schema->native()),
                                  "--skip-git-repo-check",
                                  in.system_prompt + "\n\n" + in.question};
    CancelHandle signal = register_active_question(in.session_id);
    qm::child_process::Options opts;
    opts.stdin_from = qm::child_process::Stdin::null();
    opts.working_dir = data_dir;
    opts.timeout = options.time_limit;
    opts.end_group_with_caller = true;
    opts.stop = signal->token();
    auto out = qm::child_process::run(argv, opts);
    // Cleared before the outcome is judged, so none of the returns below leaves an entry behind.
    clear_active_question(in.session_id, signal);
    if (!out) {
        emit_codex_error(
            in.app, in.session_id,
            "Failed to spawn codex: " + std::string(qm::child_process::start_failure_cause(out.error(), *program)));
        return;
    }
    // Tested before the exit status, since a child that was stopped need not have succeeded. A
    // cancel is no error: the application gets "done" and nothing is stored.
    if (out->stopped) {
        if (in.app) in.app->emit("status-changed", {{"session_id", in.session_id}, {"status", "done"}});
        return;
    }
    if (out->timed_out) {
        emit_codex_error(in.app, in.session_id, "Codex analysis timed out after 300s.");
        return;
    }
    if (out->io_error) {
        emit_codex_error(in.app, in.session_id, "Codex run failed: " + *out->io_error);
        return;
    }
    // A child killed by signal 9 is reported as "Codex exited with signal: 9 (SIGKILL): " and the
    // start of its standard error.
    if (!out->succeeded()) {
        std::string err = qm::utf8::lossy(out->stderr_text);
        emit_codex_error(in.app, in.session_id,
                         "Codex exited with " + exit_status_text(out->exit_code, out->signal) + ": " +
                             std::string(qm::utf8::truncate_chars(err, kStderrChars)));
        return;
    }
    // Blocks exist only once the whole output has been parsed, so the application gets them all at
    // the end, and before store_reply takes them over.
    std::vector<MessageBlock> blocks = parse_codex_reply(qm::utf8::lossy(out->stdout_text));
    if (in.app)
        for (const auto& b : blocks)
            in.app->emit("reply-block", {{"session_id", in.session_id}, {"block", Json(ss::to_json(b))}});
    store_reply(in, data_dir, std::move(blocks), "codex");
}

}  // namespace agent_runner
