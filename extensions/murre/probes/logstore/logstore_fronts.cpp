/*
 * Binds two SQL scalar functions to their C++ probes. Each body runs its probe and writes the
 * returned text into the result vector, and the installer registers both bodies by name.
 */
#include "extensions/murre/probes/logstore/logstore_fronts.hpp"

#include "duckdb/execution/expression_executor_state.hpp"
#include "duckdb/main/client_context.hpp"
#include "extensions/murre/probes/logstore/disk_sync_probe.hpp"
#include "extensions/murre/probes/probe_args.hpp"
#include "extensions/murre/seams/murre_body_registry.hpp"
#include "extensions/murre/server/cluster/cluster_node.hpp"

namespace duckdb::murre {
namespace {

void LogStoreDiskSyncBody(DataChunk& args, ExpressionState& state, Vector& result) {
    auto values = ConstantProbeArgs("murre_disk_sync_probe", args, result);
    // Leaves before the dereference below when there are no values to use, so no file is created.
    if (!values) return;
    auto& v = *values;
    // With arguments (p, x, 100, 64, 10) this asks for 100 records of 64 bytes, synced every 10.
    auto outcome =
        MurreRunDiskSyncProbe(FileSystem::GetFileSystem(state.GetContext()), v[0].ToString(), v[1].ToString(),
                              v[2].GetValue<uint64_t>(), v[3].GetValue<uint64_t>(), v[4].GetValue<uint64_t>());
    SetProbeText(result, outcome.Text());
}

void LogStoreTeardownTraceBody(DataChunk&, ExpressionState&, Vector& result) {
    SetProbeText(result, MurreArmSnapshotDRTeardownTraceForTesting());
}

}  // namespace

void InstallLogStoreProbeFronts() {
    RegisterScalarBody("murre_disk_sync_probe", LogStoreDiskSyncBody);
    RegisterScalarBody("murre_snapshot_dr_teardown_trace_probe", LogStoreTeardownTraceBody);
}

}  // namespace duckdb::murre
