#pragma once
// Test-only hooks into the pass: one makes a source's transaction fail just before its
// registry row, to show that a failed source keeps its old registry row; the other stands in
// for the file system's listing order.
#include <functional>
#include <string_view>
#include <vector>

#include "src/ingest/discovery.hpp"

namespace ingest::orchestrator::testing {

// Called with the source's path inside its transaction; returning true fails it.
void set_fail_before_registry(std::function<bool(std::string_view path)> hook);

// Called with the Claude Code sources as discovered; it may reorder them.
void set_listing_order(std::function<void(std::vector<SourceFile>&)> hook);

}  // namespace ingest::orchestrator::testing
