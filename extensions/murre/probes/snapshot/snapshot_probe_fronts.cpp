/*
 * Exposes five snapshot probes as SQL scalar functions. An adapter takes the calling context and
 * the argument values, fetches the database and file system its probe asks for, and returns the
 * probe's text. ProbeFront wraps the adapter under a function name, and the install step registers
 * that wrapper under the same name.
 */
#include "extensions/murre/probes/snapshot/snapshot_probe_fronts.hpp"

#include "duckdb/common/error_data.hpp"
#include "duckdb/common/exception.hpp"
#include "duckdb/execution/expression_executor_state.hpp"
#include "duckdb/main/client_context.hpp"
#include "duckdb/main/database.hpp"
#include "extensions/murre/seams/murre_body_registry.hpp"
#include "extensions/murre/probes/probe_args.hpp"
#include "extensions/murre/probes/snapshot/dr_status_probe.hpp"
#include "extensions/murre/probes/snapshot/file_swap_probe.hpp"
#include "extensions/murre/probes/snapshot/install_probe.hpp"
#include "extensions/murre/probes/snapshot/object_tier_probe.hpp"
#include "extensions/murre/probes/snapshot/reseed_probe.hpp"

namespace duckdb::murre {
namespace snapshot_probe_fronts {

// Passes the caller's own database as the source, so what the probe commits there outlives the
// call.
std::string Reseed(ClientContext& context, const std::vector<Value>& in) {
    return ProbeDuckDBNativeSnapshotReseed(DatabaseInstance::GetDatabase(context), FileSystem::GetFileSystem(context),
                                           ProbeText(in[0]));
}
// Takes only the file system from the context, so the caller's database is not handed to the
// probe.
std::string DRStatus(ClientContext& context, const std::vector<Value>& in) {
    return ProbeDuckDBSnapshotDRStatusPersistence(FileSystem::GetFileSystem(context), ProbeText(in[0]));
}
// Directory first, key second: both are plain text, so a swap would compile and use the key as a
// path.
std::string ObjectTier(ClientContext& context, const std::vector<Value>& in) {
    return ProbeDuckDBSnapshotObjectTierReseed(FileSystem::GetFileSystem(context), ProbeText(in[0]), ProbeText(in[1]));
}
std::string Install(ClientContext& context, const std::vector<Value>& in) {
    return ProbeDuckDBNativeNuRaftSnapshotInstall(DatabaseInstance::GetDatabase(context),
                                                  FileSystem::GetFileSystem(context), ProbeText(in[0]));
}
std::string FileSwap(ClientContext& context, const std::vector<Value>& in) {
    return ProbeDuckDBNativeSnapshotFileSwap(DatabaseInstance::GetDatabase(context),
                                             FileSystem::GetFileSystem(context), ProbeText(in[0]));
}

// These are named arrays because a string literal cannot be a template argument, while an array
// with static storage can.
constexpr char kReseed[] = "murre_duckdb_native_snapshot_reseed_probe";
constexpr char kDRStatus[] = "murre_duckdb_snapshot_dr_status_persistence_probe";
constexpr char kObjectTier[] = "murre_duckdb_snapshot_object_tier_reseed_probe";
constexpr char kInstall[] = "murre_duckdb_native_nuraft_snapshot_install_probe";
constexpr char kFileSwap[] = "murre_duckdb_native_snapshot_file_swap_probe";

}  // namespace snapshot_probe_fronts

// Each name is given twice, as registry key and as template argument, and the pair must agree: the
// wrapper's errors quote the template one, as in "<name> expects constant arguments".
void InstallSnapshotProbeFronts() {
    using namespace snapshot_probe_fronts;
    RegisterScalarBody(kReseed, ProbeFront<kReseed, Reseed>);
    RegisterScalarBody(kDRStatus, ProbeFront<kDRStatus, DRStatus>);
    RegisterScalarBody(kObjectTier, ProbeFront<kObjectTier, ObjectTier>);
    RegisterScalarBody(kInstall, ProbeFront<kInstall, Install>);
    RegisterScalarBody(kFileSwap, ProbeFront<kFileSwap, FileSwap>);
}

}  // namespace duckdb::murre
