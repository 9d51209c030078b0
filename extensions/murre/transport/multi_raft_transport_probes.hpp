#pragma once
// Self-checks of the multi-group transport, and the SQL bodies of its probes.
#include <string>

namespace duckdb {

// "ok", or the first failed check's text (each begins "fail,"). Needs no network peer.
std::string ProbeMurreMultiRaftMurreHttpTransport();
// Two heartbeats of one batch, the first handler throwing, completed as a failed batch or as one
// answered with a body that is no batch response: true when each handler ran once, the lane
// drained within 5 s and the in-flight gauges came back.
bool MurreProbeHeartbeatCallbackIsolation(const std::string& lane_key, bool malformed);

// murre_multiraft_http_transport_probe and murre_raft_transport_byte_budget_probe.
void InstallMurreMultiRaftTransportBodies();

}  // namespace duckdb
