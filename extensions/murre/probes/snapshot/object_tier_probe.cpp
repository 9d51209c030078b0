/*
 * Takes one tenant's snapshot through export, upload, download and install, then alters the stored
 * objects and checks what is still accepted and what is refused. A single Run carries the
 * services, identity, key and paths; the entry point fills it and the three phases only read it.
 * FrontierPhase works on the shared root and the second snapshot, ScopePhase on prefixes and
 * identities, EncryptionPhase on the first snapshot. They share the same files on disk, so a case
 * that plants or damages an object has to undo that before the next one starts.
 */
#include "extensions/murre/probes/snapshot/object_tier_probe.hpp"

#include "duckdb.hpp"
#include "extensions/murre/probes/raft/scratch_dir.hpp"
#include "extensions/murre/probes/snapshot/snapshot_fixture.hpp"
#include "extensions/murre/probes/snapshot/snapshot_paths.hpp"
#include "extensions/murre/probes/snapshot/snapshot_probe_database.hpp"
#include "extensions/murre/probes/snapshot/snapshot_refusal.hpp"
#include "extensions/murre/raft/single/log_key.hpp"
#include "extensions/murre/meta/meta_state_machine.hpp"
#include "extensions/murre/snapshots/artifact_files.hpp"
#include "extensions/murre/snapshots/object_layout.hpp"
#include "extensions/murre/snapshots/snapshot_package.hpp"

namespace duckdb {
namespace object_tier_probe {

[[noreturn]] void Fail(const char* text) {
    throw InternalException(text);
}

// The references and the db1 pointer own nothing, so what they point to must outlive the run. Set
// db1 before calling Download or Upload, because both dereference it.
struct Run {
    FileSystem& fs;
    const MurreSnapshotProbeServices& ops;
    const std::string& d;
    MurreSnapshotProbeIdentity id;
    std::string key;
    DatabaseInstance* db1 = nullptr;
    std::string root, snap1, snap2;

    std::string At(const char* name) const { return fs.JoinPath(d, name); }
    // An empty k selects the run's own key, so a case that wants another key must pass a non-empty
    // one.
    std::string Download(const std::string& prefix, const std::string& target, const std::string& k = "") const {
        return ops.download_objects(*db1, fs, prefix, target, id.group, id.catalog, id.tenant, k.empty() ? key : k);
    }
    // Sends the local_snapshot export, which ends at log index 3, whatever the prefix.
    std::string Upload(const std::string& prefix, const std::string& durability_root) const {
        return ops.upload_objects(*db1, fs, At("local_snapshot"), prefix, durability_root, id.group, id.catalog,
                                  id.tenant, key);
    }
    void RemoveTree(const std::string& path) const {
        if (fs.DirectoryExists(path)) fs.RemoveDirectory(path);
    }
};

struct SavedObject {
    std::string path, bytes;
};

void Put(FileSystem& fs, const std::string& path, const std::string& bytes) {
    fs.TryRemoveFile(path);
    MurreWriteSnapshotObject(fs, path, bytes);
}

// Changes the lowest bit of the last byte and keeps the length: a final 0x41 becomes 0x40. It
// edits a copy, so the saved bytes stay good for the restore. The bytes must not be empty, because
// back() needs a last character.
void Flip(FileSystem& fs, const SavedObject& object) {
    auto bytes = object.bytes;
    bytes.back() = static_cast<char>(bytes.back() ^ 1);
    Put(fs, object.path, bytes);
}

// The first object with content under a prefix's manifest.
bool FirstObjectWithContent(FileSystem& fs, const std::string& prefix, const MurreSnapshotObjectManifest& manifest,
                            SavedObject& out) {
    // Goes in manifest order and skips empty objects, since Flip needs at least one byte. If
    // nothing has content, out is left as it was.
    for (auto& name : manifest.objects) {
        auto path = MurreSnapshotPackageObjectKey(prefix, manifest.artifact_checksum, name);
        auto bytes = MurreReadSnapshotObject(fs, path);
        if (!bytes.empty()) {
            out = {path, bytes};
            return true;
        }
    }
    return false;
}

// Takes the index from the body but the name from the caller, so a case can make key and body
// disagree. The key comes back in path for the later removal.
void WriteRecord(const Run& run, const MurreSnapshotObjectManifest& body, const std::string& name,
                 std::string& path) {
    path = MurreSnapshotDurabilityRecordKey(run.fs, run.root, body.last_included_index, name);
    MurreWriteSnapshotObject(run.fs, path, MurreEncodeSnapshotObjectManifest(body));
}

// Needs the second snapshot already uploaded with this root. Cases that must tolerate a planted
// object compare the download's answer with f, the identity text built from m2.
void FrontierPhase(const Run& run, const MurreSnapshotObjectManifest& m2) {
    auto& fs = run.fs;
    const auto f = MurreFormatSnapshotObjectIdentity("ok", m2);
    const auto rm = MurreSnapshotObjectManifestKey(run.root);

    // Puts the first snapshot's manifest at the root itself, which then describes index 3 while
    // the child snapshot at index 4 is newer.
    MurreWriteSnapshotObject(fs, rm, MurreReadSnapshotObject(fs, MurreSnapshotObjectManifestKey(run.snap1)));
    if (run.Download(run.root, run.At("downloaded_snapshot_mixed_layout")) != f) {
        Fail("DuckDB snapshot mixed root/child layout did not select the durability frontier");
    }
    run.RemoveTree(run.At("downloaded_snapshot_mixed_layout"));
    fs.TryRemoveFile(rm);

    MurreWriteSnapshotObject(fs, rm, "corrupt-obsolete-root-manifest");
    if (run.Download(run.root, run.At("downloaded_snapshot_corrupt_root")) != f) {
        Fail("DuckDB snapshot corrupt obsolete root manifest hid the durability frontier");
    }
    run.RemoveTree(run.At("downloaded_snapshot_corrupt_root"));
    fs.TryRemoveFile(rm);

    // The local export ends at index 3 and the root already stands at 4, so publishing it with
    // this root would move the frontier back.
    MurreExpectSnapshotRefusal("object durability frontier regression", "cannot regress",
                               [&] { run.Upload(run.snap1, run.root); });

    // Same index and term as m2 but another checksum, for which the probe uploads no objects. The
    // download must still settle on the second snapshot.
    auto equivalent = m2;
    equivalent.artifact_checksum = std::string(64, 'e');
    std::string record;
    WriteRecord(run, equivalent, equivalent.artifact_checksum, record);
    if (run.Download(run.root, run.At("downloaded_snapshot_equivalent_frontier")) != f) {
        Fail("DuckDB snapshot equivalent durability frontier changed the selected snapshot");
    }
    run.RemoveTree(run.At("downloaded_snapshot_equivalent_frontier"));
    fs.TryRemoveFile(record);

    // Same index, but a term one higher: if m2 has term 0, this record says 1. The download must
    // refuse rather than choose between them.
    auto conflict = equivalent;
    conflict.artifact_checksum = std::string(64, 'f');
    conflict.term = m2.term + 1;
    WriteRecord(run, conflict, conflict.artifact_checksum, record);
    MurreExpectSnapshotRefusal("object durability frontier term conflict", "conflicting terms",
                               [&] { run.Download(run.root, run.At("conflicting_frontier_download")); });
    fs.TryRemoveFile(record);

    // The body is m2 unchanged; only the name, 64 times 'd', differs from its checksum.
    WriteRecord(run, m2, std::string(64, 'd'), record);
    MurreExpectSnapshotRefusal("object durability frontier key/body mismatch", "key does not match",
                               [&] { run.Download(run.root, run.At("mismatched_frontier_download")); });
    fs.TryRemoveFile(record);

    SavedObject latest;
    if (!FirstObjectWithContent(fs, run.snap2, m2, latest)) {
        Fail("DuckDB snapshot object-tier probe could not find a latest object to corrupt");
    }
    // The first snapshot is still intact here, yet a download from the root must not fall back to
    // it when the newest one fails its check.
    Flip(fs, latest);
    MurreExpectSnapshotRefusal("object download durability frontier", "no fully verified snapshot",
                               [&] { run.Download(run.root, run.At("downloaded_snapshot_fenced")); });
    Put(fs, latest.path, latest.bytes);
}

void ScopePhase(const Run& run) {
    auto& fs = run.fs;
    auto& id = run.id;
    // Relies on the directory that the entry point's first download left in place.
    MurreExpectSnapshotRefusal("object download target reuse", "already exists",
                               [&] { run.Download(run.snap1, run.At("downloaded_snapshot")); });
    struct Wrong {
        const char *label, *target;
        int which;
    };
    // Spoils one part of the identity at a time, so a scope check that ignored that part would let
    // its case through. With which = 1, only c gets the suffix and g and t stay right.
    for (auto& w : {Wrong{"wrong object group", "wrong_group_download", 0},
                    Wrong{"wrong object catalog", "wrong_catalog_download", 1},
                    Wrong{"wrong object tenant", "wrong_tenant_download", 2}}) {
        auto g = id.group, c = id.catalog, t = id.tenant;
        (w.which == 0 ? g : w.which == 1 ? c : t) += "_wrong";
        MurreExpectSnapshotRefusal(w.label, "object prefix must include", [&] {
            run.ops.download_objects(*run.db1, fs, run.snap1, run.At(w.target), g, c, t, run.key);
        });
    }
    // Builds d/object_store/unscoped/snapshot_1, a path put together without group, catalog or
    // tenant.
    const auto unscoped = fs.JoinPath(fs.JoinPath(fs.JoinPath(run.d, "object_store"), "unscoped"), "snapshot_1");
    MurreExpectSnapshotRefusal("unscoped object upload", "object prefix must include",
                               [&] { run.Upload(unscoped, ""); });
    MurreExpectSnapshotRefusal("unscoped object download", "object prefix must include",
                               [&] { run.Download(unscoped, run.At("unscoped_download")); });
}

// Takes any std::exception as the refusal, for cases that do not pin down a message. The accepted
// call stands after the try block, so an exception from it is not swallowed.
template <typename Fn>
void ExpectAnyFailure(const std::string& label, Fn&& operation) {
    try {
        operation();
    } catch (const std::exception&) {
        return;
    }
    MurreSnapshotProbeAccepted(label);
}

// Both saved objects must hold the bytes as uploaded. They are written back after each change;
// otherwise a later refusal could come from earlier damage.
void EncryptionPhase(const Run& run, const SavedObject& payload, const SavedObject& manifest) {
    auto& fs = run.fs;
    MurreExpectSnapshotRefusal("wrong object encryption key", "no fully verified snapshot",
                               [&] { run.Download(run.snap1, run.At("wrong_key_download"), "wrong-" + run.key); });
    if (fs.DirectoryExists(run.At("wrong_key_download"))) {
        Fail("DuckDB snapshot wrong-key download leaked a plaintext artifact");
    }

    // Swaps in a package built without the run's key. It stays in place for the download and the
    // upload case below, so the restore has to come after both.
    Put(fs, payload.path, MurreBuildDuckDBSnapshotPackage(*run.db1, fs, run.At("local_snapshot"), ""));
    MurreExpectSnapshotRefusal("legacy plaintext object download", "no fully verified snapshot",
                               [&] { run.Download(run.snap1, run.At("plaintext_package_download")); });
    if (fs.DirectoryExists(run.At("plaintext_package_download"))) {
        Fail("DuckDB snapshot plaintext-package download leaked an artifact");
    }
    MurreExpectSnapshotRefusal("legacy plaintext object upload", "not an encrypted package",
                               [&] { run.Upload(run.snap1, ""); });
    Put(fs, payload.path, payload.bytes);

    // Uploading the same export again now meets a stored object that differs by one bit, and must
    // report it instead of taking the prefix as already published.
    Flip(fs, payload);
    MurreExpectSnapshotRefusal("conflicting object payload publish", "checksum mismatch",
                               [&] { run.Upload(run.snap1, ""); });
    Put(fs, payload.path, payload.bytes);

    Flip(fs, manifest);
    MurreExpectSnapshotRefusal("conflicting object manifest publish", "already exists with different content",
                               [&] { run.Upload(run.snap1, ""); });
    Put(fs, manifest.path, manifest.bytes);

    fs.TryRemoveFile(payload.path);
    ExpectAnyFailure("missing object payload", [&] { run.Download(run.snap1, run.At("missing_payload_download")); });
    Put(fs, payload.path, payload.bytes);

    // The payload is stored again but nothing lists it, so the download has to fail.
    fs.TryRemoveFile(manifest.path);
    ExpectAnyFailure("missing object manifest",
                     [&] { run.Download(run.snap1, run.At("missing_manifest_download")); });
    Put(fs, manifest.path, manifest.bytes);

    Flip(fs, manifest);
    MurreExpectSnapshotRefusal("corrupt object manifest", "checksum",
                               [&] { run.Download(run.snap1, run.At("corrupt_manifest_download")); });
    Put(fs, manifest.path, manifest.bytes);

    Flip(fs, payload);
    MurreExpectSnapshotRefusal("corrupt object payload", "checksum",
                               [&] { run.Download(run.snap1, run.At("corrupt_payload_download")); });
    Put(fs, payload.path, payload.bytes);
}

// An empty needle counts as found. The entry point refuses an empty raw_key, so the search for the
// key means something.
bool Contains(const std::string& bytes, const std::string& needle) {
    return bytes.size() >= needle.size() && bytes.find(needle) != std::string::npos;
}

}  // namespace object_tier_probe

std::string ProbeDuckDBSnapshotObjectTierReseed(FileSystem& fs, const std::string& d, const std::string& raw_key,
                                                const MurreSnapshotProbeServices& ops) {
    using namespace object_tier_probe;
    if (d.empty() || raw_key.empty()) {
        throw InvalidInputException(
            "DuckDB snapshot object-tier reseed probe directory and encryption key must not be empty");
    }
    // The database pointer and the three paths are filled in further down. The run keeps the
    // normalized key, while the plaintext search near the end uses raw_key as given.
    Run run{fs, ops, d, MurreSnapshotProbeIdentityOf("mobj_", d), MurreNormalizeLogEncryptionKey(raw_key),
            nullptr, {}, {}, {}};
    MurreFreshProbeScratch(fs, kMurreObjectTierProbeLabel, d);
    // Destroyed in reverse: SM2, DB2, SM1, DB1.
    MurreSnapshotProbeDatabase db1;
    run.db1 = db1.instance.get();
    auto& id = run.id;
    run.root = MurreSnapshotProbeObjectRoot(fs, d, id);
    run.snap1 = fs.JoinPath(run.root, "snapshot_1");
    run.snap2 = fs.JoinPath(run.root, "snapshot_2");
    auto sm1 = MurreSnapshotProbeMachine(*run.db1, id.group);
    const auto seed = MurreSnapshotProbeSeedEntries(id, {{700, "object_snapshot_0"}, {701, "object_snapshot_1"}});
    for (std::uint64_t i = 0; i < seed.size(); i++) MurreSnapshotProbeCommit(*sm1, i + 1, seed[i]);
    // Expects applied index 3, two rows and an id sum of 700 + 701 = 1401.
    MurreSnapshotProbeRequireState(*run.db1, id, 3, 2, 1401);

    // The returned text is the reference: upload and download must answer exactly the same string.
    const auto e =
        ops.export_artifacts(*run.db1, fs, run.At("local_snapshot"), id.group, id.catalog, id.tenant, 0, 0, "");
    if (run.Upload(run.snap1, "") != e) Fail("DuckDB snapshot object-tier upload result diverged from local export");
    if (run.Download(run.snap1, run.At("downloaded_snapshot")) != e) {
        Fail("DuckDB snapshot object-tier download result diverged from local export");
    }

    std::unique_ptr<DuckDB> db2 = std::make_unique<MurreSnapshotProbeDatabase>();
    std::unique_ptr<MurreMemoryStateMachine> sm2;
    ops.install_artifacts(*db2->instance, fs, run.At("downloaded_snapshot"), id.group, id.catalog, id.tenant, "",
                          false);
    MurreSnapshotProbeRequireState(*db2->instance, id, 3, 2, 1401);
    sm2 = MurreSnapshotProbeMachine(*db2->instance, id.group);
    // The log goes on at index 4, right after the snapshot's 3, and row 702 lifts the sum to 1401
    // + 702 = 2103.
    MurreSnapshotProbeCommit(*sm2, seed.size() + 1,
                             MurreSnapshotProbeAppendEntry(id, {{702, "object_tail_0"}}, ":tail_append"));
    MurreSnapshotProbeRequireState(*db2->instance, id, 4, 3, 2103);

    // The first database gets a different entry at index 4, row 703, so the two databases part
    // here. The newer snapshot is taken from this one.
    MurreSnapshotProbeCommit(*sm1, seed.size() + 1,
                             MurreSnapshotProbeAppendEntry(id, {{703, "object_snapshot_latest"}}, ":latest_append"));
    ops.export_artifacts(*run.db1, fs, run.At("local_snapshot_latest"), id.group, id.catalog, id.tenant, 0, 0, "");
    // The first upload to name run.root as its durability root, which FrontierPhase depends on.
    // Run::Upload does not fit, as it sends local_snapshot.
    ops.upload_objects(*run.db1, fs, run.At("local_snapshot_latest"), run.snap2, run.root, id.group, id.catalog,
                       id.tenant, run.key);
    const auto m2 = MurreReadSnapshotObjectManifest(fs, run.snap2, id.group, id.catalog, id.tenant);

    FrontierPhase(run, m2);
    ScopePhase(run);

    SavedObject manifest{MurreSnapshotObjectManifestKey(run.snap1), ""};
    manifest.bytes = MurreReadSnapshotObject(fs, manifest.path);
    const auto m1 = MurreReadSnapshotObjectManifest(fs, run.snap1, id.group, id.catalog, id.tenant);
    SavedObject payload;
    if (!FirstObjectWithContent(fs, run.snap1, m1, payload)) {
        Fail("DuckDB snapshot object-tier probe could not find a non-empty object to corrupt");
    }
    auto& bytes = payload.bytes;
    // The size test comes first, so the compare and indexes 4 and 5 stay in range. A mismatch does
    // not throw; it shows as encrypted=false in the answer.
    const bool encrypted = bytes.size() > 5 && bytes.compare(0, 4, "ESDM") == 0 && bytes[4] == 1 && bytes[5] == 0;
    const bool plaintext_seen = Contains(bytes, "object_snapshot_0") || Contains(bytes, raw_key);

    EncryptionPhase(run, payload, manifest);

    MurreRemoveProbeScratch(fs, kMurreObjectTierProbeLabel, d);
    // The two rejected facts are fixed text: control gets here only after EncryptionPhase has
    // returned.
    return StringUtil::Format(
        "ok,encrypted=%s,plaintext_seen=%s,wrong_key_rejected=true,legacy_plaintext_rejected=true",
        encrypted ? "true" : "false", plaintext_seen ? "true" : "false");
}

}  // namespace duckdb
