// Tampered snapshot inputs beside the probes' own cases: a package cut short at each layer of
// its layout, and a manifest rewritten for another group with a checksum that still matches.
// Each must be refused with its own text and leave the receiving database fresh.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/testing/scoped.hpp"
#include "duckdb.hpp"
#include "extensions/murre/probes/snapshot/install_probe.hpp"
#include "extensions/murre/probes/snapshot/snapshot_fixture.hpp"
#include "extensions/murre/raft/single/durable_log_record.hpp"
#include "extensions/murre/meta/meta_state_machine.hpp"
#include "extensions/murre/snapshots/package_format.hpp"
#include "extensions/murre/snapshots/snapshot_export.hpp"
#include "extensions/murre/snapshots/snapshot_install.hpp"
#include "extensions/murre/snapshots/snapshot_manifest.hpp"
#include "extensions/murre/snapshots/snapshot_package.hpp"
#include "extensions/murre/snapshots/snapshot_sql.hpp"
#include "extensions/murre/tests/error_of.hpp"

namespace snapshot_tampered_test {
namespace {

using namespace duckdb;
using murre_testing::ErrorOf;
using qm::testing::TempDir;
namespace fsys = std::filesystem;

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Checks two things at once: the install's own freshness test raises nothing, and an ordinary
// query still runs. The ASSERT leaves only this helper, so a caller's loop goes on to its next
// case, and the text in what tells the cases apart.
void ExpectFresh(DatabaseInstance& db, const std::string& what) {
    Connection connection(db);
    EXPECT_EQ(ErrorOf([&] { MurreRequireFreshInstallTarget(connection); }), "") << what;
    auto answer = connection.Query("SELECT 42");
    ASSERT_FALSE(answer->HasError()) << what << ": " << answer->GetError();
}

// The term is fixed at 1 and the cluster configuration is empty, so the cases differ only in the
// last log index covered and the announced size.
nuraft::snapshot Descriptor(std::uint64_t index, std::uint64_t size) {
    nuraft::snapshot s(index, 1, nuraft::cs_new<nuraft::cluster_config>(), size, nuraft::snapshot::logical_object);
    return s;
}

TEST(snapshot_tampered_input, TruncatedPackageIsRefusedAtEachCut) {
    TempDir tmp("snapshot-truncated");
    DuckDB source(nullptr);
    auto& fs = FileSystem::GetFileSystem(*source.instance);
    const auto root = tmp.path().string();
    const auto id = MurreSnapshotProbeIdentityOf("mtrunc_", root);
    fs.CreateDirectory(fs.JoinPath(root, "source_raft"));
    auto m = MurreInstallProbeRealMachine(*source.instance, id.group, fs, fs.JoinPath(root, "source_raft"), nullptr);
    const auto e = MurreSnapshotProbeSeedEntries(id, {{1, "a"}, {2, "b"}});
    // Log indexes start at 1, so entry i is committed at i + 1 and the last index equals e.size(),
    // which the descriptors below use as the snapshot index.
    for (std::uint64_t i = 0; i < e.size(); i++) MurreSnapshotProbeCommit(*m, i + 1, e[i]);
    auto s1 = Descriptor(e.size(), 0);
    nuraft::async_result<bool>::handler_type done = [](bool&, nuraft::ptr<std::exception>&) {};
    m->create_snapshot(s1, done);
    std::string package;
    std::uint64_t objects = 0;
    MurreCopyLogicalSnapshot(*m, nullptr, s1, package, objects);
    // The cuts below subtract up to 40 from this unsigned size. With a package of 30 bytes the
    // subtraction would wrap to a huge number, and substr would then keep the whole package
    // instead of cutting it.
    ASSERT_GT(package.size(), 64u);
    // The intact package is decoded only to learn the group id's length. With an id of 10
    // characters the cut keeps 6 + 4 + 5 = 15 bytes, so the length field promises 10 bytes and 5
    // follow.
    const auto decoded = MurreDecodeSnapshotPackage(package);
    // Header: tag 4, version 2, then the group id field (u32 length + bytes).
    const std::size_t into_identity = 6 + 4 + decoded.group_id.size() / 2;

    const char* kMalformed = "DuckDB-native NuRaft snapshot package is malformed";
    const char* kBadEntry = "DuckDB-native NuRaft snapshot package has invalid file entry";
    struct Cut {
        const char* name;
        // Number of leading bytes that survive the cut.
        std::size_t keep;
        // Text expected from the byte-string install, which may differ from what the state machine
        // reports for the same bytes.
        const char* text;
        // The state machine reads a receipt without the package tag as its own artifact form.
        const char* machine_text;
    };
    // The last three cuts count back from the end, where an 8-byte checksum closes the package.
    // For a package of 1000 bytes they keep 960, 996 and 992: the first loses the trailer and 32
    // bytes before it, the others touch the trailer alone.
    const std::vector<Cut> cuts = {
        {"shorter than the tag", 4, kMalformed, "Murre snapshot artifact has invalid header"},
        {"inside the identity fields", into_identity, kMalformed, kMalformed},
        {"inside the last file's bytes", package.size() - 40, kBadEntry, kBadEntry},
        {"half the checksum trailer", package.size() - 4, kBadEntry, kBadEntry},
        {"the whole checksum trailer", package.size() - 8, kBadEntry, kBadEntry},
    };
    int n = 0;
    for (const auto& cut : cuts) {
        // The increment happens inside the name, so the first cut uses target_raft_0 here and
        // unpack_1 further down. Each cut gets its own directory and database, so no refusal can
        // influence the next.
        const auto dir = fs.JoinPath(root, "target_raft_" + std::to_string(n++));
        fs.CreateDirectory(dir);
        DuckDB target(nullptr);
        auto mt = MurreInstallProbeRealMachine(*target.instance, id.group, fs, dir, nullptr);
        // The descriptor announces what was received: only the decoder can catch the cut.
        auto s = Descriptor(e.size(), cut.keep);
        auto bytes = MurreBufferFromString(package.substr(0, cut.keep));
        std::uint64_t object_id = 0;
        // The two flags mark this object as both the first and the last, so the whole prefix
        // arrives in one call. The object id is passed by reference and therefore needs a
        // variable.
        mt->save_logical_snp_obj(s, object_id, *bytes, true, true);
        // The state machine reports the refusal by answering false, not by throwing, so its text
        // is read from LastApplyError.
        EXPECT_FALSE(mt->apply_snapshot(s)) << cut.name;
        EXPECT_TRUE(Contains(mt->LastApplyError(), cut.machine_text)) << cut.name << "\n  got: " << mt->LastApplyError();
        EXPECT_FALSE(mt->install_latch.load()) << cut.name;
        // The directory name ends in the snapshot index, so it must follow the index given to the
        // descriptor.
        EXPECT_FALSE(fsys::exists(fsys::path(dir) / ("nuraft-duckdb-install-" + std::to_string(e.size()))))
            << cut.name;
        // Checked before the second install path uses the same database, so leftovers of the first
        // are not blamed on the second.
        ExpectFresh(*target.instance, cut.name);
        // The byte-string install refuses the cut with the decoder's text.
        const auto unpack = fs.JoinPath(root, "unpack_" + std::to_string(n));
        EXPECT_TRUE(Contains(ErrorOf([&] {
                                 MurreInstallDuckDBSnapshotPackage(*target.instance, fs, package.substr(0, cut.keep),
                                                                   unpack, id.group, e.size(), "");
                             }),
                             cut.text))
            << cut.name;
        // The refusal comes before anything is written to the unpack path, unlike a metadata
        // mismatch, which is found after unpacking.
        EXPECT_FALSE(fsys::exists(unpack)) << cut.name;
        ExpectFresh(*target.instance, cut.name);
    }
}

// Rewrites one identity field and then tries the manifest check, the artifact install and the
// package install, each asked for the real group.
TEST(snapshot_tampered_input, ManifestForAnotherGroupWithAMatchingChecksumIsRefused) {
    TempDir tmp("snapshot-wrong-group");
    DuckDB source(nullptr);
    auto& fs = FileSystem::GetFileSystem(*source.instance);
    const auto root = tmp.path().string();
    const auto id = MurreSnapshotProbeIdentityOf("mwrong_", root);
    auto m = MurreSnapshotProbeMachine(*source.instance, id.group);
    const auto e = MurreSnapshotProbeSeedEntries(id, {{1, "a"}, {2, "b"}});
    for (std::uint64_t i = 0; i < e.size(); i++) MurreSnapshotProbeCommit(*m, i + 1, e[i]);
    const auto dir = fs.JoinPath(root, "export");
    MurreExportDuckDBSnapshotArtifacts(*source.instance, fs, dir, id.group, id.catalog, id.tenant, 0, 0, "");

    auto manifest = MurreReadSnapshotManifest(fs, dir);
    const auto checksum = manifest.artifact_checksum;
    // Catalog, tenant and files stay as exported, so the group id is the only thing left to cause
    // a mismatch.
    manifest.group_id = id.group + "_other";
    MurreWriteSnapshotManifest(fs, dir, manifest);
    // The tampered manifest is well formed and its checksum still matches the files.
    ASSERT_EQ(MurreReadSnapshotManifest(fs, dir).artifact_checksum, checksum);
    // Recomputed after the rewrite, this shows that the checksum does not depend on the group id.
    // The refusals below must therefore come from comparing identities.
    ASSERT_EQ(MurreComputeSnapshotArtifactChecksum(fs, dir), checksum);

    const std::string mismatch = "DuckDB snapshot manifest target identity mismatch";
    EXPECT_EQ(ErrorOf([&] { MurreVerifySnapshotManifest(fs, dir, id.group, id.catalog, id.tenant, e.size()); }),
              mismatch);
    DuckDB target(nullptr);
    EXPECT_EQ(ErrorOf([&] {
                  MurreInstallDuckDBSnapshotArtifacts(*target.instance, fs, dir, id.group, id.catalog, id.tenant, "",
                                                      false);
              }),
              mismatch);
    // The package install below reuses this database, so it has to be fresh again at this point.
    ExpectFresh(*target.instance, "artifact install");

    // Packed as it is, the manifest's group travels in the package header: the install for the real
    // group unpacks it whole (the directory stays, as after any install) and refuses it before loading.
    const auto package = MurreBuildDuckDBSnapshotPackage(*source.instance, fs, dir, "");
    const auto unpack = fs.JoinPath(root, "unpack");
    const auto error = ErrorOf([&] {
        MurreInstallDuckDBSnapshotPackage(*target.instance, fs, package, unpack, id.group, e.size(), "");
    });
    // The prefix is exactly 56 characters long, and the details after it are not compared. A
    // shorter error makes substr return less, which fails the comparison without throwing.
    EXPECT_EQ(error.substr(0, 56), "DuckDB-native NuRaft snapshot package metadata mismatch:") << error;
    // Looks at the direct children of root, where the unpack directory itself lives, for a
    // leftover working directory.
    for (const auto& entry : fsys::directory_iterator(root)) {
        EXPECT_FALSE(Contains(entry.path().filename().string(), ".unpacking.")) << entry.path();
    }
    ExpectFresh(*target.instance, "package install");
}

}  // namespace
}  // namespace snapshot_tampered_test
