#pragma once

namespace duckdb {

// Installs the membership probes' owner over the node's multi-group runtime activation.
void MurreInstallMembershipRuntimeOwner();

}  // namespace duckdb
