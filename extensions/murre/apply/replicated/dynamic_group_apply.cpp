/*
 * Applies the two registry records of an owner group. Registration adds a row that starts as not
 * resident at generation 0; a residency record later moves that row forward by generation and
 * keeps the owner's resident count in step with it. Both advance the owner's reconcile revision,
 * but only after a change got through. Repeated or outdated records return early and leave
 * registry, count and revision alone.
 */
#include "extensions/murre/apply/replicated/dynamic_group_apply.hpp"

#include "duckdb.hpp"
#include "extensions/murre/apply/replicated/membership_intent.hpp"
#include "extensions/murre/apply/replicated/replicated_apply_outcome.hpp"
#include "extensions/murre/apply/replicated/replicated_apply_schema.hpp"
#include "extensions/murre/wire/group_residency_payload.hpp"
#include "extensions/murre/wire/murre_typed_payloads.hpp"

namespace duckdb {
namespace {

// May return null when nothing was prepared, so callers test for null before asking for an error.
// The `false` asks for a materialized result instead of a streaming one.
unique_ptr<QueryResult> BoundRegistrySql(Connection& connection, const std::string& sql, vector<Value> values) {
    auto prepared = connection.Prepare(sql);
    if (!prepared) return nullptr;
    return prepared->Execute(values, false);
}

std::string RegistryErrorOf(QueryResult* result) {
    return result ? result->GetError() : std::string("no result");
}

[[noreturn]] void RefuseResidency(const std::string& message) {
    throw MurreDeterministicApplyException({1, 1, 1, 0, 0}, message);
}

struct ResidencyRegistryRow {
    bool desired_resident = false;
    uint64_t generation = 0;
};

// A failed read raises an input error, but a missing row is a deterministic refusal. NULL columns
// read as not resident and generation 0.
ResidencyRegistryRow ReadResidencyRegistryRow(Connection& connection, const std::string& owner,
                                              const std::string& catalog_group) {
    auto result = BoundRegistrySql(
        connection,
        "SELECT desired_resident, residency_generation FROM murre_internal.catalog_group_registry WHERE "
        "owner_group_id = ? AND catalog_group = ?",
        {Value(owner), Value(catalog_group)});
    if (!result || result->HasError()) {
        throw InvalidInputException("dynamic group residency verification failed: %s", RegistryErrorOf(result.get()));
    }
    auto chunk = result->Fetch();
    if (!chunk || chunk->size() != 1) RefuseResidency("dynamic group residency target is not registered");
    ResidencyRegistryRow row;
    auto resident = chunk->GetValue(0, 0);
    auto generation = chunk->GetValue(1, 0);
    row.desired_resident = !resident.IsNull() && resident.GetValue<bool>();
    row.generation = generation.IsNull() ? 0 : generation.GetValue<uint64_t>();
    return row;
}

}  // namespace

void MurreApplyDynamicGroupRegister(Connection& connection, const MurreReplicatedEntry& entry, uint64_t log_index) {
    auto catalog_group = MurreDecodeDynamicGroupRegisterPayload(entry.payload);
    auto& owner = entry.group_id;
    // Registration is refused while the owner has an active membership intent, even if the group
    // is already registered, since this check comes first.
    MurreRequireNoActiveMembershipIntent(connection, owner);
    auto found = BoundRegistrySql(
        connection,
        "SELECT 1 FROM murre_internal.catalog_group_registry WHERE owner_group_id = ? AND catalog_group = ?",
        {Value(owner), Value(catalog_group)});
    if (!found || found->HasError()) {
        throw InvalidInputException("dynamic catalog-group registry read failed: %s", RegistryErrorOf(found.get()));
    }
    auto chunk = found->Fetch();
    // An existing row ends the call before the revision moves, so applying the record again
    // changes nothing.
    if (chunk && chunk->size() == 1) return;
    auto inserted =
        BoundRegistrySql(connection,
                         "INSERT INTO murre_internal.catalog_group_registry(owner_group_id, catalog_group, "
                         "desired_resident, residency_generation, first_applied_index) VALUES (?, ?, false, 0, ?)",
                         {Value(owner), Value(catalog_group), Value::UBIGINT(log_index)});
    if (!inserted || inserted->HasError()) {
        throw InvalidInputException("dynamic catalog-group registry insert failed: %s",
                                    RegistryErrorOf(inserted.get()));
    }
    // Reached only after an insert, so the revision moves once for each new row.
    MurreAdvanceRuntimeReconcileRevision(connection, owner);
}

void MurreApplyDynamicGroupResidency(Connection& connection, const MurreReplicatedEntry& entry) {
    auto intent = MurreDecodeDynamicGroupResidencyPayload(entry.payload);
    auto& owner = entry.group_id;
    auto before = ReadResidencyRegistryRow(connection, owner, intent.catalog_group);
    // Generations must rise. With 4 stored, records of 3 and 4 are ignored and 5 goes on; a record
    // of generation 0 never has an effect.
    if (before.generation >= intent.generation) return;
    auto count = MurreReadResidentCatalogGroupCount(connection, owner);
    // The ceiling limits only a move to resident, and 0 switches it off. With ceiling 3 and count
    // 1 the move is allowed and the count becomes 2; at count 2 it is ignored. The stored
    // generation stays unchanged, so the same generation can be tried again later.
    if (!before.desired_resident && intent.desired_resident && intent.ceiling != 0 && count + 1 >= intent.ceiling) {
        return;
    }
    auto updated = BoundRegistrySql(
        connection,
        "UPDATE murre_internal.catalog_group_registry SET desired_resident = ?, residency_generation = "
        "? WHERE owner_group_id = ? AND catalog_group = ? AND residency_generation < ?",
        {Value::BOOLEAN(intent.desired_resident), Value::UBIGINT(intent.generation), Value(owner),
         Value(intent.catalog_group), Value::UBIGINT(intent.generation)});
    if (!updated || updated->HasError()) {
        throw InvalidInputException("dynamic group residency update failed: %s", RegistryErrorOf(updated.get()));
    }
    // The row is read again so that the count follows what is stored, not what was asked for. A
    // record that raises only the generation leaves the count alone.
    auto after = ReadResidencyRegistryRow(connection, owner, intent.catalog_group);
    if (after.desired_resident != before.desired_resident) {
        uint64_t next;
        if (!after.desired_resident) {
            if (count == 0) RefuseResidency("resident catalog-group count underflow");
            next = count - 1;
        } else {
            if (count == UINT64_MAX) RefuseResidency("resident catalog-group count is exhausted");
            next = count + 1;
        }
        // The count read before the update is passed as the expected value next to the new one.
        MurreCompareAndSetResidentCatalogGroupCount(connection, owner, count, next);
    }
    // The revision also advances when only the generation changed.
    MurreAdvanceRuntimeReconcileRevision(connection, owner);
}

}  // namespace duckdb
