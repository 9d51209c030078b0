#pragma once
// Topic frontiers: how far one stream topic has been delivered into one catalog. Rows live in
// murre_internal.topic_frontiers of the catalog group's database and move only forward, through
// the group's log. These are the table operations, the result the server operations give, and
// the classification of a failure text into a status code.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "extensions/murre/cluster/service/murre_cluster_raft_service.hpp"
#include "extensions/murre/wire/topic_frontier_payload.hpp"

namespace duckdb {

class Connection;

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

// Malformed stored rows met by a load.
class MurreTopicFrontierCorruptException : public std::runtime_error {
   public:
    using std::runtime_error::runtime_error;
};

// The monotonic upsert of one frontier, inside the caller's transaction. A stored row of another
// scope, or malformed, is refused as a MurreDeterministicApplyException; a frontier that moves
// nothing forward writes nothing.
void MurreApplyTopicFrontier(Connection& connection, const std::string& group_id, const std::string& catalog_id,
                             const std::string& tenant_id, const std::string& catalog_group,
                             const MurreTopicFrontier& frontier);
// One catalog's frontiers; empty when the table does not exist. Any bad row fails the whole load.
std::vector<MurreTopicFrontier> MurreLoadTopicFrontiers(Connection& connection, const std::string& group_id,
                                                        const std::string& catalog_id, const std::string& tenant_id,
                                                        const std::string& catalog_group);

int32_t MurreTopicFrontierStatusForFailure(const std::string& text);

}  // namespace duckdb
