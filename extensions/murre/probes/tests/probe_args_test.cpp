/*
 * Checks that ConstantProbeArgs reads constant columns as one list of values, turns a null
 * argument into a null result and rejects a varying column. ReadArgs reduces the outcome to a
 * string, and the test swaps the second column of one chunk between cases.
 */
#include <gtest/gtest.h>

#include "duckdb.hpp"
#include "extensions/murre/probes/probe_args.hpp"

namespace duckdb::murre {
namespace {

std::string ReadArgs(DataChunk& args) {
    Vector result(LogicalType::VARCHAR);
    auto values = ConstantProbeArgs("p", args, result);
    if (!values) return ConstantVector::IsNull(result) ? "NULL" : "?";
    std::string joined;
    for (auto& v : *values) joined += v.ToString() + ";";
    return joined;
}

TEST(ProbeArgsTest, ConstantArgumentsAreReadOnceAndNullAnswersNull) {
    DataChunk args;
    args.Initialize(Allocator::DefaultAllocator(), {LogicalType::VARCHAR, LogicalType::BIGINT});
    args.SetCardinality(3);
    args.data[0].Reference(Value("g"));
    args.data[1].Reference(Value::BIGINT(7));
    EXPECT_EQ(ReadArgs(args), "g;7;");

    args.data[1].Reference(Value(LogicalType::BIGINT));
    EXPECT_EQ(ReadArgs(args), "NULL");

    args.data[1].Initialize(false, 3);
    // A flat vector holding 0, 1 and 2 has a value per row, so no single value can stand for the
    // column.
    args.data[1].SetVectorType(VectorType::FLAT_VECTOR);
    for (idx_t i = 0; i < 3; ++i) FlatVector::GetData<int64_t>(args.data[1])[i] = static_cast<int64_t>(i);
    try {
        ReadArgs(args);
        FAIL() << "a varying column was accepted";
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find("p expects constant arguments"), std::string::npos) << e.what();
    }
}

}  // namespace
}  // namespace duckdb::murre
