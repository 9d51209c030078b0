#pragma once
// The result the server's topic-frontier operations give, and the classification of a failure
// text into a status code. The table operations are the replicated apply's.
#include <cstdint>
#include <string>
#include <vector>

#include "extensions/murre/apply/replicated/topic_frontier_apply.hpp"
#include "extensions/murre/cluster/service/murre_cluster_raft_service.hpp"

namespace duckdb {

// Status codes of the server operations and of the exported functions.
enum MurreTopicFrontierStatus : int32_t {
    MURRE_TOPIC_FRONTIER_OK = 0,
    MURRE_TOPIC_FRONTIER_INVALID_INPUT = 1,
    MURRE_TOPIC_FRONTIER_REFUSED = 2,
    MURRE_TOPIC_FRONTIER_UNAVAILABLE = 3,
    MURRE_TOPIC_FRONTIER_CORRUPT = 4,
    MURRE_TOPIC_FRONTIER_FAILED = 5,
    MURRE_TOPIC_FRONTIER_CALLBACK_ABORTED = 6,
};

struct MurreTopicFrontierResult {
    int32_t status = MURRE_TOPIC_FRONTIER_OK;
    std::string message;
    std::vector<MurreTopicFrontier> frontiers;  // by topic id, then pipeline
    // On success, the lease the operation ran under; held until the result goes.
    MurreClusterCatalogLease read_lease;
};

int32_t MurreTopicFrontierStatusForFailure(const std::string& text);

}  // namespace duckdb
