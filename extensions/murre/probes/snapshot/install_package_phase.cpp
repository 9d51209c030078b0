/*
 * Drives one captured snapshot artifact directory first through the metadata seed and the artifact
 * install, then as an encrypted package. The manifest read at the start is the baseline that the
 * source is compared with after an install. Scenarios that need a clean or deliberately dirty
 * target open their own probe database, while packages are built and decoded through the run's
 * database. The artifact directory must already exist under source_raft before the phase starts. A
 * broken expectation leaves the phase as an exception, so later scenarios run only if the earlier
 * ones held.
 */
#include "extensions/murre/probes/snapshot/install_package_phase.hpp"

#include "duckdb.hpp"
#include "extensions/murre/meta/meta_state_machine.hpp"
#include "extensions/murre/meta/meta_verify.hpp"
#include "extensions/murre/probes/snapshot/install_probe_support.hpp"
#include "extensions/murre/probes/snapshot/snapshot_probe_database.hpp"
#include "extensions/murre/probes/snapshot/snapshot_refusal.hpp"
#include "extensions/murre/raft/single/durable_log_record.hpp"
#include "extensions/murre/snapshots/file_swap.hpp"
#include "extensions/murre/snapshots/package_format.hpp"
#include "extensions/murre/snapshots/seeded_record.hpp"
#include "extensions/murre/snapshots/snapshot_install.hpp"
#include "extensions/murre/snapshots/snapshot_manifest.hpp"
#include "extensions/murre/snapshots/snapshot_package.hpp"
#include "extensions/murre/snapshots/snapshot_sql.hpp"

namespace duckdb {
namespace install_package_phase {

[[noreturn]] void Fail(const char* text) {
    throw InternalException(text);
}

// Looks for a row text that the probe seeds and for a manifest marker; either one in clear means
// that artifact content can be read from the package. The search runs over the string's full
// length, so zero bytes in a binary package do not cut it short.
bool ShowsPlaintext(const std::string& bytes) {
    return bytes.find("nuraft_snapshot_0") != std::string::npos ||
           bytes.find("murre-snapshot-manifest") != std::string::npos;
}

// Index 3 is the snapshot index, one for each of the three seed entries. The checksum ties a
// decoded package to the artifacts of the plain package captured by the caller.
bool SameIdentity(const MurreSnapshotPackage& p, const MurreSnapshotProbeIdentity& id, const std::string& checksum) {
    return p.group_id == id.group && p.catalog_id == id.catalog && p.tenant_id == id.tenant &&
           p.last_included_index == 3 && p.artifact_checksum == checksum;
}

// Adds both counters under one lock, so a refused install shows up whichever of the two recorded
// it, and the values belong to the same moment.
std::uint64_t ApplyFailures(MurreMemoryStateMachine& m) {
    std::lock_guard<std::mutex> lock(m.mutex);
    return m.failed_install_count + m.degraded_count;
}

// The package as the only logical object of S1 (announcing the package's own size), then the install.
bool InstallObject(MurreMemoryStateMachine& m, nuraft::snapshot& s1, const std::string& package) {
    // The caller's descriptor announces the size of the plain package, which need not be the size
    // of this one. Index and term are kept and only the size is replaced.
    nuraft::snapshot s(s1.get_last_log_idx(), s1.get_last_log_term(), nuraft::cs_new<nuraft::cluster_config>(),
                       package.size(), nuraft::snapshot::logical_object);
    auto buffer = MurreBufferFromString(package);
    std::uint64_t object_id = 0;
    // First and last object are both true, so this single call delivers the whole package before
    // apply_snapshot is asked to install it. The object id is passed by reference and therefore
    // needs a named variable.
    m.save_logical_snp_obj(s, object_id, *buffer, true, true);
    return m.apply_snapshot(s);
}

}  // namespace install_package_phase

std::string MurreInstallProbeRealArtifactInstall(DatabaseInstance& db, FileSystem& fs, const std::string& artifact_dir,
                                                 const std::string& group, const std::string& catalog,
                                                 const std::string& tenant) {
    return MurreInstallDuckDBSnapshotArtifacts(db, fs, artifact_dir, group, catalog, tenant, "", false);
}

void MurreInstallProbePackagePhase(const MurreInstallProbeContext& run, nuraft::snapshot& s1,
                                   const std::string& p1_checksum, const MurreInstallProbeSeed& seed,
                                   const MurreInstallProbeArtifactInstall& install_artifacts) {
    using namespace install_package_phase;
    auto& fs = run.fs;
    auto& id = run.id;
    auto at = [&](const char* name) { return fs.JoinPath(run.directory, name); };
    // The folder the source machine captured into; the index 3 in the artifact name below ties
    // this phase to a seed of exactly three entries.
    const auto source_raft = at("source_raft");
    const auto s = fs.JoinPath(source_raft, "nuraft-duckdb-snapshot-3");
    // The run's suffix goes into the key, and the negative cases prepend "wrong-" to it, so the
    // two keys always differ.
    const auto key = "nuraft-snapshot-package-key-v1-" + run.suffix;
    const auto staging = std::string("nuraft-duckdb-snapshot-3.installing.");
    auto staging_check = [&] { MurreProbeRequireNoRebasedStagingArtifact(fs, source_raft, staging); };
    const auto m0 = MurreVerifySnapshotArtifactsAgainstManifest(fs, s, id.group, id.catalog, id.tenant);
    {
        MurreSnapshotProbeDatabase sd;
        fs.CreateDirectory(at("seed_then_install_raft"));
        // Fixes every argument but the key, so repeated calls differ in nothing else and their
        // result texts can be compared directly.
        auto call = [&](const std::string& k) {
            return seed(*sd.instance, fs, s, at("seed_then_install_raft"), id.group, id.catalog, id.tenant, k);
        };
        const auto r1 = call(key);
        // Searching backwards from position 0 can match only at the start, which makes this a
        // prefix test.
        if (r1.rfind("seeded,", 0) != 0) {
            throw InternalException("DuckDB-native NuRaft seed-then-install metadata seed failed: %s", r1);
        }
        const auto r2 = call(key);
        if (r2 != r1)
            throw InternalException("DuckDB-native NuRaft same-snapshot seed retry diverged: %s vs %s", r2, r1);
        // The outcome is kept in a flag and reported after the try block, so an exception raised
        // by the report cannot be mistaken for the expected refusal.
        bool refused = false;
        try {
            call("wrong-" + key);
        } catch (const std::exception&) {
            refused = true;
        }
        if (!refused) MurreSnapshotProbeAccepted("same-snapshot seed retry with wrong key");
        // Installs into the database that has just been seeded, so the seed must leave it
        // acceptable as an install target.
        const auto installed = install_artifacts(*sd.instance, fs, s, id.group, id.catalog, id.tenant);
        if (installed.rfind("ok,", 0) != 0) {
            throw InternalException("DuckDB-native NuRaft seed-then-install install failed: %s", installed);
        }
        const auto m1 = MurreVerifySnapshotArtifactsAgainstManifest(fs, s, id.group, id.catalog, id.tenant);
        // Verification alone could pass if files and manifest had changed together; comparing with
        // the checksum taken before the install catches that too.
        if (m1.artifact_checksum != m0.artifact_checksum) {
            Fail("DuckDB-native snapshot install mutated its verified source artifact");
        }
        // The same seed is repeated once more, because an install in between must not change its
        // answer either.
        const auto r3 = call(key);
        if (r3 != r1)
            throw InternalException("DuckDB-native NuRaft post-install seed retry diverged: %s vs %s", r3, r1);
        staging_check();
    }
    {
        // One ordinary user table is enough to make this target non-fresh. The setup connection is
        // closed by its scope before the install is tried.
        MurreSnapshotProbeDatabase nf;
        {
            Connection connection(*nf.instance);
            MurreExecuteOrThrow(connection, "CREATE TABLE preexisting(id INTEGER)",
                                "DuckDB-native NuRaft install failure setup");
        }
        MurreExpectSnapshotRefusal("install into non-fresh target", "target is not fresh",
                                   [&] { install_artifacts(*nf.instance, fs, s, id.group, id.catalog, id.tenant); });
        staging_check();
        // Called for its verification alone: a refused install must leave the source artifacts
        // intact as well.
        MurreVerifySnapshotArtifactsAgainstManifest(fs, s, id.group, id.catalog, id.tenant);
    }

    const auto pe = MurreBuildDuckDBSnapshotPackage(run.db, fs, s, key);
    if (!MurreIsEncryptedSnapshotPackage(pe)) {
        Fail("DuckDB-native NuRaft snapshot probe did not produce encrypted snapshot package");
    }
    // The key id is read without handing over the key, then compared with the label computed from
    // the key itself.
    if (MurreReadSnapshotPackageKeyId(pe) != MurreSnapshotPackageDigestLabel(key)) {
        Fail("DuckDB-native NuRaft encrypted snapshot package did not carry the expected key id");
    }
    if (ShowsPlaintext(pe)) Fail("DuckDB-native NuRaft encrypted snapshot package exposed plaintext artifact bytes");
    if (!SameIdentity(MurreDecodeSnapshotPackageWithKey(run.db, pe, key), id, p1_checksum)) {
        Fail("DuckDB-native NuRaft encrypted snapshot package metadata diverged");
    }
    {
        MurreSnapshotProbeDatabase et;
        fs.CreateDirectory(at("encrypted_target_raft"));
        MurreMemoryStateMachine me(*et.instance, id.group, &fs, at("encrypted_target_raft"), nullptr, key);
        if (!InstallObject(me, s1, pe)) {
            throw InternalException("DuckDB-native NuRaft encrypted snapshot package failed to install: %s",
                                    me.LastApplyError());
        }
        MurreVerifyAppliedIndex(*et.instance, id.group, 3);
        // Expects the two seeded rows, whose ids add up to 900 + 901 = 1801.
        MurreQueryTypedRowStats(*et.instance, id.catalog, id.tenant, id.schema, id.table, 2, 1801);
    }
    {
        MurreSnapshotProbeDatabase ew;
        fs.CreateDirectory(at("encrypted_wrong_key_raft"));
        MurreMemoryStateMachine mw(*ew.instance, id.group, &fs, at("encrypted_wrong_key_raft"), nullptr,
                                   "wrong-" + key);
        // The install runs first, so the counters are read after it. A false return is not enough:
        // the failure must also have been counted.
        if (InstallObject(mw, s1, pe) || ApplyFailures(mw) == 0) {
            Fail("DuckDB-native NuRaft encrypted snapshot package accepted the wrong key");
        }
    }

    fs.CreateDirectory(at("encrypted_seed_raft"));
    const auto rs = seed(run.db, fs, s, at("encrypted_seed_raft"), id.group, id.catalog, id.tenant, key);
    if (rs.rfind("seeded,", 0) != 0) {
        throw InternalException("DuckDB-native NuRaft encrypted snapshot metadata seed failed: %s", rs);
    }
    // Filled by the read below, which must both report success and yield a non-empty payload.
    std::uint64_t index = 0, term = 0;
    std::string ps;
    if (!MurreReadNuRaftSeededSnapshotPayload(run.db, fs, at("encrypted_seed_raft"), id.group, key, false, index, term,
                                              ps) ||
        ps.empty()) {
        Fail("DuckDB-native NuRaft encrypted snapshot metadata seed did not write package");
    }
    if (index != 3 || term != s1.get_last_log_term()) {
        Fail("DuckDB-native NuRaft encrypted snapshot metadata seed wrote wrong index/term");
    }
    if (!MurreIsEncryptedSnapshotPackage(ps))
        Fail("DuckDB-native NuRaft encrypted snapshot metadata seed wrote plaintext package");
    if (MurreReadSnapshotPackageKeyId(ps) != MurreSnapshotPackageDigestLabel(key)) {
        Fail("DuckDB-native NuRaft encrypted snapshot metadata seed wrote wrong key id");
    }
    if (ShowsPlaintext(ps)) Fail("DuckDB-native NuRaft encrypted snapshot metadata seed exposed plaintext bytes");
    if (!SameIdentity(MurreDecodeSnapshotPackageWithKey(run.db, ps, key), id, p1_checksum)) {
        Fail("DuckDB-native NuRaft encrypted snapshot metadata seed metadata diverged");
    }
    // Assumes the keyless decode succeeds until an exception proves otherwise; the package must
    // not decode without a key.
    bool keyless = true;
    try {
        MurreDecodeSnapshotPackage(ps);
    } catch (const std::exception&) {
        keyless = false;
    }
    if (keyless) Fail("DuckDB-native NuRaft encrypted snapshot metadata seed allowed plaintext metadata read");
}

}  // namespace duckdb
