#pragma once
// The install probe's group of two tenant identities in two catalogs, with the derived and
// durable state a group snapshot must carry or drop, installed by managed file swap, through
// logical snapshot objects and as artifacts into a non-fresh database.
#include <string>

#include "extensions/murre/probes/snapshot/install_apply_target_phase.hpp"

namespace duckdb {

void MurreInstallProbeMultiIdentityPhase(const MurreInstallProbeContext& run);

}  // namespace duckdb
