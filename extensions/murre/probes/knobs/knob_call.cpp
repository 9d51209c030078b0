#include "extensions/murre/probes/knobs/knob_call.hpp"

#include "duckdb/common/types/data_chunk.hpp"
#include "extensions/murre/probes/probe_args.hpp"
#include "extensions/murre/seams/murre_body_registry.hpp"

namespace duckdb::murre {

std::vector<std::string> KnobCall::Texts(idx_t i) const {
    std::vector<std::string> out;
    for (auto& child : ListValue::GetChildren(args[i])) out.push_back(child.IsNull() ? "" : StringValue::Get(child));
    return out;
}

void RegisterTextKnob(const char* name, KnobTextBody body) {
    RegisterScalarBody(name, [name, body](DataChunk& args, ExpressionState& state, Vector& result) {
        auto values = ConstantProbeArgs(name, args, result);
        if (!values) return;
        KnobCall call{name, std::move(*values), state.GetContext()};
        SetProbeText(result, body(call));
    });
}

void RegisterBoolKnob(const char* name, KnobBoolBody body) {
    RegisterScalarBody(name, [name, body](DataChunk& args, ExpressionState& state, Vector& result) {
        auto values = ConstantProbeArgs(name, args, result);
        if (!values) return;
        KnobCall call{name, std::move(*values), state.GetContext()};
        const bool answer = body(call);
        result.SetVectorType(VectorType::CONSTANT_VECTOR);
        ConstantVector::GetData<bool>(result)[0] = answer;
    });
}

std::shared_ptr<MurreKnobActivation> KnobActivation() {
    auto& owners = MurreCurrentKnobOwners();
    return owners.activation ? owners.activation() : nullptr;
}

std::string ResolveKnobGroup(MurreKnobActivation& activation, const std::string& group) {
    auto id = group == "__base__" ? activation.BaseGroupId() : activation.CatalogGroupRaftId(group);
    if (id.empty() && activation.HasGroup(group)) id = group;
    return id;
}

}  // namespace duckdb::murre
