// The SQL faces of the transport's probes.
#include "duckdb/common/exception.hpp"
#include "duckdb/common/types/data_chunk.hpp"
#include "duckdb/execution/expression_executor_state.hpp"
#include "extensions/murre/probes/http2/murre_http2_probes.hpp"
#include "extensions/murre/seams/murre_body_registry.hpp"

namespace duckdb {
namespace {

// A constant vector stands for the same value in every row, so only slot 0 is written.
void SetConstantBool(Vector& result, bool value) {
    result.SetVectorType(VectorType::CONSTANT_VECTOR);
    ConstantVector::GetData<bool>(result)[0] = value;
}

void PrioritySchedulerBody(DataChunk&, ExpressionState&, Vector& result) {
    SetConstantBool(result, ProbeMurreNgHttp2HandlerPriorityScheduler());
}

// The probes open the files they are given once per call, not once per row.
template <bool (*Probe)(const std::string&, const std::string&, const std::string&)>
void TlsPathsBody(const char* name, DataChunk& args, Vector& result) {
    // Slot 0 speaks for all rows only when each argument is a constant vector, so paths that vary
    // by row are refused with an error.
    if (!args.AllConstant()) throw InvalidInputException("%s expects constant TLS file paths", name);
    std::string paths[3];
    for (idx_t i = 0; i < 3; ++i) {
        auto& vector = args.data[i];
        // A NULL in any position gives NULL without running the probe. An empty string is not
        // NULL: it reaches the probe, which returns false for it.
        if (ConstantVector::IsNull(vector)) {
            result.SetVectorType(VectorType::CONSTANT_VECTOR);
            ConstantVector::SetNull(result, true);
            return;
        }
        paths[i] = ConstantVector::GetData<string_t>(vector)[0].GetString();
    }
    SetConstantBool(result, Probe(paths[0], paths[1], paths[2]));
}

void LivePrioritySchedulerBody(DataChunk& args, ExpressionState&, Vector& result) {
    TlsPathsBody<ProbeMurreNgHttp2LivePriorityScheduler>("murre_http2_live_priority_scheduler_probe", args, result);
}

void SslErrorHandlingBody(DataChunk& args, ExpressionState&, Vector& result) {
    TlsPathsBody<ProbeMurreNgHttp2SslErrorHandling>("murre_http2_ssl_error_handling_probe", args, result);
}

}  // namespace

// The two TLS names are repeated in the bodies above as the names shown in error messages, so a
// rename has to change both places.
void InstallMurreTransportBodies() {
    murre::RegisterScalarBody("murre_http2_priority_scheduler_probe", PrioritySchedulerBody);
    murre::RegisterScalarBody("murre_http2_live_priority_scheduler_probe", LivePrioritySchedulerBody);
    murre::RegisterScalarBody("murre_http2_ssl_error_handling_probe", SslErrorHandlingBody);
}

}  // namespace duckdb
