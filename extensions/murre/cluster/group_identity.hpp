#pragma once
// How a catalog group name becomes its Raft group id, and the order in which a node lists its
// groups. Pure functions: every node derives the same ids.
#include <string>
#include <vector>

namespace duckdb {

// prefix ("mserve" when the cluster group id is empty) + "_catalog_" + readable form + "_" +
// the name's FNV-1a 64 in 16 hex digits. InvalidInputException for an empty name.
std::string MurreCatalogGroupRaftIdFor(const std::string& cluster_group_id, const std::string& catalog_group);
// At most 48 characters: letters lowercased, digits and "-._" kept, anything else '_'; trailing
// '_' removed; "group" when nothing is left.
std::string MurreCatalogGroupReadableName(const std::string& catalog_group);
// The base group first, the others by bytes.
void MurreSortRegisteredGroupIds(std::vector<std::string>& ids, const std::string& base_group_id);

}  // namespace duckdb
