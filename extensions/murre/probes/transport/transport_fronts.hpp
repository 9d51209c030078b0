#pragma once

namespace duckdb::murre {

// The SQL bodies of the envelope, HTTP-send and multi-group registered-listener probes.
void InstallTransportProbeFronts();

}  // namespace duckdb::murre
