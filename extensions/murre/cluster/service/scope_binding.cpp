/*
 * Records which tenant, catalog group and Raft group a catalog UUID belongs to, in two places: a
 * registry entry in the cluster group and a target entry in the bound group itself. Ensuring
 * writes the registry entry, brings the group up and then writes the target entry. Activating
 * reads first and falls back to ensuring when only the target entry is missing. Both answer with
 * ok and the Raft group id, or with a refusal text.
 */
#include "extensions/murre/cluster/service/scope_binding.hpp"

#include <memory>
#include <shared_mutex>

#include "duckdb/common/string_util.hpp"
#include "duckdb/main/client_context.hpp"
#include "duckdb/main/connection.hpp"
#include "extensions/murre/apply/replicated/catalog_scope.hpp"
#include "extensions/murre/apply/replicated/replicated_apply_schema.hpp"
#include "extensions/murre/cluster/service/dynamic_groups.hpp"
#include "extensions/murre/cluster/service/reads.hpp"
#include "extensions/murre/cluster/service/shared_runtime_service.hpp"
#include "extensions/murre/storage/physical_catalog_lease.hpp"
#include "extensions/murre/wire/murre_typed_mutation_entries.hpp"

namespace duckdb {
namespace {

constexpr const char* kPlacementRefusal =
    "invalid_catalog_scope_binding,Product catalog placement requires group, catalog_group, and canonical catalog "
    "UUID";
constexpr const char* kTenantRefusal =
    "invalid_catalog_scope_binding,tenant id must be a canonical decimal from 1 to 4294967295";

// Canonical means one spelling for each number: "42" passes, "042", "+42" and "0" do not. The
// length check also keeps the sum from overflowing, as the largest ten-digit value, 9999999999,
// fits in 64 bits and is then refused by the range check.
bool IsCanonicalTenant(const std::string& tenant) {
    if (tenant.empty() || tenant.size() > 10 || tenant[0] == '0') return false;
    std::uint64_t value = 0;
    for (char c : tenant) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value >= 1 && value <= 4294967295ULL;
}

}  // namespace

std::string MurreCatalogScopeBindingArgumentRefusal(const std::string& catalog_id, const std::string& tenant_id) {
    if (!MurreIsCanonicalCatalogUuid(catalog_id)) return kPlacementRefusal;
    if (!IsCanonicalTenant(tenant_id)) return kTenantRefusal;
    return std::string();
}

std::string MurreCatalogGroupNameRefusal(const std::string& catalog_group) {
    if (catalog_group.empty()) return "invalid_catalog_group";
    // The limit counts bytes, so a name in multi-byte characters reaches it sooner.
    if (catalog_group.size() > 512) return "invalid_catalog_group,catalog_group_too_long";
    return std::string();
}

std::string MurreCatalogScopeBindingRequestId(const std::string& role, const std::string& catalog_id,
                                              const std::string& tenant_id, const std::string& catalog_group) {
    // The separator keeps the fields apart. Without it, tenant 1 with group "23" and tenant 12
    // with group "3" would both end the key in "123" and share one id.
    std::string key = catalog_id;
    key.push_back('\x1f');
    key += tenant_id;
    key.push_back('\x1f');
    key += catalog_group;
    return "catalog_scope_binding:" + role + ":" + MurreHex64(MurreStableHash64(key));
}

// Sends one binding to target_group, which is the cluster group for the registry entry and the
// bound group for the target entry. The role goes only into the request id and keeps the two
// writes from sharing one.
std::string MurreSharedRuntimeClusterRaftService::ProposeCatalogScopeBinding(
    const std::string& catalog_group, const std::string& catalog_id, const std::string& tenant_id,
    const std::string& bound_group, const std::string& target_group, const std::string& role) {
    const auto request_id = MurreCatalogScopeBindingRequestId(role, catalog_id, tenant_id, catalog_group);
    std::string entry;
    // An exception from the encoder becomes a refusal text, so that callers have one kind of
    // failure to handle.
    try {
        entry = MurreEncodeReplicatedCatalogScopeBinding(target_group, bound_group, catalog_id, tenant_id, request_id,
                                                         catalog_group);
    } catch (const std::exception& e) {
        return std::string("invalid_catalog_scope_binding,") + ErrorData(e).RawMessage();
    }
    if (IsLeader(target_group)) return AppendReplicatedEntry(entry, 60000);
    return ForwardTypedMutationToLeader(catalog_id, tenant_id, "catalog_scope_binding", 22, request_id, bound_group,
                                        target_group, catalog_group, 5000);
}

std::string MurreSharedRuntimeClusterRaftService::EnsureCatalogScopeBinding(const std::string& catalog_group,
                                                                            const std::string& catalog_id,
                                                                            const std::string& tenant_id) {
    if (!IsStarted()) return "raft_not_started";
    if (auto refusal = MurreCatalogGroupNameRefusal(catalog_group); !refusal.empty()) return refusal;
    auto runtime = LoadRuntime();
    if (!runtime) return "raft_not_started";
    if (auto refusal = MurreCatalogScopeBindingArgumentRefusal(catalog_id, tenant_id); !refusal.empty()) {
        return refusal;
    }
    std::string bound;
    try {
        bound = runtime->CatalogGroupRaftId(catalog_group);
    } catch (const std::exception& e) {
        return std::string("invalid_catalog_scope_binding,") + ErrorData(e).RawMessage();
    }
    // The registry entry is written first. If a later step fails, the cluster group already holds
    // the binding, and ActivateCatalogScopeBinding can complete it from there.
    auto registry =
        ProposeCatalogScopeBinding(catalog_group, catalog_id, tenant_id, bound, cluster_group_id_, "registry");
    if (!StringUtil::StartsWith(registry, "ok")) return registry;
    // The group must be up before its own entry can be proposed to it.
    auto ensured = EnsureCatalogGroup(catalog_group, 10000);
    if (!StringUtil::StartsWith(ensured, "ok,")) return ensured;
    // The registry entry already names the id computed above, so a group that came up under
    // another id is not the one that was bound.
    if (ensured.substr(3) != bound) return "catalog_scope_binding_group_id_mismatch";
    auto target = ProposeCatalogScopeBinding(catalog_group, catalog_id, tenant_id, bound, bound, "target");
    return StringUtil::StartsWith(target, "ok") ? "ok," + bound : target;
}

std::string MurreSharedRuntimeClusterRaftService::ActivateCatalogScopeBinding(const std::string& catalog_group,
                                                                              const std::string& catalog_id,
                                                                              const std::string& tenant_id) {
    if (!IsStarted()) return "raft_not_started";
    if (auto refusal = MurreCatalogGroupNameRefusal(catalog_group); !refusal.empty()) return refusal;
    auto runtime = LoadRuntime();
    if (!runtime) return "raft_not_started";
    const auto bound = runtime->CatalogGroupRaftId(catalog_group);
    // Looks the binding up in one group's state on this node, and leaves the reason in detail when
    // it does not match. The lease and the shared catalog lock are declared before the connection
    // and so outlive it; the internal tables are ensured before they are read.
    auto check = [&](const std::string& group, std::string& detail) {
        auto lease = RequirePhysicalCatalogReadLease(group);
        auto mutex = MurreDatabaseCatalogMutex(instance_);
        std::shared_lock<std::shared_mutex> shared(*mutex);
        Connection connection(instance_);
        connection.context->config.enable_progress_bar = false;
        if (lease) lease->BindInternalConnection(connection);
        MurreRestrictConnectionCatalogScan(connection);
        MurreEnsureReplicatedInternalTables(connection);
        return MurreCatalogScopeBindingMatches(connection, bound, catalog_id, tenant_id, catalog_group, detail);
    };
    std::string detail;
    // The registry is checked before the group is brought up, so a missing or conflicting binding
    // ends the call without starting anything.
    if (!check(cluster_group_id_, detail)) {
        // Only the matcher's wording tells a missing binding from a conflicting one. If that text
        // changes, this test and the one below must change with it.
        if (detail.find("has no durable catalog-group binding") != std::string::npos) {
            return "catalog_scope_binding_missing";
        }
        return "catalog_scope_binding_conflict," + detail;
    }
    auto ensured = EnsureCatalogGroup(catalog_group, 10000);
    if (!StringUtil::StartsWith(ensured, "ok,")) return ensured;
    if (ensured.substr(3) != bound) return "catalog_scope_binding_group_id_mismatch";
    detail.clear();
    if (check(bound, detail)) return "ok," + bound;
    // The registry entry exists but the target entry does not, as after an ensure that stopped
    // halfway. The writes are therefore run again instead of refusing.
    if (detail.find("has no durable catalog-group binding") != std::string::npos) {
        return EnsureCatalogScopeBinding(catalog_group, catalog_id, tenant_id);
    }
    return "catalog_scope_binding_conflict," + detail;
}

}  // namespace duckdb
