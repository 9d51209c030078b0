/*
 * Adapts the Raft probes and two manifest builders to one function shape, so that each can be
 * registered as the body of a SQL scalar function. A wrapper takes what its probe needs from the
 * calling client's context, the file system or the database, converts the SQL values by position
 * and returns the probe's text. No state is kept here and the wrappers catch nothing, so a probe's
 * exception passes through them. InstallRaftProbeFronts ties the wrappers to their SQL names.
 */
#include "extensions/murre/probes/raft/raft_probe_fronts.hpp"

#include "duckdb/common/error_data.hpp"
#include "duckdb/common/exception.hpp"
#include "duckdb/execution/expression_executor_state.hpp"
#include "duckdb/main/client_context.hpp"
#include "duckdb/main/database.hpp"
#include "extensions/murre/probes/probe_args.hpp"
#include "extensions/murre/probes/raft/coalescer_manifests.hpp"
#include "extensions/murre/probes/raft/completion_stop_hold.hpp"
#include "extensions/murre/probes/raft/duckdb_log_probe.hpp"
#include "extensions/murre/probes/raft/durable_log_probe.hpp"
#include "extensions/murre/probes/raft/replay_probe.hpp"
#include "extensions/murre/probes/raft/snapshot_boundary_probe.hpp"
#include "extensions/murre/probes/raft/state_manager_probes.hpp"
#include "extensions/murre/seams/murre_body_registry.hpp"

namespace duckdb::murre {
namespace raft_probe_fronts {

// Reads its arguments by position, so the vector must hold the directory first and the count
// second. The range of the count is checked inside the probe, not here.
std::string DurableLog(ClientContext& context, const std::vector<Value>& in) {
    return ProbeDurableMurreRaftLogStore(FileSystem::GetFileSystem(context), ProbeText(in[0]), ProbeU64(in[1]));
}
std::string DuckDBLog(ClientContext& context, const std::vector<Value>& in) {
    return ProbeDuckDBMurreRaftLogStore(FileSystem::GetFileSystem(context), ProbeText(in[0]), ProbeU64(in[1]));
}
std::string EncryptedDuckDBLog(ClientContext& context, const std::vector<Value>& in) {
    return ProbeEncryptedDuckDBMurreRaftLogStore(FileSystem::GetFileSystem(context), ProbeText(in[0]), ProbeU64(in[1]));
}
std::string DurableStateManager(ClientContext& context, const std::vector<Value>& in) {
    return ProbeDurableMurreRaftStateManager(FileSystem::GetFileSystem(context), ProbeText(in[0]));
}
std::string EncryptedStateManager(ClientContext& context, const std::vector<Value>& in) {
    return ProbeEncryptedDuckDBMurreRaftStateManager(FileSystem::GetFileSystem(context), ProbeText(in[0]));
}
std::string SnapshotBoundary(ClientContext& context, const std::vector<Value>&) {
    return ProbeMurreRaftSnapshotBoundary(DatabaseInstance::GetDatabase(context));
}
// Needs both handles: the logs and applied-index files go through the client's file system, while
// the typed phase changes the caller's own database. Those changes run on a separate connection,
// so rolling back the calling transaction does not undo them.
std::string Replay(ClientContext& context, const std::vector<Value>& in) {
    return ProbeDurableMurreRaftReplay(DatabaseInstance::GetDatabase(context), FileSystem::GetFileSystem(context),
                                       ProbeText(in[0]));
}
// The context is unused; the text and the number are the probe's whole input.
std::string StopHold(ClientContext&, const std::vector<Value>& in) {
    return ProbeMurreRaftCompletionStopHold(ProbeText(in[0]), ProbeU64(in[1]));
}
std::string Profile(ClientContext&, const std::vector<Value>&) {
    return MurreRaftProductionProfileManifest();
}
std::string Plan(ClientContext&, const std::vector<Value>& in) {
    return MurreRaftCoalescerPlanManifest(ProbeText(in[0]));
}

// Named arrays rather than literals in the calls below, because a string literal cannot be a
// template argument while a constexpr array with static storage can.
constexpr char kDurableLog[] = "murre_durable_log_store_probe";
constexpr char kDuckDBLog[] = "murre_duckdb_log_store_probe";
constexpr char kEncryptedDuckDBLog[] = "murre_encrypted_duckdb_log_store_probe";
constexpr char kDurableStateManager[] = "murre_durable_state_manager_probe";
constexpr char kEncryptedStateManager[] = "murre_encrypted_duckdb_state_manager_probe";
constexpr char kSnapshotBoundary[] = "murre_raft_snapshot_boundary_probe";
constexpr char kReplay[] = "murre_durable_replay_probe";
constexpr char kStopHold[] = "murre_raft_completion_stop_hold_probe";
constexpr char kProfile[] = "murre_raft_production_profile_manifest";
constexpr char kPlan[] = "murre_raft_coalescer_plan_manifest";

}  // namespace raft_probe_fronts

void InstallRaftProbeFronts() {
    using namespace raft_probe_fronts;
    // The name appears twice, as the registry key and as ProbeFront's template argument, and the
    // two must stay the same. A new probe needs a wrapper, a name and a line here.
    RegisterScalarBody(kDurableLog, ProbeFront<kDurableLog, DurableLog>);
    RegisterScalarBody(kDuckDBLog, ProbeFront<kDuckDBLog, DuckDBLog>);
    RegisterScalarBody(kEncryptedDuckDBLog, ProbeFront<kEncryptedDuckDBLog, EncryptedDuckDBLog>);
    RegisterScalarBody(kDurableStateManager, ProbeFront<kDurableStateManager, DurableStateManager>);
    RegisterScalarBody(kEncryptedStateManager, ProbeFront<kEncryptedStateManager, EncryptedStateManager>);
    RegisterScalarBody(kSnapshotBoundary, ProbeFront<kSnapshotBoundary, SnapshotBoundary>);
    RegisterScalarBody(kReplay, ProbeFront<kReplay, Replay>);
    RegisterScalarBody(kStopHold, ProbeFront<kStopHold, StopHold>);
    RegisterScalarBody(kProfile, ProbeFront<kProfile, Profile>);
    RegisterScalarBody(kPlan, ProbeFront<kPlan, Plan>);
}

}  // namespace duckdb::murre
