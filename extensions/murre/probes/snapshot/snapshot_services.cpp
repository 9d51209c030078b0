/*
 * Builds the table of real snapshot operations on first use and hands the same const instance to
 * every caller.
 */
#include "extensions/murre/probes/snapshot/snapshot_services.hpp"

#include "extensions/murre/snapshots/dr_status.hpp"
#include "extensions/murre/snapshots/file_swap.hpp"
#include "extensions/murre/snapshots/object_tier.hpp"
#include "extensions/murre/snapshots/snapshot_export.hpp"
#include "extensions/murre/snapshots/snapshot_install.hpp"
#include "extensions/murre/snapshots/snapshot_sql.hpp"

namespace duckdb {

const MurreSnapshotProbeServices& MurreDefaultSnapshotProbeServices() {
    // A function-local static is initialised once even when threads race to it, and the reference
    // stays valid until program exit. A test that wants a double copies the struct and changes its
    // copy.
    static const MurreSnapshotProbeServices services = [] {
        // A slot left unassigned here would stay an empty std::function, which compiles and throws
        // std::bad_function_call only when a probe calls it.
        MurreSnapshotProbeServices s;
        s.export_artifacts = MurreExportDuckDBSnapshotArtifacts;
        s.install_artifacts = MurreInstallDuckDBSnapshotArtifacts;
        s.verify_manifest = MurreVerifySnapshotManifest;
        s.require_fresh_target = MurreRequireFreshInstallTarget;
        s.file_swap_install = MurreFileSwapInstall;
        s.quiesced_file_swap_install = MurreQuiescedFileSwapInstall;
        s.upload_objects = MurreUploadDuckDBSnapshotObjects;
        s.download_objects = MurreDownloadDuckDBSnapshotObjects;
        s.quiesced_objects_install = MurreInstallDuckDBSnapshotObjectsQuiescedFileSwap;
        s.upload_and_record_dr_status = MurreUploadSnapshotObjectsAndRecordDRStatus;
        s.dr_status = MurreSnapshotDRStatus;
        s.clear_dr_status_cache = MurreClearSnapshotDRStatusCache;
        return s;
    }();
    return services;
}

}  // namespace duckdb
