#include "extensions/murre/probes/raftops/raft_operation_fronts.hpp"

#include "extensions/murre/cluster/service/murre_cluster_raft_service.hpp"
#include "extensions/murre/functions/scalar_front.hpp"
#include "extensions/murre/probes/probe_args.hpp"
#include "extensions/murre/probes/raftops/lifecycle_probe.hpp"
#include "extensions/murre/seams/murre_body_registry.hpp"
#include "extensions/murre/server/murre_server_registry.hpp"

namespace duckdb::murre {
namespace {

std::string RaftOpText(const Value& v) {
    return v.GetValue<std::string>();
}
uint64_t RaftOpNumber(const Value& v) {
    return v.GetValue<uint64_t>();
}

using RaftOpProbe = std::string (*)(MurreClusterRaftProbeService&, const std::vector<Value>&);

template <RaftOpProbe kProbe>
void RaftOpBody(DataChunk& args, ExpressionState& state, Vector& result) {
    MurreRunTextFront(args, state, result, [](ClientContext& context, const std::vector<Value>& in) {
        return MurreForwardToProbeService(context, [&](MurreClusterRaftProbeService& p) { return kProbe(p, in); });
    });
}

std::string RaftOpReplaceRowsCas(MurreClusterRaftProbeService& p, const std::vector<Value>& in) {
    return p.ReplaceRowsCASProbe(RaftOpText(in[0]), RaftOpText(in[1]), RaftOpNumber(in[2]));
}
std::string RaftOpTransactionBatch(MurreClusterRaftProbeService& p, const std::vector<Value>& in) {
    return p.AppendRaftTransactionBatchProbe(RaftOpText(in[0]), RaftOpText(in[1]), RaftOpText(in[2]), RaftOpText(in[3]),
                                             RaftOpNumber(in[4]), RaftOpNumber(in[5]));
}
std::string RaftOpReadBarrierMany(MurreClusterRaftProbeService& p, const std::vector<Value>& in) {
    return p.LinearizableReadBarrierProbeMany(RaftOpNumber(in[0]));
}
std::string RaftOpCreateSnapshot(MurreClusterRaftProbeService& p, const std::vector<Value>& in) {
    return p.CreateRaftSnapshotProbe(RaftOpText(in[0]));
}

void RaftOpForwardReadIndexBody(DataChunk& args, ExpressionState& state, Vector& result) {
    MurreRunTextFront(args, state, result, [](ClientContext& context, const std::vector<Value>& in) {
        return MurreForwardToService(
            context, MurreClusterRoute::kFirstUnderLock, nullptr,
            [&](MurreClusterRaftService& service) { return service.ForwardReadIndex(RaftOpText(in[0])); });
    });
}

void RaftOpLifecycleBody(DataChunk& args, ExpressionState& state, Vector& result) {
    if (!args.AllConstant()) throw InvalidInputException("murre_raft_lifecycle_probe expects a constant mode");
    auto values = ConstantProbeArgs("murre_raft_lifecycle_probe", args, result);
    if (!values) return;
    auto mode = values->empty() ? std::string("unregister_shutdown") : RaftOpText((*values)[0]);
    bool done = MurreRaftLifecycleProbe(DatabaseInstance::GetDatabase(state.GetContext()), mode);
    result.SetVectorType(VectorType::CONSTANT_VECTOR);
    ConstantVector::GetData<bool>(result)[0] = done;
}

}  // namespace

void InstallRaftOperationFronts() {
    RegisterScalarBody("murre_raft_lifecycle_probe", RaftOpLifecycleBody);
    RegisterScalarBody("murre_raft_replace_rows_cas_probe", RaftOpBody<RaftOpReplaceRowsCas>);
    RegisterScalarBody("murre_raft_transaction_batch_probe", RaftOpBody<RaftOpTransactionBatch>);
    RegisterScalarBody("murre_raft_read_barrier_probe_many", RaftOpBody<RaftOpReadBarrierMany>);
    RegisterScalarBody("murre_forward_read_index_probe", RaftOpForwardReadIndexBody);
    RegisterScalarBody("murre_raft_create_snapshot_probe", RaftOpBody<RaftOpCreateSnapshot>);
}

}  // namespace duckdb::murre
