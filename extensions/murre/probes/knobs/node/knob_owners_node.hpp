#pragma once
// The owners of the test knobs above the engine library; the node loader installs them with the
// node's test seam.
namespace duckdb {

void MurreInstallNodeKnobOwners();

}  // namespace duckdb
