#pragma once
// The lane throughput probe: every node of a run builds the same groups by hand, meets the
// others through marker files, writes sharded INSERTs from several threads for a fixed time and
// reports its counters.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "extensions/murre/apply/dml/shard_map.hpp"
#include "extensions/murre/runtime/registry.hpp"

namespace duckdb {

class ClientContext;

struct MurreLaneTpsArgs {
    std::string node_id;
    std::uint64_t raft_id = 0;
    std::string listen_uri;  // canonical
    std::vector<MurreMultiRaftPeer> peers;
    std::string group_prefix;
    std::uint64_t groups = 0;
    std::string cert_file, key_file, client_ca_file;
    std::string raft_log_dir;
    std::uint64_t duration_ms = 0;
    std::string marker_dir;
    std::uint64_t threads = 0;
    std::uint64_t rows_per_insert = 0;
    std::uint64_t window_us = 0;
    std::uint64_t max_batch = 0;
    std::uint64_t max_inflight = 0;
};

// Throws "murre_multiraft_lane_tps_node_probe received invalid arguments" unless every bound holds.
void MurreValidateLaneTpsArgs(const MurreLaneTpsArgs& args);
std::string MurreMultiRaftLaneTpsNodeProbe(ClientContext& context, const MurreLaneTpsArgs& args);

// Stops every non-empty runtime, last first.
void MurreProbeStopGroupRuntimes(const std::vector<std::shared_ptr<MurreMultiRaftGroupRuntime>>& runtimes);
// Multi-shard SQL off, capability 0, live configuration cleared, the owners' groups stopped.
void MurreProbeResetMultiShardSql(const std::vector<MurreVirtualBucketOwner>& owners,
                                  MurreMultiRaftRuntimeRegistry& registry);

void MurreInstallLaneTpsProbeBodies();

}  // namespace duckdb
