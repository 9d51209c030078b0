/*
 * Chooses which engines answer a question and runs them in turn on the calling thread. A named
 * engine that is not available gives way to the first available one, and an unknown name is
 * treated like "auto". When there is none at all, the application gets an error followed by the
 * "done" status, and no runner starts.
 */
#include "src/notebook/ask.hpp"

#include <algorithm>

#include "src/notebook/engines.hpp"

namespace agent_runner {

void ask(const RunInput& in, const std::optional<std::string>& resume_id, const std::optional<std::string>& engine,
         const db::DbSender& db) {
    const std::string requested = engine.value_or("auto");
    const auto available = available_engines();
    auto has = [&](const char* e) { return std::find(available.begin(), available.end(), e) != available.end(); };
    std::vector<std::string> plan;
    if (requested == "both") {
        if (has("claude")) plan.push_back("claude");
        if (has("codex")) plan.push_back("codex");
    } else if ((requested == "claude" || requested == "codex") && has(requested.c_str())) {
        plan.push_back(requested);
    } else if (!available.empty()) {
        // Asking for "codex" when only "claude" is available ends here and runs claude.
        plan.push_back(available.front());
    }
    if (plan.empty()) {
        if (!in.app) return;
        in.app->emit(
            "chat-error",
            {{"session_id", in.session_id},
             {"message", "No AI engine available for '" + requested +
                             "'. Install the Claude Code CLI or Codex CLI (>= exec/--output-schema support)."}});
        in.app->emit("status-changed", {{"session_id", in.session_id}, {"status", "done"}});
        return;
    }
    for (const auto& e : plan) {
        if (e == "claude")
            run_claude(in, resume_id, db);
        else
            run_codex(in);
    }
}

}  // namespace agent_runner
