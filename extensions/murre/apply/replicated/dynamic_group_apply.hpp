#pragma once
// Control records of the catalog-group registry an owner group keeps: registering a dynamic
// catalog group, and moving its desired residency with the owner's resident count and revision.
// Both run inside the caller's apply transaction.
#include <cstdint>

#include "extensions/murre/wire/murre_replicated_entry.hpp"

namespace duckdb {

class Connection;

void MurreApplyDynamicGroupRegister(Connection& connection, const MurreReplicatedEntry& entry, uint64_t log_index);
// A target that is not registered and a resident count that would leave its range are refused
// alike on every replica: the log goes on past them.
void MurreApplyDynamicGroupResidency(Connection& connection, const MurreReplicatedEntry& entry);

}  // namespace duckdb
