#pragma once
// Test-only hook into the pass: makes one source's transaction fail just before its
// registry row, to show that a failed source keeps its old registry row.
#include <functional>
#include <string_view>

namespace ingest::orchestrator::testing {

// Called with the source's path inside its transaction; returning true fails it.
void set_fail_before_registry(std::function<bool(std::string_view path)> hook);

}  // namespace ingest::orchestrator::testing
