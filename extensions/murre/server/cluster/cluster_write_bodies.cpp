// The SQL faces of the write path's probes: the two leader fences of a named server and the
// machine ErrorResponse switch.
#include "duckdb/common/exception.hpp"
#include "duckdb/common/types/data_chunk.hpp"
#include "duckdb/execution/expression_executor_state.hpp"
#include "duckdb/main/client_context.hpp"
#include "extensions/murre/loader/murre_body_registry.hpp"
#include "extensions/murre/server/cluster/cluster_serve_function.hpp"
#include "extensions/murre/server/murre_server_registry.hpp"

namespace duckdb {
namespace {

// Answers each probe call with a single constant string. A body first turns its arguments into
// texts through ConstantTexts, which also settles the result as NULL when an argument is NULL. It
// then passes them to the server registry or to the process's probe switch, and SetConstantText
// stores the reply. Both fences share one template whose flag picks the SQL name and the registry
// call, and the install function binds the bodies to their names.
constexpr uint32_t kWriteProbeReplaceRows = 13;

void SetConstantText(Vector& result, const std::string& text) {
    result.SetVectorType(VectorType::CONSTANT_VECTOR);
    // AddString puts the text in storage tied to the result vector, so the answer outlives the
    // temporary string passed in.
    ConstantVector::GetData<string_t>(result)[0] = StringVector::AddString(result, text);
}

// The arguments as texts once per call; false when one is NULL (the answer is NULL then).
bool ConstantTexts(const char* name, DataChunk& args, Vector& result, std::vector<std::string>& texts) {
    // The bodies read row 0 and act once per call, so a column with differing rows is refused
    // instead of being answered from its first row.
    if (!args.AllConstant()) throw InvalidInputException("%s expects constant arguments", name);
    for (idx_t i = 0; i < args.ColumnCount(); ++i) {
        auto value = args.data[i].GetValue(0);
        if (value.IsNull()) {
            result.SetVectorType(VectorType::CONSTANT_VECTOR);
            ConstantVector::SetNull(result, true);
            // The texts may be partly filled here, and the result is already a constant NULL, so
            // the caller has to return without writing to it.
            return false;
        }
        texts.push_back(value.ToString());
    }
    return true;
}

template <bool kExclusive>
void FenceProbeBody(DataChunk& args, ExpressionState& state, Vector& result) {
    const char* name =
        kExclusive ? "murre_target_group_exclusive_fence_probe" : "murre_target_group_validation_fence_probe";
    std::vector<std::string> texts;
    if (!ConstantTexts(name, args, result, texts)) return;
    auto& registry = MurreServerRegistry::GetState(*state.GetContext().db);
    MurreUri target(texts[0], true);
    // The timeout is taken from the value itself and not parsed back from texts[2]; ConstantTexts
    // has already ruled out NULL.
    const auto timeout = args.data[2].GetValue(0).GetValue<uint64_t>();
    SetConstantText(
        result, kExclusive
                    ? registry.LeaderExclusiveProposalFenceProbe(target, kWriteProbeReplaceRows, texts[1], timeout)
                    : registry.LeaderAppliedValidationFenceProbe(target, kWriteProbeReplaceRows, texts[1], timeout));
}

void MachineErrorProbeBody(DataChunk& args, ExpressionState&, Vector& result) {
    std::vector<std::string> texts;
    if (!ConstantTexts("murre_machine_error_response_probe", args, result, texts)) return;
    SetConstantText(result, MurreSetMachineErrorResponseProbeForTesting(texts[0]));
}

}  // namespace

void InstallMurreClusterWriteBodies() {
    murre::RegisterScalarBody("murre_target_group_exclusive_fence_probe", FenceProbeBody<true>);
    murre::RegisterScalarBody("murre_target_group_validation_fence_probe", FenceProbeBody<false>);
    murre::RegisterScalarBody("murre_machine_error_response_probe", MachineErrorProbeBody);
}

}  // namespace duckdb
