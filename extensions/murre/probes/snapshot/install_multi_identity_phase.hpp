#pragma once
// The install probe's group of two tenant identities in two catalogs, with the derived and
// durable state a group snapshot must carry or drop, installed by managed file swap, through
// logical snapshot objects and as artifacts into a non-fresh database.
#include <string>

#include "extensions/murre/probes/snapshot/install_apply_target_phase.hpp"

namespace duckdb {

// "0" without a row for the group, its applied index, or "error:..." as the lookup went wrong.
std::string MurreAppliedStateText(DatabaseInstance& db, const std::string& group);

struct MurreMultiIdentityContext {
    std::string batch_group, catalog_a, catalog_group, catalog_b, multiline, suffix;
};
void MurreCheckMultiIdentityDerivedState(const MurreMultiIdentityContext& context, DatabaseInstance& db);

void MurreInstallProbeMultiIdentityPhase(const MurreInstallProbeContext& run);

}  // namespace duckdb
