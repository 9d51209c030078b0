/*
 * Seeds a state machine over the caller's database, captures a snapshot and carries its package
 * into other state machines. The capture comes first because its artifact directory, package bytes
 * and descriptor feed the phases and installs after it. A good package must install, survive a
 * reload and accept the next log entry; a damaged copy must be refused and leave its database
 * fresh. State machines come from the factory in the seams, so one run can be repeated with a
 * broken part. Failures surface as exceptions, and "ok" is returned only after the scratch folder
 * is removed.
 */
#include "extensions/murre/probes/snapshot/install_probe.hpp"

#include "duckdb.hpp"
#include "extensions/murre/apply/replicated/catalog_scope.hpp"
#include "extensions/murre/apply/request_ledger_sql.hpp"
#include "extensions/murre/meta/meta_state_machine.hpp"
#include "extensions/murre/probes/raft/scratch_dir.hpp"
#include "extensions/murre/probes/snapshot/install_apply_target_phase.hpp"
#include "extensions/murre/probes/snapshot/install_multi_identity_phase.hpp"
#include "extensions/murre/probes/snapshot/install_probe_support.hpp"
#include "extensions/murre/probes/snapshot/snapshot_fixture.hpp"
#include "extensions/murre/probes/snapshot/snapshot_probe_database.hpp"
#include "extensions/murre/probes/snapshot/snapshot_refusal.hpp"
#include "extensions/murre/raft/single/durable_log_record.hpp"
#include "extensions/murre/raft/single/segmented_log_store.hpp"
#include "extensions/murre/snapshots/package_format.hpp"
#include "extensions/murre/snapshots/seeded_record.hpp"
#include "extensions/murre/snapshots/snapshot_sql.hpp"

namespace duckdb {
namespace install_probe {

constexpr const char* kLabel = "DuckDB-native NuRaft snapshot install probe";

[[noreturn]] void Fail(const char* text) {
    throw InternalException(text);
}

std::uint64_t AppliedIndex(MurreMemoryStateMachine& m) {
    std::lock_guard<std::mutex> lock(m.mutex);
    return m.applied_index;
}

std::uint64_t ApplyFailures(MurreMemoryStateMachine& m) {
    std::lock_guard<std::mutex> lock(m.mutex);
    return m.failed_install_count + m.degraded_count;
}

// Size 0 is provisional: the package length is unknown until the snapshot has been copied out, and
// set_size fills it in then. The term is fixed at 1.
nuraft::snapshot Descriptor(std::uint64_t index) {
    return nuraft::snapshot(index, 1, nuraft::cs_new<nuraft::cluster_config>(), 0, nuraft::snapshot::logical_object);
}

// The handler writes into the local completion object and the result is read right after
// create_snapshot, so the callback has to run before that call returns.
void Capture(MurreMemoryStateMachine& m, nuraft::snapshot& s1) {
    MurreProbeSnapshotCompletion done;
    auto handler = done.Handler();
    m.create_snapshot(s1, handler);
    // Requires a callback, a true result, no exception and a snapshot the machine itself reports;
    // any one missing fails the capture.
    if (!done.called || !done.result || done.error || !m.last_snapshot()) {
        throw InternalException("DuckDB-native NuRaft snapshot probe failed to create snapshot: %s", done.ErrorText());
    }
}

// Creates the table by direct SQL in the physical schema of the scope, so the seed entries must
// have been applied first. The insert names only id because a generated column takes no input; ids
// 3 and 5 give doubled values 6 and 10.
void GeneratedColumnTable(DatabaseInstance& db, const MurreSnapshotProbeIdentity& id, const std::string& table) {
    Connection connection(db);
    const auto name =
        MurreSqlQuoteIdentifier(MurreReplicatedPhysicalSchemaNameForScope(id.catalog, id.tenant, id.schema)) + "." +
        MurreSqlQuoteIdentifier(table);
    MurreExecuteOrThrow(connection,
                        "CREATE TABLE " + name + "(id INTEGER, doubled INTEGER GENERATED ALWAYS AS (id * 2))",
                        "DuckDB-native group snapshot generated-column setup");
    MurreExecuteOrThrow(connection, "INSERT INTO " + name + "(id) VALUES (3), (5)",
                        "DuckDB-native group snapshot generated-column insert");
}

}  // namespace install_probe

std::unique_ptr<MurreMemoryStateMachine> MurreInstallProbeRealMachine(DatabaseInstance& db, const std::string& group,
                                                                      FileSystem& fs, const std::string& directory,
                                                                      std::shared_ptr<nuraft::log_store> log) {
    return std::make_unique<MurreMemoryStateMachine>(db, group, &fs, directory, std::move(log), "");
}

std::string MurreInstallProbeRealSeed(DatabaseInstance& db, FileSystem& fs, const std::string& artifact_dir,
                                      const std::string& seed_dir, const std::string& group, const std::string& catalog,
                                      const std::string& tenant, const std::string& key) {
    return MurreSeedNuRaftSnapshotMetadata(db, fs, artifact_dir, seed_dir, group, catalog, tenant, key);
}

std::string ProbeDuckDBNativeNuRaftSnapshotInstall(DatabaseInstance& db, FileSystem& fs, const std::string& d,
                                                   const MurreInstallProbeSeams& seams) {
    using namespace install_probe;
    auto& make = seams.make_machine;
    // Rejected before the scratch helper is given the path.
    if (d.empty())
        throw InvalidInputException("DuckDB-native NuRaft snapshot install probe directory must not be empty");
    MurreFreshProbeScratch(fs, kLabel, d);
    const auto n = MurreProbeIdentitySuffix(d);
    const auto id = MurreSnapshotProbeIdentityOf("mnuraft_snap_", d);
    auto at = [&](const char* name) { return fs.JoinPath(d, name); };
    fs.CreateDirectory(at("source_raft"));
    fs.CreateDirectory(at("target_raft"));
    // Closed in reverse at the end: Mc and C, Mr, Mt and T, then M.
    auto m = make(db, id.group, fs, at("source_raft"), nullptr);
    // Each database is declared before the machines that run over it. If an exception unwinds the
    // function, reverse destruction closes the machines first, the same order as the explicit
    // resets at the end.
    std::unique_ptr<DuckDB> t;
    std::unique_ptr<MurreMemoryStateMachine> mt, mr;
    std::unique_ptr<DuckDB> c;
    std::unique_ptr<MurreMemoryStateMachine> mc;

    const auto e = MurreSnapshotProbeSeedEntries(id, {{900, "nuraft_snapshot_0"}, {901, "nuraft_snapshot_1"}});
    // Log indexes start at 1, so entry i is committed at i + 1 and the last index equals the
    // number of entries.
    for (std::uint64_t i = 0; i < e.size(); i++) MurreSnapshotProbeCommit(*m, i + 1, e[i]);
    // Applied index 3, two rows, and row ids adding up to 900 + 901 = 1801.
    MurreSnapshotProbeRequireState(db, id, 3, 2, 1801);
    const auto generated = "generated_snapshot_table_" + n;
    // Created before the capture, so that the snapshot has to carry a table with a generated
    // column.
    GeneratedColumnTable(db, id, generated);

    auto s1 = Descriptor(e.size());
    Capture(*m, s1);
    std::string p1;
    std::uint64_t objects = 0;
    // With no receiving machine, the copy only gathers the package bytes in p1, which is decoded
    // here and damaged further down.
    MurreCopyLogicalSnapshot(*m, nullptr, s1, p1, objects);
    // Receivers hold no byte past the size the descriptor announces.
    s1.set_size(p1.size());
    const auto package = MurreDecodeSnapshotPackage(p1);
    if (package.group_id != id.group || package.catalog_id != id.catalog || package.tenant_id != id.tenant ||
        package.last_included_index != e.size()) {
        Fail("DuckDB-native NuRaft snapshot probe package metadata diverged");
    }
    const MurreInstallProbeContext context{db, fs, d, n, id, e, generated};
    // The phases follow the capture because the package phase reads the artifact directory it left
    // under source_raft.
    MurreInstallProbeApplyTargetPhase(context);
    MurreInstallProbeMultiIdentityPhase(context);
    MurreInstallProbePackagePhase(context, s1, package.artifact_checksum, seams.seed, seams.install_artifacts);

    // Install into a fresh target, reload it and go on with the next entry.
    t = std::make_unique<MurreSnapshotProbeDatabase>();
    mt = make(*t->instance, id.group, fs, at("target_raft"), nullptr);
    std::string copied;
    // This time the objects go to the target machine as well, which must hold the package before
    // apply_snapshot is called.
    MurreCopyLogicalSnapshot(*m, mt.get(), s1, copied, objects);
    if (!mt->apply_snapshot(s1)) Fail("DuckDB-native NuRaft snapshot probe failed to install snapshot package");
    if (mt->install_latch.load()) {
        Fail("DuckDB-native NuRaft snapshot probe left install latch set after successful install");
    }
    // Three entries make this nuraft-duckdb-install-3; the same name is looked for again after the
    // refused install.
    const auto install_dir = "nuraft-duckdb-install-" + std::to_string(e.size());
    if (fs.DirectoryExists(fs.JoinPath(at("target_raft"), install_dir))) {
        Fail("DuckDB-native NuRaft snapshot probe leaked successful install temp directory");
    }
    MurreSnapshotProbeRequireState(*t->instance, id, 3, 2, 1801);
    // An empty log: a segmented store over a new folder (the in-memory store is not part of this library).
    mr = make(*t->instance, id.group, fs, at("target_raft"), MurreMakeDurableSegmentedLogStore(fs, at("reload_log")));
    // The reloaded machine shares database and folder with the one that installed. Its own log is
    // empty, so index 3 and the snapshot can only come from what the install left behind.
    if (AppliedIndex(*mr) != 3 || !mr->last_snapshot()) {
        Fail("DuckDB-native NuRaft snapshot probe failed to reload installed snapshot metadata");
    }
    // The tail entry goes in at index 4. Afterwards there are three rows, and the sum is 1801 +
    // 902 = 2703.
    MurreSnapshotProbeCommit(*mr, e.size() + 1,
                             MurreSnapshotProbeAppendEntry(id, {{902, "nuraft_tail_0"}}, ":tail_append"));
    MurreSnapshotProbeRequireState(*t->instance, id, 4, 3, 2703);

    // A package with one flipped bit.
    auto corrupt = MurreBufferFromString(p1);
    // Flips the lowest bit of the last byte, so the length still matches the size announced in s1.
    // The guard keeps size() - 1 from wrapping around on an empty buffer.
    if (corrupt->size() > 0) corrupt->data_begin()[corrupt->size() - 1] ^= 1;
    c = std::make_unique<MurreSnapshotProbeDatabase>();
    fs.CreateDirectory(at("corrupt_raft"));
    mc = make(*c->instance, id.group, fs, at("corrupt_raft"), nullptr);
    std::uint64_t object_id = 0;
    mc->save_logical_snp_obj(s1, object_id, *corrupt, true, true);
    const bool installed = mc->apply_snapshot(s1);
    // Three signs are needed: a false return, a counted failure and an error that names the
    // checksum. A refusal for some other reason does not pass.
    if (installed || ApplyFailures(*mc) == 0 || mc->LastApplyError().find("checksum") == std::string::npos) {
        MurreSnapshotProbeAccepted("corrupt NuRaft package");
    }
    if (mc->install_latch.load())
        Fail("DuckDB-native NuRaft snapshot probe left install latch set after failed install");
    if (fs.DirectoryExists(fs.JoinPath(at("corrupt_raft"), install_dir))) {
        Fail("DuckDB-native NuRaft snapshot probe leaked failed install temp directory");
    }
    {
        // The database must still pass the freshness check for install targets, so the refused
        // package may not leave tables behind that would block a later install.
        Connection connection(*c->instance);
        MurreRequireFreshInstallTarget(connection);
    }

    MurreInstallProbeLegacyLedgerPhase(context, seams.install_package);

    // Reached only when the checks above have passed; an exception leaves the scratch folder in
    // place.
    MurreRemoveProbeScratch(fs, kLabel, d);
    // Each machine is released before the database it refers to. The source machine goes last, and
    // its database stays open because it belongs to the caller.
    mc.reset();
    c.reset();
    mr.reset();
    mt.reset();
    t.reset();
    m.reset();
    return "ok";
}

}  // namespace duckdb
