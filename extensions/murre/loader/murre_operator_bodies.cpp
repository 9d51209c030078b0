#include "extensions/murre/loader/murre_operator_bodies.hpp"

#include <mutex>

#include "duckdb/common/vector_operations/binary_executor.hpp"
#include "duckdb/common/vector_operations/ternary_executor.hpp"
#include "extensions/murre/probes/probe_bodies.hpp"
#include "extensions/murre/seams/murre_body_registry.hpp"
#include "extensions/murre/server/cluster/cluster_serve_function.hpp"
#include "extensions/murre/server/murre_server_bodies.hpp"
#include "extensions/murre/snapshots/seeded_record_bodies.hpp"

namespace duckdb::murre {
namespace {

// Compares every byte, whatever the first difference, so the time taken tells nothing of where
// a guessed token goes wrong.
bool SameToken(const string_t& presented, const string_t& expected) {
    if (presented.GetSize() != expected.GetSize()) return false;
    auto a = presented.GetData();
    auto b = expected.GetData();
    unsigned char difference = 0;
    for (idx_t i = 0; i < presented.GetSize(); ++i) difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

// (user, presented token, expected token) -> whether the tokens match; the user is not read.
void CheckToken(DataChunk& args, ExpressionState&, Vector& result) {
    TernaryExecutor::Execute<string_t, string_t, string_t, bool>(
        args.data[0], args.data[1], args.data[2], result, args.size(),
        [](string_t, string_t presented, string_t expected) { return SameToken(presented, expected); });
}

// (user, query) -> the query unchanged.
void NopAuthorization(DataChunk& args, ExpressionState&, Vector& result) {
    BinaryExecutor::Execute<string_t, string_t, string_t>(
        args.data[0], args.data[1], result, args.size(),
        [&](string_t, string_t query) { return StringVector::AddString(result, query); });
}

}  // namespace

void InstallLoaderBodies() {
    static std::once_flag once;
    std::call_once(once, [] {
        RegisterScalarBody("murre_check_token", CheckToken);
        RegisterScalarBody("murre_nop_authorization", NopAuthorization);
        InstallMurreServerBodies();
        InstallMurreClusterServerBodies();
        InstallMurreSeededSnapshotBodies();
        InstallProbeBodies();
    });
}

}  // namespace duckdb::murre
