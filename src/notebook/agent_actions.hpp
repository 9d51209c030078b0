#pragma once
// The action blocks of a Claude reply, carried out in order; each block's `result` tells
// the model's reader what happened.
#include <chrono>
#include <vector>

#include "src/app_handle.hpp"
#include "src/db.hpp"
#include "src/notebook/session_store.hpp"

namespace agent_runner {

// An agent's query is interrupted past this, so that it cannot hold the database worker.
inline constexpr std::chrono::seconds kAgentQueryLimit{30};

void apply_action(std::vector<session_store::MessageBlock>& blocks, app::AppHandle* app, const db::DbSender& db);

}  // namespace agent_runner
