// The server's topic-frontier operations: an upsert proposed through the typed-mutation path
// under the internal session "topic_frontier_store", and a scoped read behind the group's read
// barrier on a connection bound to its physical catalog.
#include "duckdb/common/string_util.hpp"
#include "duckdb/main/client_config.hpp"
#include "duckdb/main/database.hpp"
#include "extensions/murre/apply/replicated/catalog_scope.hpp"
#include "extensions/murre/server/cluster/cluster_node.hpp"
#include "extensions/murre/wire/murre_rejection.hpp"

namespace duckdb {
namespace {

// Turns a frontier upsert or load into work on one physical Raft group. Both operations first
// activate the binding of catalog group, catalog id and tenant, which yields the group id, and
// then lease that group's catalog. The upsert goes on to encode the frontier and propose it as a
// mutation, while the load passes the read barrier and reads over a connection of its own.
// Failures from the Raft side arrive as text and are sorted into status codes by
// MurreTopicFrontierStatusForFailure. On success the lease moves into the result and lasts as long
// as it does.
constexpr uint32_t kFrontierTopicFrontier = 23;
constexpr const char* kFrontierTenantZero = "topic frontier requires a non-zero storage-owner tenant ID";

MurreTopicFrontierResult FrontierFailure(int32_t status, std::string message) {
    MurreTopicFrontierResult result;
    result.status = status;
    result.message = std::move(message);
    return result;
}

}  // namespace

// A structured rejection decides by its retry_later flag alone. Other text is searched for known
// words, and text that matches none is FAILED.
int32_t MurreTopicFrontierStatusForFailure(const std::string& text) {
    auto rejection = MurreExtractRejection(text);
    if (rejection.present)
        return rejection.retry_later ? MURRE_TOPIC_FRONTIER_UNAVAILABLE : MURRE_TOPIC_FRONTIER_REFUSED;
    // Searched before the unavailable words, so a text with both kinds, such as "owner lookup
    // timed out", is REFUSED. Entries in both lists must be lower case, since they are compared
    // with lowered text.
    static const char* const kRefused[] = {"catalog_scope_binding", "placement",       "canonical",
                                           "invalid_catalog",       "owner",           "binding_missing",
                                           "binding_conflict",      "binding_mismatch"};
    static const char* const kUnavailable[] = {"not_started", "not initialized", "no leader",     "timeout",
                                               "timed out",   "unavailable",     "group_stopped", "server_not_found"};
    auto lower = StringUtil::Lower(text);
    for (auto* word : kRefused) {
        if (lower.find(word) != std::string::npos) return MURRE_TOPIC_FRONTIER_REFUSED;
    }
    for (auto* word : kUnavailable) {
        if (lower.find(word) != std::string::npos) return MURRE_TOPIC_FRONTIER_UNAVAILABLE;
    }
    return MURRE_TOPIC_FRONTIER_FAILED;
}

std::string MurreClusterNode::ActivateCatalogScopeBinding(const std::string& catalog_group,
                                                          const std::string& catalog_id, const std::string& tenant_id) {
    // This text contains "not_started", so the classification above makes it UNAVAILABLE.
    if (!raft_service) return "raft_not_started";
    return raft_service->ActivateCatalogScopeBinding(catalog_group, catalog_id, tenant_id);
}

namespace {

// The group of the catalog group, with a lease of its physical catalog; a failure otherwise.
bool FrontierActivate(MurreClusterNode& node, const std::string& catalog_id, const std::string& tenant,
                      const std::string& catalog_group, std::string& group, MurreClusterCatalogLease& lease,
                      MurreTopicFrontierResult& failure) {
    auto answer = node.ActivateCatalogScopeBinding(catalog_group, catalog_id, tenant);
    // Success is "ok," followed by a group id: "ok,g7" gives g7. A bare "ok," has size 3 and names
    // no group, so it counts as a failure.
    if (!StringUtil::StartsWith(answer, "ok,") || answer.size() == 3) {
        failure =
            FrontierFailure(MurreTopicFrontierStatusForFailure(answer), "topic frontier activation failed: " + answer);
        return false;
    }
    group = answer.substr(3);
    // The lease needs the group id, hence the activation first. An empty lease means this node
    // does not hold the group's catalog.
    lease = node.AcquirePhysicalCatalogReadLease(group);
    if (!lease) {
        failure = FrontierFailure(MURRE_TOPIC_FRONTIER_UNAVAILABLE, "topic frontier physical group is not resident");
        return false;
    }
    return true;
}

}  // namespace

MurreTopicFrontierResult MurreClusterNode::UpsertTopicFrontier(const std::string& catalog_id, uint32_t tenant,
                                                               const std::string& catalog_group,
                                                               const MurreTopicFrontier& frontier) {
    // Repeats the export's check for callers that reach the node by another path.
    if (tenant == 0) return FrontierFailure(MURRE_TOPIC_FRONTIER_INVALID_INPUT, kFrontierTenantZero);
    try {
        // Caught separately so that a bad frontier is reported as INVALID_INPUT, before any
        // binding is activated.
        MurreValidateTopicFrontier(frontier);
    } catch (std::exception& e) {
        return FrontierFailure(MURRE_TOPIC_FRONTIER_INVALID_INPUT, e.what());
    }
    const auto tenant_text = std::to_string(tenant);
    std::string group;
    MurreClusterCatalogLease lease;
    MurreTopicFrontierResult failure;
    if (!FrontierActivate(*this, catalog_id, tenant_text, catalog_group, group, lease, failure)) return failure;
    auto payload = MurreEncodeTopicFrontierPayload(frontier);
    // The id is built from the scope and every frontier field, so repeating an upsert repeats its
    // id and the leader's ledger can answer with the first outcome. Tenant 7, topic 42, pipeline
    // 1, boundary 100 and watermark 250 end the id in ":42:1:100:250"; a watermark of 251 makes a
    // new request.
    auto request_id = StringUtil::Format("topic_frontier:%s:%s:%s:%llu:%u:%llu:%llu", catalog_id, tenant_text,
                                         catalog_group, frontier.topic_id, static_cast<unsigned>(frontier.pipeline),
                                         frontier.cold_boundary, frontier.sequence_high_watermark);
    // The session name must stay exactly this text, because the proposal path rejects payload type
    // 23 from any other session. The call can block while it retries, with the lease held
    // throughout.
    auto outcome = ProposeOrForwardTypedMutation(catalog_id, tenant_text, "topic_frontier_store",
                                                 kFrontierTopicFrontier, request_id, payload, group, catalog_group);
    if (!StringUtil::StartsWith(outcome, "ok"))
        return FrontierFailure(MurreTopicFrontierStatusForFailure(outcome), outcome);
    MurreTopicFrontierResult result;
    result.read_lease = std::move(lease);
    return result;
}

MurreTopicFrontierResult MurreClusterNode::LoadTopicFrontiers(const std::string& catalog_id, uint32_t tenant,
                                                              const std::string& catalog_group) {
    if (tenant == 0) return FrontierFailure(MURRE_TOPIC_FRONTIER_INVALID_INPUT, kFrontierTenantZero);
    const auto tenant_text = std::to_string(tenant);
    std::string group;
    MurreClusterCatalogLease lease;
    MurreTopicFrontierResult failure;
    if (!FrontierActivate(*this, catalog_id, tenant_text, catalog_group, group, lease, failure)) return failure;
    // An empty reason lets the read go on. The barrier is passed before the catalog lock is taken,
    // so waiting here does not hold that lock.
    auto refusal = ClusterReadBarrierRefusalReason(group, false, nullptr, nullptr);
    if (!refusal.empty()) return FrontierFailure(MurreTopicFrontierStatusForFailure(refusal), refusal);
    // The node holds the database weakly; this pointer keeps it alive until the read has finished.
    auto db = database.lock();
    if (!db) return FrontierFailure(MURRE_TOPIC_FRONTIER_UNAVAILABLE, "topic frontier database is no longer available");
    // Failures of the read become statuses here. An exception from the activation or the barrier,
    // both outside this try, passes to the caller.
    try {
        // Snapshot installs stay out while the read runs; the connection goes before the lock.
        auto catalog_lock = MurreLockDatabaseCatalogShared(*db);
        // Declared outside the inner block so that the rows outlive the connection.
        std::vector<MurreTopicFrontier> frontiers;
        {
            Connection connection(*db);
            ClientConfig::GetConfig(*connection.context).enable_progress_bar = false;
            // Binding comes before the check and the load, since both must query the leased
            // catalog.
            MurreBindLeaseInternalConnection(lease, connection);
            MurreRestrictConnectionCatalogScan(connection);
            std::string reason;
            // Activation answered before the barrier and the lock, so the binding is compared
            // again in the catalog that is about to be read. A mismatch returns no rows.
            if (!MurreCatalogScopeBindingMatches(connection, group, catalog_id, tenant_text, catalog_group, reason)) {
                return FrontierFailure(MURRE_TOPIC_FRONTIER_REFUSED, reason);
            }
            frontiers = MurreLoadTopicFrontiers(connection, group, catalog_id, tenant_text, catalog_group);
        }
        MurreTopicFrontierResult result;
        result.frontiers = std::move(frontiers);
        result.read_lease = std::move(lease);
        return result;
    } catch (MurreTopicFrontierCorruptException& e) {
        // Kept ahead of the general handler so that corrupt rows get their own status rather than
        // FAILED.
        return FrontierFailure(MURRE_TOPIC_FRONTIER_CORRUPT, e.what());
    } catch (std::exception& e) {
        return FrontierFailure(MURRE_TOPIC_FRONTIER_FAILED, e.what());
    } catch (...) {
        return FrontierFailure(MURRE_TOPIC_FRONTIER_FAILED, "topic frontier read failed with an unknown error");
    }
}

}  // namespace duckdb
