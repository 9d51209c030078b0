#pragma once
// Answering a notebook question: the engines to run, one after the other.
#include <optional>
#include <string>

#include "src/notebook/runners.hpp"

namespace agent_runner {

// Runs the plan for the requested engine ("claude", "codex", "both", "auto"; empty is "auto").
void ask(const RunInput& in, const std::optional<std::string>& resume_id, const std::optional<std::string>& engine,
         const db::DbSender& db);

}  // namespace agent_runner
