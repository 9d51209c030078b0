// Whether and how a new catalog group's catalog is restored: a table of (registry row, seeded
// index, catalog file, retained snapshot, service failures) over fake snapshot services.
#include "extensions/murre/cluster/catalog_group_restore.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "duckdb.hpp"
#include "duckdb/common/exception.hpp"
#include "extensions/murre/apply/replicated/replicated_apply_schema.hpp"
#include "extensions/murre/apply/replicated/replicated_apply_spine.hpp"
#include "extensions/murre/cluster/tests/activation_fixture.hpp"
#include "extensions/murre/snapshots/file_swap.hpp"
#include "extensions/murre/snapshots/object_tier.hpp"
#include "extensions/murre/snapshots/snapshot_export.hpp"

namespace duckdb {
namespace catalog_group_restore_test {

namespace fs = std::filesystem;
using activation_test::ErrorOf;

constexpr const char* kBase = "base";
// Used as the owner stamp in catalog files, as the key of the applied index and as the group in
// the request, so a file counts as this group's own when these agree.
constexpr const char* kGroup = "base_catalog_sales_0000000000000001";

// A catalog file stamped with `owner` that replayed up to `applied`; with `unflushed`, all of it
// is left in the WAL beside a row group's worth of appended rows, as a node killed -9 leaves it,
// and with `function_default` also an ALTER that adds a column whose DEFAULT calls core functions.
void WriteCatalogFile(const std::string& path, const std::string& owner, std::uint64_t applied, bool unflushed = false,
                      bool function_default = false) {
    // The database and connection close when the function returns, so the code under test can open
    // the file afterwards.
    DuckDB db(path);
    Connection c(db);
    if (unflushed) {
        // Has to run before the rows are inserted: a checkpoint, automatic or at shutdown, would
        // move them out of the WAL and leave nothing to replay.
        ASSERT_FALSE(c.Query("PRAGMA disable_checkpoint_on_shutdown; SET checkpoint_threshold = '1GB'")->HasError());
        // 200000 rows are more than DuckDB's default row group of 122880, so replaying the WAL has
        // to complete one row group and begin another.
        ASSERT_FALSE(
            c.Query("CREATE TABLE rows (id BIGINT PRIMARY KEY); INSERT INTO rows SELECT range FROM range(200000)")
                ->HasError());
    }
    // Needs unflushed as well, because the table rows is created there. The two defaults use abs
    // and json_extract_string, so the WAL refers to a core function and to one of the json
    // functions.
    if (function_default) {
        ASSERT_FALSE(c.Query("ALTER TABLE rows ADD COLUMN h INTEGER DEFAULT (abs(-5)); ALTER TABLE rows ADD COLUMN j "
                             "VARCHAR DEFAULT (json_extract_string('{\"k\": \"x\"}', '$.k'))")
                         ->HasError());
    }
    MurreEnsureReplicatedInternalTables(c);
    // With applied at 0 the internal tables exist but hold no applied index for the group, which
    // is the state of a file that never replayed. The index is always recorded for kGroup, even
    // when owner names another group.
    if (applied) MurreRecordReplicatedAppliedIndex(c, kGroup, applied, 1);
    // The owner stamp is separate from the applied index, so the case with "other_group" differs
    // from a current file in this row alone.
    ASSERT_FALSE(c.Query("CREATE SCHEMA murre_local; CREATE TABLE murre_local.physical_catalog_identity(group_id "
                         "VARCHAR PRIMARY KEY); INSERT INTO murre_local.physical_catalog_identity VALUES ('" +
                         owner + "')")
                     ->HasError());
}

// Snapshot services that record their calls and share a little state: the seed step sets seeded,
// and a later read answers from it. That lets one test follow the path from a first read that
// finds nothing to a second one that does.
struct Fakes {
    std::vector<std::string> calls;
    bool retained = false;
    // The index reappears at the end of the expected install_package call, and a value of 0 in
    // either field makes the metadata invalid.
    std::uint64_t retained_index = 5, retained_term = 2;
    // When false, the seed step succeeds without publishing anything, so the read that follows it
    // finds no metadata.
    bool seed_publishes = true;
    std::string fail_at;  // a call name: it throws after leaving a file in the work directory
    bool seeded = false;

    // The lambdas capture this, so the Fakes object must outlive the functions it returns; the
    // test keeps it in a local beside the call.
    MurreCatalogGroupRestoreFunctions Functions() {
        MurreCatalogGroupRestoreFunctions f;
        // Answers in three ways: a retained snapshot with a payload, seeded metadata without one,
        // or false. The payload is what leads to install_package instead of the download.
        f.read_seeded_snapshot = [this](DatabaseInstance&, FileSystem&, const std::string&, const std::string&,
                                        const std::string&, std::uint64_t& index, std::uint64_t& term,
                                        std::string& payload) {
            calls.push_back("read");
            if (retained) {
                index = retained_index, term = retained_term, payload = "package";
                return true;
            }
            if (seeded) {
                // Leaves payload untouched and reports a nonzero index and term, as the final read
                // after seeding requires for the result "objects".
                index = 9, term = 3;
                return true;
            }
            return false;
        };
        f.install_package = [this](DatabaseInstance&, FileSystem&, const std::string& payload, const std::string&,
                                   const std::string&, const std::string& group, std::uint64_t index,
                                   const std::string&) {
            // Payload, group and index are written into the call, so the test sees that what was
            // read is what gets installed.
            calls.push_back("install_package," + payload + "," + group + "," + std::to_string(index));
        };
        f.derive_object_prefix = [this](const std::string& root, const std::string& base, const std::string& catalog,
                                        const std::string& tenant, const std::string& group) {
            // Logged without its arguments; the last test checks a derived prefix in full.
            calls.push_back("prefix");
            return root + "/" + base + "/" + catalog + "/" + tenant + "/" + group;
        };
        f.download_objects = [this](DatabaseInstance&, FileSystem&, const std::string&, const std::string& work,
                                    const std::string&, const std::string&, const std::string&) {
            calls.push_back("download");
            // Creates real files before the possible failure, so the check that no work directory
            // is left has something to find when the download throws.
            fs::create_directories(work);
            std::ofstream(work + "/part") << "half";
            if (fail_at == "download") throw IOException("download broke off");
        };
        f.seed_metadata = [this](DatabaseInstance&, FileSystem&, const std::string&, const std::string&,
                                 const std::string&, const std::string&, const std::string&, const std::string&) {
            calls.push_back("seed");
            // Sets what the next read will see. Seeding therefore has to come before the final
            // read, in the order the expected calls spell out.
            seeded = seed_publishes;
        };
        // Records the scope, which must be the group scope marker and not the catalog or tenant id
        // of the request.
        f.install_artifact = [this](DatabaseInstance&, FileSystem&, const std::string&, const std::string&,
                                    const std::string& group, const std::string& scope,
                                    const std::string&) { calls.push_back("install_artifact," + group + "," + scope); };
        return f;
    }
};

// One row of the decision table: the state before the call, and the result or error with the
// service calls that led to it.
struct Case {
    const char* name;
    // The base group's seeded snapshot index. At 0 the base was not seeded and nothing is
    // restored; otherwise it is compared with first_applied, where 11 against 10 means registered
    // after the seed and 10 against 10 does not.
    std::uint64_t seeded_index;
    // -1: no row, -2: two rows; otherwise first_applied_index.
    std::int64_t first_applied;
    // Runs after the request is filled in and before the restore, so it can blank fields, write a
    // catalog file at database_path or change what the fakes answer.
    std::function<void(MurreCatalogGroupRestoreRequest&, Fakes&, const std::string& dir)> setup;
    std::string expected;  // result, or the error text
    // An empty list means the decision fell before any snapshot service was asked.
    std::vector<std::string> calls;
};

// The rows show the order of the checks: base seed, registry row, catalog file, then the DR
// identity and last the services. The identity is demanded just when a restore is needed, so
// several rows without one still succeed.
TEST(CatalogGroupRestore, DecisionsAndFailures) {
    const std::string retained_invalid =
        std::string("dynamic group '") + kGroup + "' has invalid retained seeded snapshot metadata";
    const std::string unpublished =
        std::string("dynamic group '") + kGroup + "' object restore did not publish seeded snapshot metadata";
    const std::vector<Case> cases = {
        {"base not seeded", 0, 1, nullptr, "not_seeded", {}},
        {"restore needed without the DR identity",
         10,
         1,
         [](auto& r, auto&, auto&) { r.tenant_id.clear(); },
         "dynamic group object restore requires complete configured snapshot DR identity",
         {}},
        {"no DR identity, catalog file current",
         10,
         10,
         [](auto& r, auto&, auto&) {
             // All four identity fields are blank, yet the result is catalog_current: an existing
             // file stamped with the group and replayed to index 7 needs no restore.
             r.object_root.clear(), r.work_root.clear(), r.catalog_id.clear(), r.tenant_id.clear();
             WriteCatalogFile(r.database_path, kGroup, 7);
         },
         "catalog_current",
         {}},
        {"no DR identity, not registered",
         10,
         -1,
         [](auto& r, auto&, auto&) { r.object_root.clear(); },
         "not_registered",
         {}},
        {"no DR identity, registered after the seed",
         10,
         11,
         [](auto& r, auto&, auto&) { r.work_root.clear(); },
         "registered_after_seed",
         {}},
        {"not registered", 10, -1, nullptr, "not_registered", {}},
        {"two placement rows", 10, -2, nullptr, "dynamic group restore registry contains duplicate placement rows", {}},
        {"registered after the seed", 10, 11, nullptr, "registered_after_seed", {}},
        {"catalog file already current",
         10,
         10,
         [](auto& r, auto&, auto&) { WriteCatalogFile(r.database_path, kGroup, 7); },
         "catalog_current",
         {}},
        {"catalog file current, its WAL never checkpointed",
         10,
         10,
         [](auto& r, auto&, auto&) { WriteCatalogFile(r.database_path, kGroup, 7, true); },
         "catalog_current",
         {}},
        {"catalog file current, its WAL holding ALTERs with DEFAULTs of core and json functions",
         10,
         10,
         [](auto& r, auto&, auto&) { WriteCatalogFile(r.database_path, kGroup, 7, true, true); },
         "catalog_current",
         {}},
        // Restoring over a file that does not open would drop what it holds.
        {"catalog file that does not open",
         10,
         10,
         [](auto& r, auto& f, auto&) {
             // A retained snapshot is on offer as well, but the empty call list shows that it is
             // not even read while the unreadable file is in place.
             std::ofstream(r.database_path) << "not a database file";
             f.retained = true;
         },
         std::string("catalog group '") + kGroup + "' keeps its database file *",
         {}},
        {"catalog file of another group",
         10,
         10,
         [](auto& r, auto& f, auto&) {
             // Replayed to index 7 like a current file but stamped for a different group, so it is
             // replaced from the retained package.
             WriteCatalogFile(r.database_path, "other_group", 7);
             f.retained = true;
         },
         "retained",
         {"read", "install_package,package,base_catalog_sales_0000000000000001,5"}},
        {"catalog file never replayed",
         10,
         3,
         [](auto& r, auto& f, auto&) {
             // The stamp is right but there is no applied index, so the file does not count as
             // current and the restore goes ahead.
             WriteCatalogFile(r.database_path, kGroup, 0);
             f.retained = true;
         },
         "retained",
         {"read", "install_package,package,base_catalog_sales_0000000000000001,5"}},
        {"retained snapshot with term 0",
         10,
         10,
         [](auto&, auto& f, auto&) { f.retained = true, f.retained_term = 0; },
         retained_invalid,
         {"read"}},
        {"retained snapshot with index 0",
         10,
         10,
         [](auto&, auto& f, auto&) { f.retained = true, f.retained_index = 0; },
         retained_invalid,
         {"read"}},
        {"from objects",
         10,
         10,
         nullptr,
         "objects",
         {"read", "prefix", "download", "seed",
          "install_artifact,base_catalog_sales_0000000000000001,__murre_group_scope__", "read"}},
        {"seeding left no metadata",
         10,
         10,
         [](auto&, auto& f, auto&) { f.seed_publishes = false; },
         unpublished,
         {"read", "prefix", "download", "seed",
          "install_artifact,base_catalog_sales_0000000000000001,__murre_group_scope__", "read"}},
        {"download broke off half-way",
         10,
         10,
         [](auto&, auto& f, auto&) { f.fail_at = "download"; },
         "download broke off",
         {"read", "prefix", "download"}},
        {"work directory is a link",
         10,
         10,
         [](auto& r, auto&, auto& dir) {
             // The link's target holds a file that must survive. Clearing the work directory has
             // to remove the link itself and not what lies behind it.
             fs::create_directories(dir + "/elsewhere");
             std::ofstream(dir + "/elsewhere/keep") << "k";
             // The parent must exist before a link can be made at the work directory's own path.
             fs::create_directories(r.work_root);
             fs::create_directory_symlink(dir + "/elsewhere",
                                          MurreCatalogGroupRestoreWorkDir(r.work_root, r.raft_group_id));
         },
         "objects",
         {"read", "prefix", "download", "seed",
          "install_artifact,base_catalog_sales_0000000000000001,__murre_group_scope__", "read"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A separate node for each case gives it its own directory and database, so files and
        // registry rows do not leak from one row to the next.
        activation_test::Node node;
        Connection base(node.db);
        // Has no primary key, which the case with two placement rows depends on.
        ASSERT_FALSE(base.Query("CREATE SCHEMA murre_internal; CREATE TABLE murre_internal.catalog_group_registry("
                                "owner_group_id VARCHAR, catalog_group VARCHAR, desired_resident BOOLEAN, "
                                "residency_generation UBIGINT, first_applied_index UBIGINT)")
                         ->HasError());
        auto insert = [&](const std::string& owner, std::int64_t index) {
            base.Query("INSERT INTO murre_internal.catalog_group_registry VALUES ('" + owner + "', 'sales', true, 1, " +
                       std::to_string(index) + ")");
        };
        // A row for the same catalog group under another owner is present in all cases. It must
        // not count: with -1 it is the sole row and the result is still not_registered.
        insert("another_owner", 0);
        if (c.first_applied >= 0) insert(kBase, c.first_applied);
        // Two rows for the base group with different indexes. The restore must report the
        // duplicate and not pick one of them.
        if (c.first_applied == -2) insert(kBase, 1), insert(kBase, 2);

        MurreCatalogGroupRestoreRequest r;
        r.base_group_id = kBase;
        r.raft_group_id = kGroup;
        r.catalog_group = "sales";
        // The seed index comes with the request while the first applied index comes from the
        // registry row, so a case varies the two independently.
        r.base_seeded_snapshot_index = c.seeded_index;
        r.raft_log_dir = node.dir;
        r.database_path = node.dir + "/catalogs/sales.duckdb";
        r.object_root = node.dir + "/objects";
        r.work_root = node.dir + "/work";
        r.catalog_id = "catalog";
        r.tenant_id = "tenant";
        // The parent of database_path has to exist before setup, since WriteCatalogFile opens a
        // database there.
        fs::create_directories(node.dir + "/catalogs");
        Fakes fakes;
        if (c.setup) c.setup(r, fakes, node.dir);
        std::string got;
        // ErrorOf gives the exception's text, or an empty string when nothing was thrown, so the
        // checks below compare the error if there is one and the result otherwise.
        const std::string error = ErrorOf([&] {
            got = MurreRestoreCatalogGroupIfNeeded(*node.db.instance, node.db.instance->GetFileSystem(), base, r,
                                                   fakes.Functions());
        });
        // An expected text ending in '*' is a prefix.
        if (!c.expected.empty() && c.expected.back() == '*')
            EXPECT_EQ((error.empty() ? got : error).substr(0, c.expected.size() - 1),
                      c.expected.substr(0, c.expected.size() - 1));
        else
            EXPECT_EQ(error.empty() ? got : error, c.expected);
        // Checked for failing cases too: a broken download must stop before seed and
        // install_artifact, leaving read, prefix and download.
        EXPECT_EQ(fakes.calls, c.calls);
        // No work directory outlives the call, and a link in its place was not followed.
        EXPECT_FALSE(fs::exists(fs::symlink_status(MurreCatalogGroupRestoreWorkDir(r.work_root, r.raft_group_id))));
        // Just the link case creates this directory; the other cases skip the check.
        if (fs::exists(node.dir + "/elsewhere")) {
            EXPECT_TRUE(fs::exists(node.dir + "/elsewhere/keep"));
        }
    }
    // Pins the directory name derived from one group id, so that a change in the derivation is
    // noticed. The name carries a number in place of the id.
    EXPECT_EQ(fs::path(MurreCatalogGroupRestoreWorkDir("/w", "abc")).filename(),
              "dynamic_restore_16654208175385433931");
}

// A missing service names itself.
TEST(CatalogGroupRestore, MissingServicesNameThemselves) {
    activation_test::Node node;
    Connection base(node.db);
    // Creates the registry table through the real schema code, unlike the hand-written table of
    // the test above.
    MurreEnsureReplicatedInternalTables(base);
    base.Query(std::string("INSERT INTO murre_internal.catalog_group_registry VALUES ('") + kBase +
               "', 'sales', true, 1, 1)");
    MurreCatalogGroupRestoreRequest r;
    r.base_group_id = kBase;
    r.raft_group_id = kGroup;
    r.catalog_group = "sales";
    // Together with first_applied_index 1 this makes a restore necessary: 1 is not after 4. No
    // catalog file exists at database_path either, so the call gets as far as the services.
    r.base_seeded_snapshot_index = 4;
    r.raft_log_dir = node.dir;
    r.database_path = node.dir + "/c.duckdb";
    r.object_root = node.dir + "/objects";
    r.work_root = node.dir + "/work";
    r.catalog_id = "catalog";
    r.tenant_id = "tenant";
    auto functions = MurreDefaultCatalogGroupRestoreFunctions();
    // The other services stay in place. Nothing is retained in the log directory, so the restore
    // turns to the objects and needs the prefix first.
    functions.derive_object_prefix = nullptr;
    // The message names the function behind the empty entry and not the field, so it tells which
    // service the build lacks.
    EXPECT_EQ(ErrorOf([&] {
                  MurreRestoreCatalogGroupIfNeeded(*node.db.instance, node.db.instance->GetFileSystem(), base, r,
                                                   functions);
              }),
              "MurreDeriveGroupSnapshotObjectPrefix is not available in this build");
}

// The real services restore a group from the objects its own uploads left under the derived prefix.
TEST(CatalogGroupRestore, TheDefaultServicesRestoreAGroupFromItsObjects) {
    activation_test::Node node;
    // This local does not hide the namespace alias of the same name in fs::exists below, because a
    // name before :: is looked up among namespaces and types, not variables.
    auto& fs = node.db.instance->GetFileSystem();
    const std::string scope = MURRE_GROUP_SCOPE_MARKER;
    // The group's own snapshot at index 9, uploaded where the restore will look.
    {
        // Lives in its own block, so the source database is closed before its artifact is uploaded
        // and restored.
        DuckDB source(node.dir + "/source.duckdb");
        Connection c(source);
        MurreEnsureReplicatedInternalTables(c);
        // Index 9 is what the export picks up: the upload answers with "ok,9," and the manifest at
        // the end expects the same number.
        MurreRecordReplicatedAppliedIndex(c, kGroup, 9, 3);
        ASSERT_FALSE(c.Query(std::string("INSERT INTO murre_internal.catalog_group_identities VALUES ('") + kGroup +
                             "', 'sales', 'acme', 1, 9)")
                         ->HasError());
        MurreExportGroupSnapshot(*source.instance, fs, node.dir + "/artifact", kGroup, 0, 0);
    }
    // The root already ends in the base group's own base, catalog and tenant parts, as a
    // configured root for the base group would.
    const std::string root = node.dir + "/objects/" + kBase + "/catalog/tenant";
    const auto prefix = MurreDeriveGroupSnapshotObjectPrefix(root, kBase, "catalog", "tenant", kGroup);
    // The three trailing parts are replaced, not extended: objects/base/catalog/tenant becomes
    // objects, then the group id, then the scope marker twice in place of catalog and tenant.
    EXPECT_EQ(prefix, node.dir + "/objects/" + kGroup + "/" + scope + "/" + scope);
    // rfind with position 0 tests whether the answer begins with "ok,9,". An upload that fails
    // ends the test here, since the restore would have nothing to fetch.
    ASSERT_EQ(MurreUploadDuckDBSnapshotObjects(*node.db.instance, fs, node.dir + "/artifact", prefix, "", kGroup, scope,
                                               scope, "k")
                  .rfind("ok,9,", 0),
              0u);

    Connection base(node.db);
    MurreEnsureReplicatedInternalTables(base);
    base.Query(std::string("INSERT INTO murre_internal.catalog_group_registry VALUES ('") + kBase +
               "', 'sales', true, 1, 1)");
    MurreCatalogGroupRestoreRequest r;
    r.base_group_id = kBase;
    r.raft_group_id = kGroup;
    r.catalog_group = "sales";
    // Applies to the base group's log and is unrelated to the group's own snapshot index 9. It
    // just has to be nonzero and not below the registered index 1.
    r.base_seeded_snapshot_index = 4;
    r.raft_log_dir = node.dir + "/log";
    // The same key the upload was given above.
    r.log_key = "k";
    r.database_path = node.dir + "/c.duckdb";
    // The base group's root is passed, not the derived prefix; the restore derives the prefix
    // itself and must arrive at the place the upload used.
    r.object_root = root;
    r.work_root = node.dir + "/work";
    r.catalog_id = "catalog";
    r.tenant_id = "tenant";
    EXPECT_EQ(
        MurreRestoreCatalogGroupIfNeeded(*node.db.instance, fs, base, r, MurreDefaultCatalogGroupRestoreFunctions()),
        "objects");
    // Filled in by hand from the values the source was built with, so the restored file is checked
    // against them and not against metadata the restore wrote.
    MurreSnapshotManifest manifest;
    manifest.group_id = kGroup;
    // Catalog and tenant are both the scope marker, as in the upload, and not the "catalog" and
    // "tenant" of the request.
    manifest.catalog_id = manifest.tenant_id = scope;
    manifest.last_included_index = 9;
    // Verification throws when file and manifest disagree, so an empty text means that the
    // restored file belongs to this group at index 9.
    EXPECT_EQ(ErrorOf([&] { MurreVerifySnapshotDatabaseFile(fs, r.database_path, manifest); }), "");
    EXPECT_FALSE(fs::exists(MurreCatalogGroupRestoreWorkDir(r.work_root, r.raft_group_id)));
}

}  // namespace catalog_group_restore_test
}  // namespace duckdb
