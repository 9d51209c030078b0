#include "extensions/murre/functions/raft_probe_functions.hpp"

#include <charconv>

#include "duckdb/common/exception.hpp"
#include "extensions/murre/apply/dml/sql_group_registry.hpp"
#include "extensions/murre/cluster/service/murre_cluster_raft_service.hpp"
#include "extensions/murre/functions/scalar_front.hpp"
#include "extensions/murre/seams/murre_body_registry.hpp"
#include "extensions/murre/server/murre_context_states.hpp"
#include "extensions/murre/server/murre_server_registry.hpp"
#include "extensions/murre/wire/murre_replicated_entry.hpp"

namespace duckdb::murre {
namespace {

using Probe = std::string (*)(MurreClusterRaftProbeService&, const std::vector<Value>&);

template <Probe kProbe>
void ProbeBody(DataChunk& args, ExpressionState& state, Vector& result) {
    MurreRunTextFront(args, state, result, [](ClientContext& context, const std::vector<Value>& in) {
        return MurreForwardToProbeService(context, [&](MurreClusterRaftProbeService& p) { return kProbe(p, in); });
    });
}

std::string Append(MurreClusterRaftProbeService& p, const std::vector<Value>& in) {
    return p.AppendRaftProbe(Text(in[0]));
}
std::string AppendMany(MurreClusterRaftProbeService& p, const std::vector<Value>& in) {
    return p.AppendRaftProbeMany(Text(in[0]), Number(in[1]), Number(in[2]), Number(in[3]));
}
std::string AppendCoalesced(MurreClusterRaftProbeService& p, const std::vector<Value>& in) {
    return p.AppendRaftProbeCoalesced(Text(in[0]));
}
std::string AppendCoalescedMany(MurreClusterRaftProbeService& p, const std::vector<Value>& in) {
    return p.AppendRaftProbeCoalescedMany(Text(in[0]), Number(in[1]), Number(in[2]), Number(in[3]));
}
std::string InjectUnsupported(MurreClusterRaftProbeService& p, const std::vector<Value>& in) {
    return p.InjectUnsupportedEntryProbe(Text(in[0]));
}
std::string SetPeerAbi(MurreClusterRaftProbeService& p, const std::vector<Value>& in) {
    return p.SetPeerAbiProbe(in[0].GetValue<int64_t>(), in[1].GetValue<int64_t>());
}
std::string ReplaceTable(MurreClusterRaftProbeService& p, const std::vector<Value>& in) {
    return p.ReplaceRaftTypedMutationProbe(Text(in[0]), Text(in[1]), Number(in[2]), Number(in[3]));
}

[[noreturn]] void InvalidGroupMapArguments() {
    throw InvalidInputException("murre_raft_propose_sql_group_map received invalid arguments");
}

// Whose groupings a connection may propose: a remote session those of the scope its request was
// admitted for, or any when its peer is a committed member; an unscoped session none. The host's
// own connections propose any outside an admitted scope.
std::string GroupMapScopeRefusal(ClientContext& context, const std::string& tenant, const std::string& catalog) {
    if (MurreOutsideRequestScope(context, tenant, catalog)) return "group_map_scope_mismatch";
    auto session = MurreFindState<MurreSessionContextState>(context, "murre_session_id");
    if (!session || session->verified_member_peer) return {};
    auto scope = MurreFindState<MurreCatalogRequestScopeContextState>(context, "murre_catalog_request_scope");
    return scope ? std::string() : std::string("group_map_scope_required");
}

// Special null handling: the body sees every row, NULLs included.
void ProposeGroupMapBody(DataChunk& args, ExpressionState& state, Vector& result) {
    auto& context = state.GetContext();
    auto count = args.AllConstant() ? std::min<idx_t>(args.size(), 1) : args.size();
    bool constant = args.AllConstant();
    result.SetVectorType(VectorType::FLAT_VECTOR);
    for (idx_t row = 0; row < count; ++row) {
        std::vector<Value> in;
        for (idx_t column = 0; column < args.ColumnCount(); ++column) in.push_back(args.GetValue(column, row));
        auto record = MurreSqlGroupMapRecordFromArguments(in);
        auto request_id = Text(in[0]), tenant = Text(in[1]), catalog = Text(in[2]);
        // The service compares the record only with these arguments; the caller's admitted
        // scope decides whose groupings it may propose.
        auto answer = GroupMapScopeRefusal(context, tenant, catalog);
        if (answer.empty()) {
            answer = MurreForwardToService(
                context, MurreClusterRoute::kFirstUnderLock, nullptr, [&](MurreClusterRaftService& service) {
                    return service.AppendSqlGroupMapMutation(request_id, tenant, catalog, record);
                });
        }
        FlatVector::GetData<string_t>(result)[row] = StringVector::AddString(result, answer);
    }
    if (constant) result.SetVectorType(VectorType::CONSTANT_VECTOR);
}

struct MinAbi {
    uint64_t min_cluster_abi = 0;
    uint32_t capability = 0;
};

std::string SqlSwitchText(const char* head, const MinAbi& abi) {
    return std::string(head) + "min_cluster_abi=" + std::to_string(abi.min_cluster_abi) +
           ",capability=" + std::to_string(abi.capability);
}

// Derives and stores the capability.
MinAbi StoreCapability(ClientContext& context) {
    auto abi = MurreProbeReadClusterMinAbi(context);
    MurreSetMultiRaftSqlMultiShardCapabilityVersion(abi.second);
    return {abi.first, abi.second};
}

void EnableProbeBody(DataChunk&, ExpressionState& state, Vector& result) {
    auto abi = StoreCapability(state.GetContext());
    std::string text;
    try {
        MurreSetMultiRaftSqlMultiShardEnabled(true);
        MurreSetMultiRaftSqlMultiShardEnabled(false);
        text = SqlSwitchText("ok,", abi);
    } catch (std::exception& e) {
        MurreSetMultiRaftSqlMultiShardEnabled(false);
        text = SqlSwitchText("blocked,", abi) + "," + e.what();
    }
    result.SetVectorType(VectorType::CONSTANT_VECTOR);
    result.SetValue(0, Value(text));
}

void SetEnabledBody(DataChunk& args, ExpressionState& state, Vector& result) {
    if (args.data[0].GetVectorType() != VectorType::CONSTANT_VECTOR) {
        throw InvalidInputException("murre_multiraft_sql_set_enabled expects a constant BOOLEAN argument");
    }
    bool enabled = BooleanValue::Get(args.GetValue(0, 0));
    auto abi = StoreCapability(state.GetContext());
    try {
        MurreSetMultiRaftSqlMultiShardEnabled(enabled);
    } catch (std::runtime_error& e) {
        // A refusal, not a failure of the engine: invalid input with the switch's own text.
        throw InvalidInputException(e.what());
    }
    result.SetVectorType(VectorType::CONSTANT_VECTOR);
    result.SetValue(0, Value(std::string("enabled=") + (MurreMultiRaftSqlMultiShardEnabled() ? "true" : "false") + "," +
                             SqlSwitchText("", abi)));
}

}  // namespace

std::pair<uint64_t, uint32_t> MurreProbeReadClusterMinAbi(ClientContext& context) {
    uint64_t minimum = MurreReplicatedEntryClusterAbiVersion();
    bool started = false;
    for (auto& [key, value] : MurreRegistryOf(context).RaftInfo(false)) {
        if (key == "raft_cluster_min_abi") {
            uint64_t parsed = 0;
            auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), parsed);
            minimum = error == std::errc() && end == value.data() + value.size() ? parsed : 0;
        } else if (key == "raft_started") {
            started = value == "true";
        }
    }
    return {minimum, started ? MurreMultiRaftSqlCapabilityFromClusterAbi(minimum) : 1};
}

std::string MurreSqlGroupMapRecordFromArguments(const std::vector<Value>& in) {
    for (size_t i : {0, 1, 2, 3, 4, 7, 8}) {
        if (in[i].IsNull()) InvalidGroupMapArguments();
    }
    auto mode = in[4].GetValue<int32_t>();
    auto initial_groups = in[7].GetValue<int64_t>();
    auto epoch = in[8].GetValue<int64_t>();
    if (mode < 0 || mode > 2 || initial_groups < 0 || initial_groups > int64_t(UINT32_MAX) || epoch < 0) {
        InvalidGroupMapArguments();
    }
    MurreSqlTableGrouping grouping;
    grouping.tenant_id = Text(in[1]);
    grouping.catalog_id = Text(in[2]);
    grouping.table_key = Text(in[3]);
    grouping.mode = static_cast<MurreSqlGroupMode>(mode);
    grouping.group_name = in[5].IsNull() ? "" : Text(in[5]);
    grouping.shard_key = in[6].IsNull() ? "" : Text(in[6]);
    grouping.initial_groups = static_cast<uint32_t>(initial_groups);
    grouping.shard_epoch = static_cast<uint64_t>(epoch);
    return MurreMultiRaftSqlGroupRegistry::EncodeRecord(grouping);
}

void InstallRaftProbeBodies() {
    RegisterScalarBody("murre_raft_append_probe", ProbeBody<Append>);
    RegisterScalarBody("murre_raft_append_probe_many", ProbeBody<AppendMany>);
    RegisterScalarBody("murre_raft_append_probe_coalesced", ProbeBody<AppendCoalesced>);
    RegisterScalarBody("murre_raft_append_probe_coalesced_many", ProbeBody<AppendCoalescedMany>);
    RegisterScalarBody("murre_raft_inject_unsupported_probe", ProbeBody<InjectUnsupported>);
    RegisterScalarBody("murre_raft_set_peer_abi_probe", ProbeBody<SetPeerAbi>);
    RegisterScalarBody("murre_raft_replace_table_probe", ProbeBody<ReplaceTable>);
    RegisterScalarBody("murre_raft_propose_sql_group_map", ProposeGroupMapBody);
    RegisterScalarBody("murre_multiraft_sql_enable_probe", EnableProbeBody);
    RegisterScalarBody("murre_multiraft_sql_set_enabled", SetEnabledBody);
}

}  // namespace duckdb::murre
