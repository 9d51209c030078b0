#pragma once
// Topic frontiers: how far one stream topic has been delivered into one catalog. Rows live in
// murre_internal.topic_frontiers of the catalog group's database and move only forward, through
// the group's log. These are the table operations the replicated apply and the server's reads run.
#include <stdexcept>
#include <string>
#include <vector>

#include "extensions/murre/wire/topic_frontier_payload.hpp"

namespace duckdb {

class Connection;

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

}  // namespace duckdb
