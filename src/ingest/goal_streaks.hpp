#pragma once
// Goal streaks: the stretches of a session in which the agent works on one goal the user set
// (a Claude Code session-scoped Stop hook, a Codex "/goal" prompt), with their time split.
#include <array>
#include <string>

namespace ingest::goal_streaks {

// The seven statements in order: three temporary tables, v_goal_streaks, and the drops of
// the temporary tables.
std::array<std::string, 7> statements();

}  // namespace ingest::goal_streaks
