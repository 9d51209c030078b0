/*
 * Locates the claude and codex programs and decides which engines can be offered. A lookup tries
 * the entries under the home folder, then the configured folders, then `which`, and the first hit
 * wins. Codex is offered only if its help text also lists the needed options; that answer is kept
 * in a CodexSchemaSupport, so the probe is not repeated for each listing.
 */
#include "src/notebook/engines.hpp"

#include <sys/stat.h>

#include <mutex>

#include "common/child_process.hpp"
#include "common/local_user.hpp"
#include "common/logging.hpp"
#include "common/utf8.hpp"
#include "common/white_space.hpp"

namespace agent_runner {

namespace fs = std::filesystem;

namespace {

// Guards the list in dirs_value(). agent_dirs() copies the list out under this lock, so a lookup
// walks its own copy while set_agent_dirs() may replace the original.
std::mutex dirs_mu;
std::vector<fs::path>& dirs_value() {
    static std::vector<fs::path> d{"/opt/homebrew/bin", "/usr/local/bin"};
    return d;
}

std::optional<std::string> find_binary(const std::string& name, std::initializer_list<const char*> home_entries) {
    std::vector<fs::path> candidates;
    if (auto home = qm::local_user::home_dir())
        for (const char* e : home_entries) candidates.push_back(*home / e);
    for (const auto& d : agent_dirs()) candidates.push_back(d / name);
    for (const auto& c : candidates) {
        // stat follows symlinks, so a dangling link is passed over and the next candidate is
        // tried.
        struct stat st {};
        if (::stat(c.c_str(), &st) == 0) return qm::utf8::lossy(c.native());
    }
    qm::child_process::Options o;
    o.timeout = kProbeLimit;
    o.capture_limit = 64 << 10;
    auto r = qm::child_process::run({"which", name}, o);
    if (!r || !r->succeeded() || !qm::utf8::is_valid(r->stdout_text)) return std::nullopt;
    std::string_view out = r->stdout_text;
    if (out.empty()) return std::nullopt;
    // Only the first line counts: "/a/claude\r\n/b/claude\n" gives "/a/claude". Without a newline,
    // find returns npos and substr takes the whole text.
    std::string_view line = out.substr(0, out.find('\n'));
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = qm::text::trim(line);
    // A blank answer names no program, for either engine.
    if (line.empty()) return std::nullopt;
    return std::string(line);
}

}  // namespace

std::vector<fs::path> agent_dirs() {
    std::lock_guard lk(dirs_mu);
    return dirs_value();
}

void set_agent_dirs(std::vector<fs::path> dirs) {
    std::lock_guard lk(dirs_mu);
    dirs_value() = std::move(dirs);
}

std::optional<std::string> find_claude_binary() {
    return find_binary("claude", {".local/bin/claude", ".claude/bin/claude", ".npm-global/bin/claude"});
}

std::optional<std::string> find_codex_binary() {
    return find_binary("codex", {".local/bin/codex", ".npm-global/bin/codex"});
}

bool codex_supports_output_schema(const std::string& path) {
    qm::child_process::Options o;
    o.timeout = kProbeLimit;
    o.stderr_to = qm::child_process::Sink::discard;
    auto r = qm::child_process::run({path, "exec", "--help"}, o);
    if (!r || !r->succeeded()) return false;
    std::string text = qm::utf8::lossy(r->stdout_text);
    return text.find("--output-schema") != std::string::npos && text.find("--sandbox") != std::string::npos;
}

bool CodexSchemaSupport::supported(const std::string& path) {
    // Callers that arrive during the probe wait for its answer (at most kProbeLimit).
    std::lock_guard lk(mu_);
    // The test is whether an answer exists, not what it is, so a "no" is kept just like a "yes".
    if (!value_) value_ = codex_supports_output_schema(path);
    return *value_;
}

CodexSchemaSupport& codex_schema_support() {
    static CodexSchemaSupport support;
    return support;
}

std::vector<std::string> available_engines(CodexSchemaSupport& support) {
    std::vector<std::string> out;
    if (find_claude_binary()) out.push_back("claude");
    // The && keeps the probe from running, and its one lasting answer from being set, while no
    // codex program is found.
    if (auto codex = find_codex_binary(); codex && support.supported(*codex)) out.push_back("codex");
    return out;
}

void emit_codex_error(app::AppHandle* app, const std::string& session_id, const std::string& message) {
    qm::log::warn("quillmarsh_desktop::agent_runner", "codex run error",
                  {{"session_id", session_id}, {"message", message}});
    // Without an app the failure is still logged; just the two events are dropped.
    if (!app) return;
    app->emit("chat-error", {{"session_id", session_id}, {"message", message}});
    app->emit("status-changed", {{"session_id", session_id}, {"status", "done"}});
}

}  // namespace agent_runner
