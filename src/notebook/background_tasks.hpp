#pragma once
// Work that outlives the command that started it (a question being answered).
#include <functional>

namespace agent_runner {

void spawn_task(std::function<void()> task);
// Returns once every spawned task has ended; programs that answer one command and exit use it.
void wait_for_background_tasks();

}  // namespace agent_runner
