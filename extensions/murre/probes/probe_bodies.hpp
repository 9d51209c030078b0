#pragma once
// The test probes' bodies, handed to the loader's body registry. Each family of probes lives in
// a folder of its own under probes/ and adds its installer here.
namespace duckdb::murre {

void InstallProbeBodies();

}  // namespace duckdb::murre
