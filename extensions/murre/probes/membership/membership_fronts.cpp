#include <algorithm>
#include <mutex>

#include "duckdb/common/exception.hpp"
#include "duckdb/common/string_util.hpp"
#include "duckdb/execution/expression_executor_state.hpp"
#include "duckdb/main/connection.hpp"
#include "duckdb/main/database.hpp"
#include "extensions/murre/apply/dml/dml_apply_hooks.hpp"
#include "extensions/murre/apply/dml/sql_group_map.hpp"
#include "extensions/murre/apply/dml/sql_group_registry.hpp"
#include "extensions/murre/cluster/cluster_seams.hpp"
#include "extensions/murre/functions/scalar_front.hpp"
#include "extensions/murre/probes/membership/auth_request_probe.hpp"
#include "extensions/murre/probes/membership/membership_owner.hpp"
#include "extensions/murre/probes/probe_args.hpp"
#include "extensions/murre/seams/murre_body_registry.hpp"
#include "extensions/murre/server/murre_server_registry.hpp"

namespace duckdb {
namespace {

std::mutex& MembershipOwnerMutex() {
    static std::mutex mutex;
    return mutex;
}
std::unique_ptr<MurreMembershipProbeOwner>& MembershipOwnerSlot() {
    static std::unique_ptr<MurreMembershipProbeOwner> owner;
    return owner;
}

// The owner, or the not-available refusal of the probe.
const MurreMembershipProbeOwner& MembershipOwnerFor(const char* name) {
    auto* owner = MurreMembershipProbeOwnerIfInstalled();
    if (!owner) murre::ThrowNotAvailable(name);
    return *owner;
}

std::string MembershipText(const Value& v) {
    return v.GetValue<std::string>();
}
uint64_t MembershipNumber(const Value& v) {
    return v.GetValue<uint64_t>();
}

using MembershipCall = std::string (*)(const std::vector<Value>&);

template <MembershipCall kCall>
void MembershipTextBody(DataChunk& args, ExpressionState&, Vector& result) {
    auto values = murre::ConstantProbeArgs("membership probe", args, result);
    if (!values) return;
    murre::SetProbeText(result, kCall(*values));
}

std::string MembershipReconcilePause(const std::vector<Value>& in) {
    MurreSetMembershipReconcilePauseForTesting(MembershipNumber(in[0]));
    return MurreMembershipReconcilePauseStatusForTesting();
}
std::string MembershipReconcilePauseStatus(const std::vector<Value>&) {
    return MurreMembershipReconcilePauseStatusForTesting();
}
std::string MembershipPublicationPause(const std::vector<Value>& in) {
    return MurreSetSqlGroupPublicationPauseForTesting(in[0].GetValue<bool>());
}
std::string MembershipPublicationPauseStatus(const std::vector<Value>&) {
    return MurreSqlGroupPublicationPauseStatusForTesting();
}
std::string MembershipEvictedLookupFailures(const std::vector<Value>& in) {
    MurreSetEvictedDuplicateLookupFailuresForTesting(MembershipNumber(in[0]));
    return StringUtil::Format("evicted_duplicate_lookup_failures=%llu", MembershipNumber(in[0]));
}
std::string MembershipSqlReconcilePause(const std::vector<Value>& in) {
    return MembershipOwnerFor("murre_sql_group_reconcile_pause_probe")
        .set_sql_group_reconcile_pause(in[0].GetValue<bool>());
}
std::string MembershipSqlReconcilePauseStatus(const std::vector<Value>&) {
    return MembershipOwnerFor("murre_sql_group_reconcile_pause_status").sql_group_reconcile_pause_status();
}
std::string MembershipLifecycleJoin(const std::vector<Value>& in) {
    auto group = MembershipText(in[0]), probe = MembershipText(in[1]);
    MembershipOwnerFor("murre_catalog_group_lifecycle_join_probe").set_lifecycle_join_probe(group, probe);
    return StringUtil::Format("catalog_group=%s,join_probe=%s", group,
                              !group.empty() && !probe.empty() ? "armed" : "off");
}

// The mode is refused before anything else: a mode of 256 must not wrap to the default mode.
std::string MembershipPublishRecord(const std::vector<Value>& in) {
    auto mode = in[3].GetValue<int32_t>();
    if (mode != 0 && mode != 1) {
        throw InvalidInputException("SQL-group publication probe supports only default and named records");
    }
    auto& owner = MembershipOwnerFor("murre_sql_group_publish_record_probe");
    auto group_name = in[4].IsNull() ? std::string() : MembershipText(in[4]);
    return owner.publish_record(MembershipText(in[0]), MembershipText(in[1]), MembershipText(in[2]),
                                static_cast<uint8_t>(mode), group_name, MembershipNumber(in[5]))
               ? "ok"
               : "degraded";
}

std::string MembershipCompletedLimit(const std::vector<Value>& in) {
    auto limit = MembershipNumber(in[0]);
    if (limit < 1 || limit > 100000) {
        throw InvalidInputException("completed-result limit probe requires a limit in [1, 100000]");
    }
    auto* owner = MurreMembershipProbeOwnerIfInstalled();
    if (!owner || !owner->set_completed_result_limit(limit)) {
        throw InvalidInputException("base Raft group is not active");
    }
    return StringUtil::Format("max_completed_results=%llu", limit);
}

std::string MembershipStatus(const std::vector<Value>& in) {
    auto group = MembershipText(in[0]);
    if (group.empty())
        throw InvalidInputException("murre_group_membership_status_probe requires an addressed group id");
    auto* owner = MurreMembershipProbeOwnerIfInstalled();
    if (!owner || !owner->active()) throw InvalidInputException("multi-group runtime is not active");
    std::vector<MurreMembershipProbePeer> peers;
    if (!owner->committed_membership(group, peers)) {
        throw InvalidInputException("committed membership is unavailable for addressed group '%s'", group);
    }
    std::sort(peers.begin(), peers.end(), [](auto& a, auto& b) { return a.raft_id < b.raft_id; });
    std::string text = "ok," + group + ",";
    for (size_t i = 0; i < peers.size(); ++i) {
        text += StringUtil::Format("%s%llu:%s:%s:%d", i ? ";" : "", peers[i].raft_id, peers[i].node_id,
                                   peers[i].learner ? "learner" : "voter", peers[i].priority);
    }
    return text;
}

std::string MembershipAddLearner(const std::vector<Value>& in) {
    auto* owner = MurreMembershipProbeOwnerIfInstalled();
    if (!owner || !owner->active()) return "runtime_not_active";
    return owner->add_learner(MembershipText(in[0]), MembershipText(in[1]), MembershipNumber(in[2]),
                              MembershipText(in[3]));
}

std::string MembershipRemoveServer(const std::vector<Value>& in) {
    auto* owner = MurreMembershipProbeOwnerIfInstalled();
    if (!owner || !owner->active()) return "runtime_not_active";
    return owner->remove_server(MembershipText(in[0]), MembershipText(in[1]), MembershipNumber(in[2]));
}

// Runs under a read lease of the base physical catalog, on a connection bound to it.
void MembershipTombstonePruneBody(DataChunk& args, ExpressionState& state, Vector& result) {
    auto values = murre::ConstantProbeArgs("murre_sql_group_tombstone_prune_probe", args, result);
    if (!values) return;
    auto statement = MurreSqlGroupMapTombstonePruneStatement(
        MembershipText((*values)[0]), MembershipNumber((*values)[1]), MembershipNumber((*values)[2]));
    if (statement.empty()) {
        throw InvalidInputException("tombstone prune probe requires an owner and an elapsed retention horizon");
    }
    auto& context = state.GetContext();
    auto lease = murre::MurreRegistryOf(context).AcquirePhysicalCatalogReadLease("__base__", false);
    Connection connection(DatabaseInstance::GetDatabase(context));
    MurreBindLeaseInternalConnection(lease, connection);
    auto outcome = connection.Query(statement);
    if (!outcome || outcome->HasError()) {
        throw InvalidInputException("tombstone prune probe failed: %s",
                                    outcome ? outcome->GetError() : std::string("no result"));
    }
    murre::SetProbeText(result, "ok");
}

void MembershipStatusBody(DataChunk& args, ExpressionState& state, Vector& result) {
    if (!args.AllConstant()) {
        throw InvalidInputException("murre_group_membership_status_probe expects a constant group id");
    }
    MembershipTextBody<MembershipStatus>(args, state, result);
}

void MembershipPublicationFailBody(DataChunk& args, ExpressionState&, Vector& result) {
    auto values = murre::ConstantProbeArgs("murre_sql_group_publication_fail_probe", args, result);
    if (!values) return;
    auto previous = MurreSetSqlGroupPublicationFailuresForTesting(MembershipNumber((*values)[0]));
    result.SetVectorType(VectorType::CONSTANT_VECTOR);
    ConstantVector::GetData<uint64_t>(result)[0] = previous;
}

// Its NULL handling is the loader's special one: a NULL group name is the empty name.
void MembershipPublishRecordBody(DataChunk& args, ExpressionState&, Vector& result) {
    if (!args.AllConstant()) {
        throw InvalidInputException("murre_sql_group_publish_record_probe expects constant arguments");
    }
    std::vector<Value> in;
    for (idx_t i = 0; i < args.ColumnCount(); ++i) in.push_back(args.GetValue(i, 0));
    for (idx_t i : {0, 1, 2, 3, 5}) {
        if (in[i].IsNull()) {
            result.SetVectorType(VectorType::CONSTANT_VECTOR);
            ConstantVector::SetNull(result, true);
            return;
        }
    }
    murre::SetProbeText(result, MembershipPublishRecord(in));
}

void MembershipTuningPressureBody(DataChunk& args, ExpressionState&, Vector& result) {
    auto values = murre::ConstantProbeArgs("murre_multiraft_tuning_pressure_probe", args, result);
    if (!values) return;
    bool enabled = (*values)[0].GetValue<bool>();
    MembershipOwnerFor("murre_multiraft_tuning_pressure_probe").set_tuning_pressure(enabled);
    result.SetVectorType(VectorType::CONSTANT_VECTOR);
    ConstantVector::GetData<bool>(result)[0] = enabled;
}

}  // namespace

void MurreInstallMembershipProbeOwner(MurreMembershipProbeOwner owner) {
    std::lock_guard<std::mutex> lock(MembershipOwnerMutex());
    MembershipOwnerSlot() = std::make_unique<MurreMembershipProbeOwner>(std::move(owner));
}

const MurreMembershipProbeOwner* MurreMembershipProbeOwnerIfInstalled() {
    std::lock_guard<std::mutex> lock(MembershipOwnerMutex());
    return MembershipOwnerSlot().get();
}

void InstallMembershipKnobFronts() {
    using murre::RegisterScalarBody;
    RegisterScalarBody("murre_group_membership_status_probe", MembershipStatusBody);
    RegisterScalarBody("murre_membership_reconcile_pause_probe", MembershipTextBody<MembershipReconcilePause>);
    RegisterScalarBody("murre_membership_reconcile_pause_status", MembershipTextBody<MembershipReconcilePauseStatus>);
    RegisterScalarBody("murre_sql_group_reconcile_pause_probe", MembershipTextBody<MembershipSqlReconcilePause>);
    RegisterScalarBody("murre_sql_group_reconcile_pause_status", MembershipTextBody<MembershipSqlReconcilePauseStatus>);
    RegisterScalarBody("murre_catalog_group_lifecycle_join_probe", MembershipTextBody<MembershipLifecycleJoin>);
    RegisterScalarBody("murre_sql_group_publication_fail_probe", MembershipPublicationFailBody);
    RegisterScalarBody("murre_sql_group_publication_pause_probe", MembershipTextBody<MembershipPublicationPause>);
    RegisterScalarBody("murre_sql_group_publication_pause_status",
                       MembershipTextBody<MembershipPublicationPauseStatus>);
    RegisterScalarBody("murre_sql_group_publish_record_probe", MembershipPublishRecordBody);
    RegisterScalarBody("murre_completed_result_limit_probe", MembershipTextBody<MembershipCompletedLimit>);
    RegisterScalarBody("murre_evicted_duplicate_lookup_fail_probe",
                       MembershipTextBody<MembershipEvictedLookupFailures>);
    RegisterScalarBody("murre_sql_group_tombstone_prune_probe", MembershipTombstonePruneBody);
    RegisterScalarBody("murre_add_learner_to_group_probe", MembershipTextBody<MembershipAddLearner>);
    RegisterScalarBody("murre_remove_server_from_group_probe", MembershipTextBody<MembershipRemoveServer>);
    RegisterScalarBody("murre_multiraft_tuning_pressure_probe", MembershipTuningPressureBody);
}

}  // namespace duckdb
