#pragma once
// The knobs that steer a serving node from SQL, handed to the loader's body registry.
namespace duckdb::murre {

void InstallKnobBodies();

// Each family's installer.
void InstallHoldKnobs();
void InstallBatchKnobs();
void InstallTargetGroupKnobs();
void InstallDedupKnobs();

}  // namespace duckdb::murre
