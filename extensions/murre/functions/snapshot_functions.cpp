// Snapshot export, install, file-swap and object-store fronts. Each calls its snapshot operation
// and answers its text unchanged; the managed installs stop the served database first and say
// how, after checking everything they can, so a refused call leaves the server serving.
#include "extensions/murre/functions/snapshot_functions.hpp"

#include "duckdb/common/exception.hpp"
#include "duckdb/main/database_manager.hpp"
#include "duckdb/main/tenant/tenant_hooks.hpp"
#include "duckdb/main/connection.hpp"
#include "duckdb/parser/keyword_helper.hpp"
#include "extensions/murre/storage/physical_catalog_lease.hpp"
#include "extensions/murre/storage/physical_catalog_registry.hpp"
#include "extensions/murre/functions/function_bodies.hpp"
#include "extensions/murre/functions/scalar_front.hpp"
#include "extensions/murre/seams/murre_body_registry.hpp"
#include "extensions/murre/server/murre_server_registry.hpp"
#include "extensions/murre/snapshots/base_control_bootstrap.hpp"
#include "extensions/murre/snapshots/dr_schedules.hpp"
#include "extensions/murre/snapshots/dr_status.hpp"
#include "extensions/murre/snapshots/dr_tasks.hpp"
#include "extensions/murre/snapshots/file_swap.hpp"
#include "extensions/murre/snapshots/object_tier.hpp"
#include "extensions/murre/snapshots/snapshot_export.hpp"
#include "extensions/murre/snapshots/snapshot_install.hpp"
#include "extensions/murre/snapshots/snapshot_sql.hpp"

namespace duckdb {

// RunManaged calls this before it stops the server. The attach below checks again because it can
// also be called on its own.
void MurreRequireSnapshotInstallCatalogName(const std::string& catalog) {
    if (catalog.empty()) {
        throw InvalidInputException("DuckDB snapshot attached install catalog name must not be empty");
    }
}

void MurreAttachSnapshotInstallTarget(ClientContext& context, const std::string& catalog, const std::string& path) {
    MurreRequireSnapshotInstallCatalogName(catalog);
    // On a connection of its own, committed at once: the attach outlives a failing statement of
    // the caller, which attaches the target again after a failed swap.
    Connection connection(*context.db);
    // Both names are quoted because they come from the caller: the path it's.db is written as
    // 'it''s.db'. READ_WRITE lets ATTACH create a missing file, which is why Reattach looks for
    // the file first.
    auto result = connection.Query("ATTACH " + KeywordHelper::WriteQuoted(path, '\'') + " AS " +
                                   MurreQuoteSqlIdentifier(catalog) + " (READ_WRITE)");
    // Query reports a failure in its result instead of throwing. Without this line a failed attach
    // would pass for success, and RunManaged would answer as if the catalog were back.
    if (result->HasError()) result->ThrowError();
}

namespace murre {
namespace {

// The four-argument operations and the like: the arguments in order, the text unchanged.
using Operation = std::string (*)(ClientContext&, const std::vector<Value>&);

// The operation is a template argument, so each one gets a plain function with the signature
// RegisterScalarBody is given. Rows with a NULL argument are answered by MurreRunTextFront, so the
// operations use Text and Number without a null check. They read fixed positions of `in` without
// checking its size, so the SQL function's parameters must agree with them in count, order and
// type.
template <Operation kOperation>
void FrontBody(DataChunk& args, ExpressionState& state, Vector& result) {
    MurreRunTextFront(args, state, result, kOperation);
}

// DuckDB's client-level file system, which resolves settings through the calling connection's
// context.
FileSystem& Fs(ClientContext& context) {
    return FileSystem::GetFileSystem(context);
}

// Adds one thing to the caller's arguments: the alias under which the catalog named by in[1] is
// attached on this node.
std::string Export(ClientContext& context, const std::vector<Value>& in) {
    auto lease = MurreRegistryOf(context).AcquirePhysicalCatalogReadLease(Text(in[1]), true);
    std::string alias;
    // The lease, its physical lease and that lease's state may each be absent. The alias then
    // stays empty and the export still runs, whereas serve activation refuses without a lease.
    if (lease && lease->PhysicalLease() && lease->PhysicalLease()->State()) {
        alias = lease->PhysicalLease()->State()->alias;
    }
    // The lease is held until the export returned.
    return MurreExportDuckDBSnapshot(*context.db, Fs(context), Text(in[0]), Text(in[1]), Text(in[2]), Text(in[3]),
                                     alias);
}

std::string Install(ClientContext& context, const std::vector<Value>& in) {
    return MurreInstallDuckDBSnapshot(*context.db, Fs(context), Text(in[0]), Text(in[1]), Text(in[2]), Text(in[3]));
}

// Passes no database instance, and nothing here drains a server or detaches a catalog around the
// swap. Those steps belong to RunManaged.
std::string FileSwap(ClientContext& context, const std::vector<Value>& in) {
    return MurreInstallDuckDBSnapshotFileSwap(Fs(context), Text(in[0]), Text(in[1]), Text(in[2]), Text(in[3]),
                                              Text(in[4]));
}

// Takes one text more than FileSwap. This front stops nothing itself either, despite the name.
std::string QuiescedFileSwap(ClientContext& context, const std::vector<Value>& in) {
    return MurreInstallDuckDBSnapshotQuiescedFileSwap(Fs(context), Text(in[0]), Text(in[1]), Text(in[2]), Text(in[3]),
                                                      Text(in[4]), Text(in[5]));
}

// in[4] is the one number among the nine arguments. Number throws when the value does not fit an
// unsigned 64-bit integer, so -1 fails before the bootstrap is called.
std::string Bootstrap(ClientContext& context, const std::vector<Value>& in) {
    return MurreBaseControlSnapshotBootstrap(*context.db, Fs(context), Text(in[0]), Text(in[1]), Text(in[2]),
                                             Text(in[3]), Number(in[4]), Text(in[5]), Text(in[6]), Text(in[7]),
                                             Text(in[8]));
}

// Reads seven texts, where the best-effort and async forms read six, so the three cannot share one
// parameter list.
std::string ObjectUpload(ClientContext& context, const std::vector<Value>& in) {
    return MurreUploadDuckDBSnapshotObjects(*context.db, Fs(context), Text(in[0]), Text(in[1]), Text(in[2]),
                                            Text(in[3]), Text(in[4]), Text(in[5]), Text(in[6]));
}

std::string ObjectUploadBestEffort(ClientContext& context, const std::vector<Value>& in) {
    return MurreUploadDuckDBSnapshotObjectsBestEffort(*context.db, Fs(context), Text(in[0]), Text(in[1]),
                                                      Text(in[2]), Text(in[3]), Text(in[4]), Text(in[5]));
}

// Passes the instance but not Fs(context), unlike the two direct uploads. That file system depends
// on the calling connection, which work outlasting this call could not count on.
std::string ObjectUploadAsync(ClientContext& context, const std::vector<Value>& in) {
    return MurreEnqueueDuckDBSnapshotObjectUpload(*context.db, Text(in[0]), Text(in[1]), Text(in[2]), Text(in[3]),
                                                  Text(in[4]), Text(in[5]));
}

// Only the text and the number are passed on, so the caller's database plays no part in finding
// the upload. The reap-all form below works the other way round: it gets the instance and no text.
std::string ObjectUploadAsyncWait(ClientContext&, const std::vector<Value>& in) {
    return MurreWaitDuckDBSnapshotObjectUpload(Text(in[0]), Number(in[1]));
}

std::string ObjectUploadAsyncReapAll(ClientContext& context, const std::vector<Value>& in) {
    return MurreReapDuckDBSnapshotObjectUploadsForDatabase(*context.db, Number(in[0]));
}

std::string ObjectUploadSchedule(ClientContext& context, const std::vector<Value>& in) {
    return MurreScheduleDuckDBSnapshotObjectUpload(*context.db, Text(in[0]), Text(in[1]), Text(in[2]), Text(in[3]),
                                                   Text(in[4]), Text(in[5]), Number(in[6]));
}

std::string ObjectExportUploadSchedule(ClientContext& context, const std::vector<Value>& in) {
    // A node whose cluster server does not hold the group refuses here and registers nothing.
    auto lease = MurreRegistryOf(context).AcquirePhysicalCatalogReadLease(Text(in[2]), true);
    // Null both without a lease and for a lease that has no physical one. Either case takes the
    // shorter call at the end.
    auto physical = lease ? lease->PhysicalLease() : nullptr;
    if (physical) {
        // The 0 is written out because the lease comes after it in the parameter list. The
        // physical lease is moved into the call, so it does not hang on the local read lease,
        // which ends when this function returns.
        return MurreScheduleDuckDBSnapshotObjectExportUpload(*context.db, Text(in[0]), Text(in[1]), Text(in[2]),
                                                             Text(in[3]), Text(in[4]), Text(in[5]), Number(in[6]), 0,
                                                             std::move(physical));
    }
    return MurreScheduleDuckDBSnapshotObjectExportUpload(*context.db, Text(in[0]), Text(in[1]), Text(in[2]),
                                                         Text(in[3]), Text(in[4]), Text(in[5]), Number(in[6]));
}

std::string ObjectUploadScheduleWait(ClientContext&, const std::vector<Value>& in) {
    return MurreWaitDuckDBSnapshotObjectUploadSchedule(Text(in[0]), Number(in[1]), Number(in[2]));
}

std::string ObjectUploadScheduleStop(ClientContext&, const std::vector<Value>& in) {
    return MurreStopDuckDBSnapshotObjectUploadSchedule(Text(in[0]), Number(in[1]));
}

// Like the reap-all form, this is given the instance and one number, while the single stop above
// is given a text and no instance.
std::string ObjectUploadScheduleStopAll(ClientContext& context, const std::vector<Value>& in) {
    return MurreStopDuckDBSnapshotObjectUploadSchedulesForDatabase(*context.db, Number(in[0]));
}

std::string ObjectDownload(ClientContext& context, const std::vector<Value>& in) {
    return MurreDownloadDuckDBSnapshotObjects(*context.db, Fs(context), Text(in[0]), Text(in[1]), Text(in[2]),
                                              Text(in[3]), Text(in[4]), Text(in[5]));
}

std::string ObjectFileSwap(ClientContext& context, const std::vector<Value>& in) {
    return MurreInstallDuckDBSnapshotObjectsFileSwap(*context.db, Fs(context), Text(in[0]), Text(in[1]), Text(in[2]),
                                                     Text(in[3]), Text(in[4]), Text(in[5]), Text(in[6]));
}

std::string ObjectQuiescedFileSwap(ClientContext& context, const std::vector<Value>& in) {
    return MurreInstallDuckDBSnapshotObjectsQuiescedFileSwap(*context.db, Fs(context), Text(in[0]), Text(in[1]),
                                                             Text(in[2]), Text(in[3]), Text(in[4]), Text(in[5]),
                                                             Text(in[6]), Text(in[7]));
}

// The managed installs. `in` starts with the listen URI and, for the attached forms, the catalog
// name; `rest` is where the install's own arguments begin.
enum class Managed { kPlain, kAttached, kResume };

// What differs between the managed functions, so that RunManaged can serve them all. `target` is
// an index into the whole of `in`, not counted from `first`, and must point at the path the
// install replaces. ArtifactInstall has it second and ObjectInstall third, so with first = 2 the
// attached forms use 3 and 4. Changing an install's argument order means changing these indexes
// too.
struct ManagedInstall {
    Managed form;
    // Opens the error raised when the server cannot be drained, so the caller sees which install
    // was refused.
    const char* refusal;
    // The install itself over the arguments after the URI (and the catalog name).
    std::string (*install)(ClientContext&, const std::vector<Value>&, size_t first);
    // Its target database path among the arguments.
    size_t target;
};

// Reads five arguments from `first` on: in[1] to in[5] for the plain form, in[2] to in[6] for the
// attached ones.
std::string ArtifactInstall(ClientContext& context, const std::vector<Value>& in, size_t first) {
    return MurreInstallDuckDBSnapshotManagedFileSwap(Fs(context), Text(in[first]), Text(in[first + 1]),
                                                     Text(in[first + 2]), Text(in[first + 3]), Text(in[first + 4]));
}

// Reads seven arguments from `first` on: in[1] to in[7] for the plain form, in[2] to in[8] for the
// attached ones.
std::string ObjectInstall(ClientContext& context, const std::vector<Value>& in, size_t first) {
    return MurreInstallDuckDBSnapshotObjectsManagedFileSwap(*context.db, Fs(context), Text(in[first]),
                                                            Text(in[first + 1]), Text(in[first + 2]),
                                                            Text(in[first + 3]), Text(in[first + 4]),
                                                            Text(in[first + 5]), Text(in[first + 6]));
}

// Runs inside RunManaged's catch block. An exception escaping from here would take the place of
// the one about to be rethrown.
void Reattach(ClientContext& context, const std::string& catalog, const std::string& target) {
    try {
        // Without the existence check, a swap that failed with no file at the target would have
        // ATTACH create a new, empty database there under the catalog's name.
        if (Fs(context).FileExists(target)) MurreAttachSnapshotInstallTarget(context, catalog, target);
    } catch (...) {
        // The install's own error is the one reported.
    }
}

// The order matters: parse and check, drain the server, detach the catalog, install, attach the
// new file, and for the resume form restart the server. The file must be detached before it is
// replaced and attached again before the server is restarted over it.
std::string RunManaged(ClientContext& context, const std::vector<Value>& in, const ManagedInstall& how) {
    // A malformed URI throws here, while the server is still running.
    MurreUri uri(Text(in[0]), true);
    const bool attached = how.form != Managed::kPlain;
    std::string catalog;
    if (attached) {
        // Checked before the server is stopped, so a refusal stops nothing.
        catalog = Text(in[1]);
        MurreRequireSnapshotInstallCatalogName(catalog);
        // Looked up without the transaction, which would keep the file open past the detach.
        if (!DatabaseManager::Get(context).GetDatabase(TenantRefusals::DetachName(context, catalog))) {
            throw InvalidInputException("Attached database \"%s\" was not found", catalog);
        }
    }
    auto& registry = MurreRegistryOf(context);
    // A server that was found is stopped from here on. `drained` supplies the status text for the
    // answer and is what the restart needs later, so it must be kept to the end.
    auto drained = registry.DrainServerForSnapshotInstall(context, uri);
    // Thrown before the detach, so a URI that matches no server leaves the catalog attached and
    // the file untouched.
    if (!drained.found) throw InvalidInputException("%s could not quiesce server: %s", how.refusal, drained.status);
    const size_t first = attached ? 2 : 1;
    // The plain form has no catalog to detach or attach. With status S and install text I, it
    // answers "managed,S,I".
    if (!attached) return "managed," + drained.status + "," + how.install(context, in, first);

    // Read before the detach because both the attach after the install and the recovery in the
    // catch block need it.
    const auto target = Text(in[how.target]);
    // Uses the same DetachName mapping as the look-up above, so the database that was checked is
    // the one detached. If it has gone in the meantime, this throws before the install starts, and
    // being outside the try block it triggers no reattach.
    DatabaseManager::Get(context).DetachDatabase(context, TenantRefusals::DetachName(context, catalog),
                                                 OnEntryNotFound::THROW_EXCEPTION);
    std::string installed;
    // Covers the attach as well as the install: if the files were swapped but the attach failed,
    // the catch block tries the attach once more.
    try {
        installed = how.install(context, in, first);
        MurreAttachSnapshotInstallTarget(context, catalog, target);
    } catch (...) {
        Reattach(context, catalog, target);
        // Rethrows the error of the install or of the first attach. Reattach has already swallowed
        // its own, so the call fails even when the catalog is back.
        throw;
    }
    auto answer = "attached,managed," + drained.status + "," + installed;
    if (how.form == Managed::kResume) answer += "," + registry.RestartServerAfterSnapshotInstall(context, drained);
    return answer;
}

// kHow is a reference template argument, so it must name an object with static storage, as the
// constants below do. The lambda can then use it without capturing anything.
template <const ManagedInstall& kHow>
void ManagedBody(DataChunk& args, ExpressionState& state, Vector& result) {
    MurreRunTextFront(args, state, result,
                      [](ClientContext& context, const std::vector<Value>& in) { return RunManaged(context, in, kHow); });
}

// RunManaged returns for plain forms before it reads `target`, so the 2 here is not used. It still
// follows the rule: first = 1 and the path comes second.
constexpr ManagedInstall kManaged{Managed::kPlain, "DuckDB snapshot managed file-swap install", ArtifactInstall, 2};
constexpr ManagedInstall kAttached{Managed::kAttached, "DuckDB snapshot attached managed file-swap install",
                                   ArtifactInstall, 3};
// Differs from kAttached only in the form, which adds the restart, and in the refusal text.
constexpr ManagedInstall kResume{Managed::kResume, "DuckDB snapshot attached managed file-swap resume install",
                                 ArtifactInstall, 3};
// The object installs take the path one place later than the artifact ones, hence 3 here and 4 in
// the attached forms, where the catalog name shifts it once more.
constexpr ManagedInstall kObjectManaged{Managed::kPlain, "DuckDB snapshot object managed file-swap install",
                                        ObjectInstall, 3};
constexpr ManagedInstall kObjectAttached{Managed::kAttached,
                                         "DuckDB snapshot object attached managed file-swap install", ObjectInstall, 4};
constexpr ManagedInstall kObjectResume{Managed::kResume,
                                       "DuckDB snapshot object attached managed file-swap resume install",
                                       ObjectInstall, 4};

}  // namespace

// Ties each SQL function name to its body. All bodies have the same signature, so a name paired
// with the wrong operation or constant still compiles and shows only when it is called.
void InstallSnapshotBodies() {
    RegisterScalarBody("murre_duckdb_snapshot_export", FrontBody<Export>);
    RegisterScalarBody("murre_duckdb_snapshot_install", FrontBody<Install>);
    RegisterScalarBody("murre_duckdb_snapshot_file_swap_install", FrontBody<FileSwap>);
    RegisterScalarBody("murre_duckdb_snapshot_quiesced_file_swap_install", FrontBody<QuiescedFileSwap>);
    RegisterScalarBody("murre_base_control_snapshot_bootstrap", FrontBody<Bootstrap>);
    RegisterScalarBody("murre_duckdb_snapshot_managed_file_swap_install", ManagedBody<kManaged>);
    RegisterScalarBody("murre_duckdb_snapshot_attached_managed_file_swap_install", ManagedBody<kAttached>);
    RegisterScalarBody("murre_duckdb_snapshot_attached_managed_file_swap_install_resume", ManagedBody<kResume>);

    RegisterScalarBody("murre_duckdb_snapshot_object_upload", FrontBody<ObjectUpload>);
    RegisterScalarBody("murre_duckdb_snapshot_object_upload_best_effort", FrontBody<ObjectUploadBestEffort>);
    RegisterScalarBody("murre_duckdb_snapshot_object_upload_async", FrontBody<ObjectUploadAsync>);
    RegisterScalarBody("murre_duckdb_snapshot_object_upload_async_wait", FrontBody<ObjectUploadAsyncWait>);
    RegisterScalarBody("murre_duckdb_snapshot_object_upload_async_reap_all", FrontBody<ObjectUploadAsyncReapAll>);
    RegisterScalarBody("murre_duckdb_snapshot_object_upload_schedule", FrontBody<ObjectUploadSchedule>);
    RegisterScalarBody("murre_duckdb_snapshot_object_export_upload_schedule", FrontBody<ObjectExportUploadSchedule>);
    RegisterScalarBody("murre_duckdb_snapshot_object_upload_schedule_wait", FrontBody<ObjectUploadScheduleWait>);
    RegisterScalarBody("murre_duckdb_snapshot_object_upload_schedule_stop", FrontBody<ObjectUploadScheduleStop>);
    RegisterScalarBody("murre_duckdb_snapshot_object_upload_schedule_stop_all",
                       FrontBody<ObjectUploadScheduleStopAll>);
    RegisterScalarBody("murre_duckdb_snapshot_object_download", FrontBody<ObjectDownload>);
    RegisterScalarBody("murre_duckdb_snapshot_object_file_swap_install", FrontBody<ObjectFileSwap>);
    RegisterScalarBody("murre_duckdb_snapshot_object_quiesced_file_swap_install", FrontBody<ObjectQuiescedFileSwap>);
    // The object forms run through the same RunManaged as the artifact ones above; only the
    // constant differs.
    RegisterScalarBody("murre_duckdb_snapshot_object_managed_file_swap_install", ManagedBody<kObjectManaged>);
    RegisterScalarBody("murre_duckdb_snapshot_object_attached_managed_file_swap_install",
                       ManagedBody<kObjectAttached>);
    RegisterScalarBody("murre_duckdb_snapshot_object_attached_managed_file_swap_install_resume",
                       ManagedBody<kObjectResume>);
}

}  // namespace murre
}  // namespace duckdb
