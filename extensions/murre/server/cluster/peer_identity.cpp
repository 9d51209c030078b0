/*
 * Builds and tears down the cluster node, supplies its admission limits from database settings,
 * and decides whether a request's verified peer may act under the node id it names. The
 * constructor gives the admission object a callback that fetches limits through a per-thread
 * cache, then creates the Raft service if clustering is enabled. The two identity checks share one
 * pattern: an empty result lets the request pass, while a refusal is counted, stored as the last
 * reason and returned.
 */
#include "duckdb/common/string_util.hpp"
#include "duckdb/main/database.hpp"
#include "extensions/murre/cluster/cluster_seams.hpp"
#include "extensions/murre/net/murre_server.hpp"
#include "extensions/murre/server/cluster/cluster_node.hpp"
#include "extensions/murre/server/murre_setting_epochs.hpp"

namespace duckdb {

namespace {

// A setting that is missing, null or not convertible to an unsigned number yields the fallback; a
// stored 0 is returned as 0.
uint64_t LimitSetting(DatabaseInstance& db, const std::string& name, uint64_t fallback) {
    Value value;
    if (!db.TryGetCurrentSetting(name, value) || value.IsNull()) return fallback;
    try {
        return value.GetValue<uint64_t>();
    } catch (std::exception&) {
        return fallback;
    }
}

// Numbers start at 1, so the zero in a fresh per-thread cache matches no node, and a later node
// does not inherit limits cached for an earlier one.
uint64_t NextAdmissionReader() {
    static std::atomic<uint64_t> next{1};
    return next.fetch_add(1);
}

}  // namespace

MurreAdmissionLimits MurreReadAdmissionLimits(const weak_ptr<DatabaseInstance>& database) {
    static const std::string kTotal = "murre_typed_mutation_max_in_flight";
    static const std::string kTenant = "murre_typed_mutation_max_in_flight_per_tenant";
    static const std::string kCatalog = "murre_typed_mutation_max_in_flight_per_catalog";
    static const std::string kGroup = "murre_typed_mutation_max_in_flight_per_group";
    static const std::string kLane = "murre_typed_mutation_max_in_flight_per_lane";
    static const std::string kLoads = "murre_catalog_load_max_active";
    MurreAdmissionLimits limits;
    auto db = database.lock();
    // With the database gone, the defaults of MurreAdmissionLimits stand; below, the same defaults
    // are the fallback for each setting.
    if (!db) return limits;
    limits.max_total = LimitSetting(*db, kTotal, limits.max_total);
    limits.max_per_tenant = LimitSetting(*db, kTenant, limits.max_per_tenant);
    limits.max_per_catalog = LimitSetting(*db, kCatalog, limits.max_per_catalog);
    limits.max_per_group = LimitSetting(*db, kGroup, limits.max_per_group);
    limits.max_per_lane = LimitSetting(*db, kLane, limits.max_per_lane);
    limits.max_catalog_loads = LimitSetting(*db, kLoads, limits.max_catalog_loads);
    return limits;
}

MurreAdmissionLimits MurreCurrentAdmissionLimits(const weak_ptr<DatabaseInstance>& database, uint64_t reader) {
    // Each thread keeps the limits it last read for one node, valid while the settings epoch
    // stands: a SET or RESET moves it only after the value is stored.
    struct Cached {
        uint64_t reader = 0;
        uint64_t epoch = 0;
        MurreAdmissionLimits limits;
    };
    thread_local Cached cached;
    if (database.expired()) return MurreAdmissionLimits();
    // The epoch has to be read before the settings. If it is 5 here and a SET moves it to 6 during
    // the read, the result is cached under 5 and the next call reads again. Read afterwards, 6
    // could be attached to the old limits.
    const auto epoch = MurreAdmissionLimitsEpoch();
    if (cached.reader == reader && cached.epoch == epoch) return cached.limits;
    auto limits = MurreReadAdmissionLimits(database);
    cached = {reader, epoch, limits};
    return limits;
}

MurreClusterNode::MurreClusterNode(weak_ptr<DatabaseInstance> database_p, MurreClusterOptions options)
    : database(std::move(database_p)),
      cluster_options(std::move(options)),
      admission([weak = database, reader = NextAdmissionReader()](bool) {
          return MurreCurrentAdmissionLimits(weak, reader);
      }) {
    if (!cluster_options.enabled) return;
    auto db = database.lock();
    if (!db) throw IOException("Database was closed");
    raft_service = MurreMakeClusterRaftService(*db, cluster_options);
}

MurreClusterNode::~MurreClusterNode() {
    try {
        ShutdownRaft();
    } catch (...) {
    }
}

MurreClusterRaftProbeService* MurreClusterNode::ProbeService() const {
    // Null when there is no service or when it does not implement the probe interface, so callers
    // must test the result.
    return dynamic_cast<MurreClusterRaftProbeService*>(raft_service.get());
}

std::string MurreClusterNode::CurrentVerifiedPeerNodeId() const {
    return server ? server->CurrentVerifiedPeerNodeId() : std::string();
}

void MurreClusterNode::RecordMtlsAdmissionRejection(const std::string& reason) const {
    // The counter moves before the lock is taken, so a reader may briefly see the new count with
    // the previous reason.
    mtls_admission_rejections.fetch_add(1);
    std::lock_guard guard(mtls_rejection_lock);
    mtls_admission_last_reason = reason;
}

std::string MurreClusterNode::MtlsAdmissionLastReason() const {
    std::lock_guard guard(mtls_rejection_lock);
    return mtls_admission_last_reason;
}

std::string MurreClusterNode::RequireMembershipAdminIdentity(const std::string& operation,
                                                             const std::string& node_id) const {
    std::string refusal;
    if (!cluster_options.require_client_cert) {
        refusal = StringUtil::Format("membership_admin_rejected,%s,%s,mtls_required", operation, node_id);
    } else {
        auto verified = CurrentVerifiedPeerNodeId();
        if (verified.empty()) {
            refusal = StringUtil::Format("membership_admin_rejected,%s,%s,mtls_identity_required", operation, node_id);
        } else if (verified == node_id) {
            return {};
        } else {
            // If verified peer n2 names n3 in remove_server, the text is
            // "membership_admin_rejected,remove_server,n3,mtls_identity_mismatch,n2".
            refusal = StringUtil::Format("membership_admin_rejected,%s,%s,mtls_identity_mismatch,%s", operation,
                                         node_id, verified);
        }
    }
    RecordMtlsAdmissionRejection(refusal);
    return refusal;
}

// The claimed id must equal the verified one; operation and group_id only label the refusal and do
// not affect the decision.
std::string MurreClusterNode::RequireForwardedPeerIdentity(const std::string& operation, const std::string& group_id,
                                                           const std::string& claimed) const {
    std::string refusal;
    if (!cluster_options.require_client_cert) {
        refusal =
            StringUtil::Format("group_auth_rejected,%s,%s,mtls_required,node_id=%s", operation, group_id, claimed);
    } else {
        auto verified = CurrentVerifiedPeerNodeId();
        if (verified.empty()) {
            refusal = StringUtil::Format("group_auth_rejected,%s,%s,mtls_identity_required,node_id=%s", operation,
                                         group_id, claimed);
        } else if (verified == claimed) {
            return {};
        } else {
            refusal = StringUtil::Format(
                "group_auth_rejected,%s,%s,mtls_identity_mismatch,claimed_node_id=%s,verified_node_id=%s", operation,
                group_id, claimed, verified);
        }
    }
    RecordMtlsAdmissionRejection(refusal);
    return refusal;
}

}  // namespace duckdb
