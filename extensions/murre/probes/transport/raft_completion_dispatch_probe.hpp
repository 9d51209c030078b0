#pragma once
// A scripted run against the process-wide completion dispatcher: a lane blocked by a slow
// completion fills to its bound and then refuses at once with a retryable rejection, while other
// data and control lanes keep completing, a blocked control lane holds up no other, and every
// lane leaves the dispatcher once its completions have run.
#include <string>

namespace duckdb {

// "ok,victim_overflow_retryable,sibling_progress,control_progress,control_group_isolation,drained",
// or an IOException naming the property that failed.
std::string ProbeMurreRaftCompletionDispatch();

}  // namespace duckdb
