#include <atomic>

#include "duckdb/common/string_util.hpp"
#include "extensions/murre/net/http_murre_server.hpp"
#include "extensions/murre/server/cluster/cluster_node.hpp"
#include "extensions/murre/server/murre_session.hpp"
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

bool MurreClusterNode::IsSelectCurrentCatalogQuery(const std::string& sql) {
    auto text = StringUtil::Lower(sql);
    StringUtil::Trim(text);
    while (StringUtil::StartsWith(text, "/*")) {
        auto end = text.find("*/");
        text = end == std::string::npos ? std::string() : text.substr(end + 2);
        StringUtil::Trim(text);
    }
    if (!text.empty() && text.back() == ';') text.pop_back();
    StringUtil::Trim(text);
    return text == "select current_catalog";
}

std::shared_ptr<MurreClusterReadHandle> MurreClusterNode::SessionReadHandle(MurreSession* session,
                                                                            const std::string& group) {
    if (!raft_service) return nullptr;
    if (!session) return raft_service->AcquireReadHandle(group);
    auto kept = std::atomic_load(&session->read_handle);
    if (kept && kept->handle->Current()) {
        if (kept->group == group) return kept->handle;
        // The session keeps its handle; a read of another group brings its own.
        return raft_service->AcquireReadHandle(group);
    }
    auto fresh = raft_service->AcquireReadHandle(group);
    std::shared_ptr<MurreSessionReadHandle> record;
    if (fresh && fresh->Current())
        record = std::make_shared<MurreSessionReadHandle>(MurreSessionReadHandle{group, fresh});
    // A handle whose runtime is gone is dropped even without a new one, so that it frees that
    // runtime. Of two requests publishing at once the first one's handle stays.
    if ((record || kept) && !std::atomic_compare_exchange_strong(&session->read_handle, &kept, record)) {
        if (kept && kept->group == group && kept->handle->Current()) return kept->handle;
    }
    return fresh;
}

MurreClusterNode::ClusterRead MurreClusterNode::AdmitClusterRead(const std::string& statement,
                                                                 const ClusterReadRequest& request) {
    ClusterRead read;
    std::string parse_error;
    if (!IsClusterReadQuery(statement, &parse_error)) {
        // A statement the parser refuses is answered with the parser's own message: it is no write.
        read.refusal = parse_error.empty() ? WriteRefusal(statement) : parse_error;
        return read;
    }
    read.group =
        !request.raft_group_id.empty() ? request.raft_group_id : (raft_service ? raft_service->ClusterGroupId() : "");
    read.refusal = CatalogGroupBindingRefusal(read.group, request.catalog_group);
    if (!read.refusal.empty()) return read;
    if (IsCatalogIntrospectionQuery(statement)) {
        std::string rejection;
        if (!admission.TryEnterCatalogLoadAdmission(rejection)) {
            read.refusal = rejection;
            return read;
        }
        read.catalog_load = std::make_shared<CatalogLoadSlot>(admission);
    }
    // A read the server makes while scanning its own catalog needs no barrier of its own.
    // A stale read only has to be safe to read locally; the node's own status, snapshot and
    // lease calls answer whether or not the group has a leader (that is how a client learns it).
    if (!MurreThreadInServerCatalogScan()) {
        if (request.stale_read) {
            read.refusal = ClusterReadRefusalReason(read.group);
        } else if (!IsClusterReadBarrierExemptQuery(statement)) {
            // A listing (it took a catalog-load slot) and select-current-catalog, which a client
            // attaching reads, are served behind the barrier or the leader's index: no lease.
            read.lease_asked = !read.catalog_load && !IsSelectCurrentCatalogQuery(statement);
            if (read.lease_asked) read.handle = SessionReadHandle(request.session, read.group);
            read.refusal =
                ClusterReadBarrierRefusalReason(read.group, read.lease_asked, &read.token, read.handle.get());
        }
        if (!read.refusal.empty()) return read;
    }
    if (request.system_read) return read;
    read.lease = AcquirePhysicalCatalogReadLease(read.group);
    if (!read.lease) {
        std::vector<MurreRejectionDetail> details = {
            {"group", read.group}, {"operation", "read"}, {"reason", "group_stopped"}};
        read.refusal = MurreFormatRejection(kNuRaftAppendFailed, details);
    }
    return read;
}

std::string MurreClusterNode::RevalidateClusterRead(ClusterRead& read) {
    const bool follower_lease = read.token.generation != 0 && !read.token.response_fence;
    if (follower_lease || read.token.response_fence) MurreTakeReadPostSnapshotHold();
    if (!follower_lease || !raft_service) return {};
    const bool holds = read.handle ? read.handle->RevalidateFollowerReadLease(read.token)
                                   : raft_service->RevalidateFollowerReadLease(read.group, read.token);
    if (holds) return {};
    read.handle.reset();
    // The token comes back with the leader's mark only, when this node now leads the group.
    auto refusal = ClusterReadBarrierRefusalReason(read.group, false, &read.token, nullptr);
    return refusal.empty() ? "retry" : refusal;
}

std::string MurreClusterNode::FenceClusterReadResponse(const ClusterRead& read) {
    if (!read.token.response_fence || !raft_service) return {};
    return FormatClusterReadRefusal(raft_service->FenceFollowerReadLeaseReadAcknowledgement(read.group));
}

}  // namespace duckdb
