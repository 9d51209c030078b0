#pragma once
// murre_raft_inprocess_election_probe: three Raft members in this process that reach each other
// only through one Murre endpoint, elect a leader, commit one entry and apply it everywhere.
#include <string>

namespace duckdb {

// True, or InternalException "murre_raft_transport_probe failed: ..." ("leader" when no member was
// elected). Every member is shut down before it returns, on every path. Without TLS files the
// clients cannot be built, so only the "leader" failure can come of it.
bool MurreRaftInProcessElectionProbe(const std::string& uri, const std::string& cert_file, const std::string& key_file,
                                     const std::string& client_ca_file);

// Registers the probe's SQL body; a program that links the Raft core calls it before it opens a
// database.
void MurreInstallElectionProbeBody();

}  // namespace duckdb
