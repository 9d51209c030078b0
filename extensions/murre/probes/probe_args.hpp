#pragma once
// Argument and answer handling shared by the test probes. A probe acts once per call: its
// arguments must be constant, a NULL argument answers NULL without running the body, and the
// answer is one constant text.
#include <optional>
#include <string>
#include <vector>

#include "duckdb/common/exception.hpp"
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

}  // namespace duckdb::murre
