#pragma once
// Argument and answer handling shared by the test probes. A probe acts once per call: its
// arguments must be constant, a NULL argument answers NULL without running the body, and the
// answer is one constant text.
#include <optional>
#include <string>
#include <vector>

#include "duckdb/common/error_data.hpp"
#include "duckdb/common/exception.hpp"
#include "duckdb/execution/expression_executor_state.hpp"
#include "duckdb/main/client_context.hpp"
#include "duckdb/common/types/data_chunk.hpp"
#include "duckdb/common/types/value.hpp"
#include "duckdb/common/types/vector.hpp"

namespace duckdb::murre {

// Row 0's arguments, or nullopt when one of them is NULL (the result is then set to NULL).
// Throws "<name> expects constant arguments" before anything is read when a column varies.
inline std::optional<std::vector<Value>> ConstantProbeArgs(const char* name, DataChunk& args, Vector& result) {
    if (!args.AllConstant()) throw InvalidInputException("%s expects constant arguments", name);
    std::vector<Value> values;
    values.reserve(args.ColumnCount());
    for (idx_t i = 0; i < args.ColumnCount(); ++i) {
        auto value = args.data[i].GetValue(0);
        if (value.IsNull()) {
            result.SetVectorType(VectorType::CONSTANT_VECTOR);
            ConstantVector::SetNull(result, true);
            return std::nullopt;
        }
        values.push_back(std::move(value));
    }
    return values;
}

inline void SetProbeText(Vector& result, const std::string& text) {
    result.SetVectorType(VectorType::CONSTANT_VECTOR);
    ConstantVector::GetData<string_t>(result)[0] = StringVector::AddString(result, text);
}

inline std::uint64_t ProbeU64(const Value& value) {
    return UBigIntValue::Get(value.DefaultCastAs(LogicalType::UBIGINT));
}

inline std::string ProbeText(const Value& value) {
    return StringValue::Get(value.DefaultCastAs(LogicalType::VARCHAR));
}

// A probe's scalar body: the routine runs once on the constant arguments and its text is the
// answer for every row.
using ProbeRoutine = std::string (*)(ClientContext&, const std::vector<Value>&);

template <const char* kName, ProbeRoutine kRoutine>
void ProbeFront(DataChunk& args, ExpressionState& state, Vector& result) {
    auto values = ConstantProbeArgs(kName, args, result);
    if (!values) return;
    std::string text;
    try {
        text = kRoutine(state.GetContext(), *values);
    } catch (const InternalException& e) {
        // A broken contract is the probe's answer, not a fault of the engine.
        throw IOException(ErrorData(e).RawMessage());
    }
    SetProbeText(result, text);
}

}  // namespace duckdb::murre
