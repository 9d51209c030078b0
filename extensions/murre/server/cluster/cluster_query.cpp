#include "duckdb/common/string_util.hpp"
#include "extensions/murre/server/cluster/cluster_node.hpp"
#include "extensions/murre/server/transport/http_murre_server.hpp"
#include "extensions/murre/wire/murre_rejection.hpp"

namespace duckdb {
namespace {

constexpr size_t kWriteEchoChars = 240;
constexpr uint8_t kNuRaftAppendFailed = 12;

std::string WriteRefusal(const std::string& statement) {
    auto text = statement;
    for (auto& c : text) {
        if (c == '\n') c = ' ';
    }
    if (text.size() > kWriteEchoChars) text = text.substr(0, kWriteEchoChars) + "...";
    return "Murre cluster SQL writes require Raft-backed typed mutations; arbitrary SQL replay is disabled: " + text;
}

struct CatalogLoadSlot {
    explicit CatalogLoadSlot(MurreServerAdmission& admission_p) : admission(admission_p) {}
    ~CatalogLoadSlot() { admission.FinishCatalogLoadAdmission(); }
    MurreServerAdmission& admission;
};

}  // namespace

bool MurreClusterNode::IsCatalogIntrospectionQuery(const std::string& sql) {
    auto text = StringUtil::Lower(sql);
    for (auto* listing : {"information_schema.schemata", "duckdb_schemas()", "duckdb_tables()", "duckdb_views()"}) {
        if (text.find(listing) != std::string::npos) return true;
    }
    return false;
}

MurreClusterNode::ClusterRead MurreClusterNode::AdmitClusterRead(const std::string& statement,
                                                                 const std::string& raft_group_id, bool system_read,
                                                                 bool stale_read) {
    ClusterRead read;
    if (!IsClusterReadQuery(statement)) {
        read.refusal = WriteRefusal(statement);
        return read;
    }
    if (IsCatalogIntrospectionQuery(statement)) {
        std::string rejection;
        if (!admission.TryEnterCatalogLoadAdmission(rejection)) {
            read.refusal = rejection;
            return read;
        }
        read.catalog_load = std::make_shared<CatalogLoadSlot>(admission);
    }
    read.group = !raft_group_id.empty() ? raft_group_id : (raft_service ? raft_service->ClusterGroupId() : "");
    // A read the server makes while scanning its own catalog needs no barrier of its own.
    // A stale read only has to be safe to read locally; the node's own status, snapshot and
    // lease calls answer whether or not the group has a leader (that is how a client learns it).
    if (!MurreThreadInServerCatalogScan()) {
        if (stale_read) {
            read.refusal = ClusterReadRefusalReason(read.group);
        } else if (!IsClusterReadBarrierExemptQuery(statement)) {
            auto handle = raft_service ? raft_service->AcquireReadHandle(read.group) : nullptr;
            read.lease_asked = true;
            read.refusal = ClusterReadBarrierRefusalReason(read.group, true, &read.token, handle.get());
        }
        if (!read.refusal.empty()) return read;
    }
    if (system_read) return read;
    read.lease = AcquirePhysicalCatalogReadLease(read.group);
    if (!read.lease) {
        std::vector<MurreRejectionDetail> details = {{"group", read.group}, {"reason", "group_stopped"}};
        read.refusal = MurreFormatRejection(kNuRaftAppendFailed, details);
    }
    return read;
}

std::string MurreClusterNode::RevalidateClusterRead(ClusterRead& read) {
    const bool follower_lease = read.token.generation != 0 && !read.token.leader_barrier;
    if (follower_lease || read.token.leader_barrier) MurreTakeReadPostSnapshotHold();
    if (!follower_lease || !raft_service) return {};
    if (raft_service->RevalidateFollowerReadLease(read.group, read.token)) return {};
    read.token = MurreClusterReadLeaseToken();
    auto refusal = ClusterReadBarrierRefusalReason(read.group, false, nullptr, nullptr);
    return refusal.empty() ? "retry" : refusal;
}

}  // namespace duckdb
