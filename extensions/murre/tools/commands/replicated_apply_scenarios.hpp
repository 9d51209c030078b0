#pragma once
// replicated-apply subcommands around the apply target runner: validate, plan and scenario.
#include <string>
#include <vector>

#include "extensions/murre/runtime/apply_target.hpp"

namespace duckdb {
struct MurreReplicatedEntry;
}

namespace replicated_apply {

// The command the group runtime hands the runner for one committed replicated entry.
duckdb::MurreMultiRaftAppliedCommand CommandFor(const std::string& bytes, uint64_t index, uint64_t term);
// Per-table rows and hashes; rows a node keeps for itself alone are left out.
std::string DigestOf(const std::string& path);

int Validate(const std::vector<std::string>& args);
int Plan(const std::vector<std::string>& args);
int Scenario(const std::vector<std::string>& args);

}  // namespace replicated_apply
