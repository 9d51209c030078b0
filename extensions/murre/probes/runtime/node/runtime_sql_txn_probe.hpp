#pragma once
// One member of a hash-sharded SQL cluster in this process: every shard is a Raft group over the
// HTTP transport applying to its own attached DuckDB file. Member "n0" runs one INSERT that writes
// a row into every shard as a single cross-group transaction (or, when told, aborts it, holds a
// phase, or checks that multi-shard SQL fails closed); the others serve their shards, and every
// member reports what its own shard files show. Marker files steer the run.
#include <cstdint>
#include <string>
#include <vector>

#include "extensions/murre/apply/dml/physical_apply_target.hpp"
#include "extensions/murre/wire/murre_multi_raft_peer.hpp"

namespace duckdb {

class ClientContext;

struct MurreSqlTxnProbeArgs {
    std::string node_id;
    std::uint64_t raft_id = 0;
    std::string listen_uri;  // canonical
    std::vector<MurreMultiRaftPeer> peers;
    std::string prefix;
    std::uint64_t shards = 0;
    std::string cert_file, key_file, client_ca_file;
    std::string raft_log_dir;
    std::uint64_t timeout_ms = 0;
    std::string marker_dir;  // empty: no markers, every switch off
};

// The INSERT with one row per shard, each row keyed to route to its shard's group.
std::string MurreSqlTxnProbeStatement(const std::vector<std::string>& shard_keys);
// FNV-1a over every value of every row, each value closed by a 0xFF byte.
std::uint64_t MurreSqlTxnRowChecksum(const MurrePhysicalRows& rows);

std::string MurreMultiRaftHttpRuntimeSqlTxnNodeProbe(ClientContext& context, const MurreSqlTxnProbeArgs& args);

void MurreInstallSqlTxnNodeProbeBody();

}  // namespace duckdb
