// The DuckDB-native path of a named group's snapshots, over a recording double of the package
// functions: which export runs, the work directories, the package tags, metadata checks, the
// retry of an install whose storing failed, and a restart after install.
#include <gtest/gtest.h>

#include <fstream>

#include "duckdb/common/error_data.hpp"
#include "extensions/murre/apply/replicated/replicated_apply_spine.hpp"
#include "extensions/murre/meta/meta_snapshot_functions.hpp"
#include "extensions/murre/raft/single/tests/meta_test_support.hpp"

namespace murre_meta_test {
namespace {

namespace fs = std::filesystem;

// Packages that carry one "state" file: group, catalog, tenant and index, one per line.
struct PackageDouble {
    // Holds the exports, unpacks and installs in the order they ran. Tests compare the whole
    // vector, so an extra or repeated call fails them. Lookups, builds, decrypts and decodes are
    // not recorded.
    std::vector<std::string> calls;
    // The lookup returns this list whatever group is asked for, so a test picks the export path by
    // filling it before a capture.
    std::vector<duckdb::MurreSnapshotIdentity> identities;

    // Refuses a directory that already exists. The caller must therefore remove a leftover work
    // directory before it exports or unpacks, or the capture or install fails here.
    static void WriteState(const std::string& dir, const std::string& state) {
        if (fs::exists(dir)) throw duckdb::IOException("artifact directory exists: " + dir);
        fs::create_directories(dir);
        std::ofstream(dir + "/state") << state;
    }
    // The index comes last without a newline after it. A group export passes an empty catalog and
    // tenant, which stay as empty lines so the order of the fields holds.
    static std::string State(const std::string& group, const std::string& catalog, const std::string& tenant,
                             std::uint64_t index) {
        return group + "\n" + catalog + "\n" + tenant + "\n" + std::to_string(index);
    }
    // Inverse of State: it reads the lines back in the same order and sets just these four fields.
    // An index line that does not start with a number makes stoull throw.
    static duckdb::MurreSnapshotPackage Parse(const std::string& state) {
        duckdb::MurreSnapshotPackage p;
        std::istringstream in(state);
        std::string index;
        std::getline(in, p.group_id);
        std::getline(in, p.catalog_id);
        std::getline(in, p.tenant_id);
        std::getline(in, index);
        p.last_included_index = std::stoull(index);
        return p;
    }
    // Turns the keyed form into the plain one. With key k1 the bytes are ESDM, two version bytes,
    // "k1", a newline and the state. The search starts at 6 so that a version byte cannot be taken
    // for the separator, finds it at 8, and substr(6, 2) gives "k1". Bytes with another tag come
    // back unchanged and the key is not looked at.
    static std::string Plain(const std::string& bytes, const std::string& key) {
        if (bytes.rfind("ESDM", 0) == 0) {
            const auto sep = bytes.find('\n', 6);
            if (bytes.substr(6, sep - 6) != key) throw duckdb::IOException("package key mismatch");
            return "PSDM" + bytes.substr(4, 2) + bytes.substr(sep + 1);
        }
        return bytes;
    }

    // Several of the lambdas capture this, so the double must outlive the time its table is
    // installed. The fixture replaces the table in TearDown, before its members are destroyed.
    duckdb::MurreMetaSnapshotFunctions Functions() {
        duckdb::MurreMetaSnapshotFunctions f;
        f.lookup_identity = [this](duckdb::Connection&, const std::string&) { return identities; };
        f.export_group = [this](duckdb::DatabaseInstance&, duckdb::FileSystem&, const std::string& dir,
                                const std::string& group, std::uint64_t index, std::uint64_t term) {
            // The directory name and the term are logged so that a test can check both the work
            // directory chosen for the index and the term handed over.
            calls.push_back("export_group " + fs::path(dir).filename().string() + " " + std::to_string(term));
            WriteState(dir, State(group, "", "", index));
        };
        f.export_artifacts = [this](duckdb::DatabaseInstance&, duckdb::FileSystem&, const std::string& dir,
                                    const std::string& group, const std::string& catalog, const std::string& tenant,
                                    std::uint64_t index, std::uint64_t) {
            // Logs the scope instead of the directory, which tells this export apart from the
            // group one and shows which catalog and tenant were chosen.
            calls.push_back("export_artifacts " + catalog + " " + tenant);
            WriteState(dir, State(group, catalog, tenant, index));
        };
        f.build_package = [](duckdb::DatabaseInstance&, duckdb::FileSystem&, const std::string& dir,
                             const std::string& key) {
            const auto state = read_file(dir + "/state");
            // The package is made from the file the export wrote, so it depends on that export
            // having run first. An empty key gives the plain tag, and any other key is written in
            // front of the state for Plain to compare.
            return key.empty() ? "PSDM" + Le(1, 2) + state : "ESDM" + Le(1, 2) + key + "\n" + state;
        };
        f.decrypt_package = [](duckdb::DatabaseInstance&, const std::string& bytes, const std::string& key) {
            return Plain(bytes, key);
        };
        // Takes plain bytes only: the first 6, four of tag and two of version, are cut off before
        // parsing.
        f.decode_package = [](const std::string& plain) { return Parse(plain.substr(6)); };
        f.unpack_package = [this](duckdb::DatabaseInstance&, duckdb::FileSystem&, const std::string& bytes,
                                  const std::string& key, const std::string& dir) {
            calls.push_back("unpack " + fs::path(dir).filename().string());
            const auto state = Plain(bytes, key).substr(6);
            WriteState(dir, state);
            return Parse(state);
        };
        f.install_artifacts = [this](duckdb::DatabaseInstance& db, duckdb::FileSystem&, const std::string& dir,
                                     const std::string& group, const std::string&, const std::string&) {
            calls.push_back("install " + group);
            duckdb::Connection connection(db);
            // Stands in for the installed tables by recording the package's index, with term 1, in
            // the live database. A machine restarted on that database finds the index and term
            // there.
            duckdb::MurreRecordReplicatedAppliedIndex(connection, group,
                                                      Parse(read_file(dir + "/state")).last_included_index, 1);
        };
        return f;
    }
};

// Installs the double's function table for the length of one test and clears it afterwards, so the
// lambdas are not left pointing at a destroyed fixture.
class meta_package : public ::testing::Test {
   protected:
    PackageDouble packages;
    TempDir tmp;
    void SetUp() override { duckdb::MurreSetMetaSnapshotFunctions(packages.Functions()); }
    void TearDown() override { duckdb::MurreSetMetaSnapshotFunctions({}); }

    // A group g1 source with two applied entries, captured at 2.
    std::unique_ptr<Node> Source(const std::string& key) {
        auto node = std::make_unique<Node>((tmp / "a.db").string(), (tmp / "a").string());
        node->Start("g1", LogKind::duckdb, key);
        node->Commit(1, Barrier("r1"));
        node->Commit(2, Barrier("r2"));
        return node;
    }
    // Moves the snapshot object by object and then applies it. The source must have captured one
    // already, because last_snapshot is dereferenced unchecked. A refused install shows as false,
    // with the reason in the receiver's LastApplyError.
    static bool Copy(MurreMemoryStateMachine& from, MurreMemoryStateMachine& to) {
        auto snapshot = from.last_snapshot();
        std::string bytes;
        std::uint64_t objects = 0;
        duckdb::MurreCopyLogicalSnapshot(from, &to, *snapshot, bytes, objects);
        return to.apply_snapshot(*snapshot);
    }
};

TEST_F(meta_package, CaptureChoosesTheExportAndKeepsItsWorkDirectory) {
    auto source = Source("k1");
    // The source has applied 2, so a capture at 1 is refused: this path accepts only the index the
    // database is at now.
    EXPECT_EQ(Capture(*source->machine, 1), "DuckDB-native NuRaft snapshot capture requires current applied index");
    struct Case {
        std::vector<duckdb::MurreSnapshotIdentity> identities;
        const char* call;
    };
    // Only a single identity with a non-empty tenant leads to the scoped export. No identity, two
    // identities or an empty tenant fall back to exporting the whole group.
    const std::vector<Case> cases = {
        {{}, "export_group nuraft-duckdb-snapshot-2 1"},
        {{{"c1", "7"}}, "export_artifacts c1 7"},
        {{{"c1", "7"}, {"c2", "8"}}, "export_group nuraft-duckdb-snapshot-2 1"},
        {{{"c1", ""}}, "export_group nuraft-duckdb-snapshot-2 1"},
    };
    for (auto& c : cases) {
        packages.identities = c.identities;
        packages.calls.clear();
        // A work directory left by the previous capture is replaced.
        ASSERT_EQ(Capture(*source->machine, 2), "");
        EXPECT_EQ(packages.calls, std::vector<std::string>{c.call});
        EXPECT_TRUE(fs::exists(source->File("nuraft-duckdb-snapshot-2/state")));
    }
    std::string blob;
    // The cast reaches the blob reader of the concrete DuckDB store and also proves that the node
    // was started on one.
    ASSERT_TRUE(std::dynamic_pointer_cast<duckdb::MurreDuckDBLogStore>(source->log)->ReadSnapshotBlob(blob));
    EXPECT_EQ(blob.substr(0, 6), "ESDM" + Le(1, 2));
    // The descriptor must announce exactly the stored bytes, since a receiver refuses more bytes
    // than the announced size.
    EXPECT_EQ(source->machine->last_snapshot()->size(), blob.size());
}

TEST_F(meta_package, InstallIntoAFreshGroupAndRestart) {
    auto source = Source("k1");
    ASSERT_EQ(Capture(*source->machine, 2), "");
    Node target((tmp / "b.db").string(), (tmp / "b").string());
    target.Start("g1", LogKind::duckdb, "k1");
    int applied_calls = 0;
    target.machine->on_applied = [&] { applied_calls++; };
    // Drops the source's own export so that the comparison below sees the install's calls alone.
    packages.calls.clear();
    ASSERT_TRUE(Copy(*source->machine, *target.machine)) << target.machine->LastApplyError();
    EXPECT_EQ(packages.calls, (std::vector<std::string>{"unpack nuraft-duckdb-install-2", "install g1"}));
    // Unlike the capture's work directory, the one used for an install is removed once it
    // succeeds.
    EXPECT_FALSE(fs::exists(target.File("nuraft-duckdb-install-2")));
    // One notification covers the whole install, although the snapshot stands for two entries.
    EXPECT_EQ(applied_calls, 1);
    EXPECT_EQ(target.machine->last_commit_index(), 2u);
    // The state lives in the database here, so no payloads are kept for replay.
    EXPECT_TRUE(target.machine->payload_history.empty());
    // The restart reads the package's index from the blob store and the term from the database.
    target.Restart("g1", LogKind::duckdb, "k1");
    EXPECT_EQ(target.machine->last_commit_index(), 2u);
    auto s = target.machine->last_snapshot();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->get_last_log_idx(), 2u);
    EXPECT_EQ(s->get_last_log_term(), 1u);
    EXPECT_EQ(target.log->start_index(), 3u) << "compacted through the snapshot";
    // The group goes on applying after it.
    target.Commit(3, Barrier("r3"));
    duckdb::Connection connection(*target.database);
    EXPECT_EQ(duckdb::MurreReadReplicatedAppliedIndex(connection, "g1"), 3u);
}

TEST_F(meta_package, RefusedInstalls) {
    auto source = Source("");
    ASSERT_EQ(Capture(*source->machine, 2), "");
    struct Case {
        const char* name;
        std::string group;
        bool files;
        const char* error;
    };
    // In the first case the package carries g1 while the machine belongs to g2. In the second the
    // group matches, but without a file system and directory there is nowhere to unpack.
    const std::vector<Case> cases = {
        {"another group", "g2", true, "DuckDB-native NuRaft snapshot metadata mismatch"},
        {"no data directory", "g1", false,
         "DuckDB-native NuRaft snapshot install requires a durable artifact directory"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto database = std::make_unique<duckdb::DuckDB>(nullptr);
        auto files = LocalFs();
        auto log = std::make_shared<BlobLog>();
        // The machine gets a raw pointer to the file system and a reference to the database, so
        // both are declared before it and destroyed after it.
        MurreMemoryStateMachine target(*database->instance, c.group, c.files ? files.get() : nullptr,
                                       c.files ? dir.path().string() : "", log, "");
        EXPECT_FALSE(Copy(*source->machine, target));
        EXPECT_EQ(target.LastApplyError(), c.error);
        EXPECT_EQ(target.failed_install_count, 1u);
        EXPECT_EQ(target.last_commit_index(), 0u);
    }
}

TEST_F(meta_package, AnInstallWhoseStoringFailsFinishesOnTheRetry) {
    auto source = Source("k1");
    ASSERT_EQ(Capture(*source->machine, 2), "");
    auto database = std::make_unique<duckdb::DuckDB>(nullptr);
    auto files = LocalFs();
    auto log = std::make_shared<BlobLog>();
    TempDir dir;
    MurreMemoryStateMachine target(*database->instance, "g1", files.get(), dir.path().string(), log, "k1");
    // One save fails and the next succeeds, which puts the failure after the install into the
    // database but before the bytes are stored.
    log->failing_saves = 1;
    EXPECT_FALSE(Copy(*source->machine, target));
    EXPECT_EQ(target.LastApplyError(), "snapshot blob store is full");
    EXPECT_EQ(target.last_commit_index(), 2u) << "the live database was installed";
    // With the log emptied, any second unpack or install would show up. The retry must skip both
    // because the database already stands at index 2.
    packages.calls.clear();
    EXPECT_TRUE(Copy(*source->machine, target));
    EXPECT_TRUE(packages.calls.empty()) << "the retry stores the bytes only";
    EXPECT_EQ(target.failed_install_count, 1u);
    EXPECT_EQ(log->blob.substr(0, 4), "ESDM");
}

}  // namespace
}  // namespace murre_meta_test
