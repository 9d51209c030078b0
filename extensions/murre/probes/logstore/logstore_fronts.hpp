#pragma once

namespace duckdb::murre {

// The disk-sync probe and the snapshot schedule's teardown trace switch.
void InstallLogStoreProbeFronts();

}  // namespace duckdb::murre
