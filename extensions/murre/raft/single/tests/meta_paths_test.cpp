// A named group's snapshot end to end with the real packages: captured as an encrypted
// package in the DuckDB log store, copied object by object into a fresh group, installed,
// restarted and applied on.
#include <gtest/gtest.h>

#include "extensions/murre/apply/replicated/replicated_apply_spine.hpp"
#include "extensions/murre/raft/single/tests/meta_test_support.hpp"

namespace murre_meta_test {
namespace {

// Builds the entry that ties group g1 to a catalog and tenant 7. The test commits it at index 1,
// ahead of the table creation.
std::string Binding() {
    duckdb::MurreReplicatedEntry e;
    e.group_id = "g1";
    e.payload = "g1";
    e.catalog_group = "cg1";
    e.catalog_id = kCatalog;
    e.tenant_id = "7";
    e.session_id = "s1";
    e.payload_type = static_cast<std::uint32_t>(duckdb::MurreReplicatedPayloadType::CATALOG_SCOPE_BINDING);
    e.request_id = "bind-1";
    return duckdb::MurreEncodeReplicatedEntry(e);
}

// Reads the index recorded in the database, not the machine's counter, so a test can check that
// the two agree.
std::uint64_t DatabaseIndex(Node& node) {
    duckdb::Connection connection(*node.database);
    return duckdb::MurreReadReplicatedAppliedIndex(connection, "g1");
}

// Passes the number of objects back to the caller and drops the bytes. The source needs a captured
// snapshot, and the result is that of the install, not of the copy.
bool CopyInto(MurreMemoryStateMachine& from, MurreMemoryStateMachine& to, std::uint64_t& objects) {
    auto snapshot = from.last_snapshot();
    std::string bytes;
    duckdb::MurreCopyLogicalSnapshot(from, &to, *snapshot, bytes, objects);
    return to.apply_snapshot(*snapshot);
}

TEST(meta_paths, NamedGroupEncryptedPackageEndToEnd) {
    TempDir tmp;
    Node source((tmp / "a.db").string(), (tmp / "a").string());
    source.Start("g1", LogKind::duckdb, "k1");
    source.Commit(1, Binding());
    source.Commit(2, CreateTable("create", "t"));
    source.CommitConfig(3);
    // The configuration entry at 3 moves the index but is not counted, so two entries are applied
    // while the snapshot is taken at 3.
    ASSERT_EQ(source.machine->applied_count, 2u) << source.machine->LastApplyError();
    ASSERT_EQ(Capture(*source.machine, 3), "");
    std::string blob;
    ASSERT_TRUE(std::dynamic_pointer_cast<duckdb::MurreDuckDBLogStore>(source.log)->ReadSnapshotBlob(blob));
    EXPECT_EQ(blob.substr(0, 4), "ESDM");

    // Another key cannot open it: refused and counted, the group untouched.
    {
        Node stranger((tmp / "x.db").string(), (tmp / "x").string());
        stranger.Start("g1", LogKind::duckdb, "k2");
        std::uint64_t objects = 0;
        // The transfer itself goes through, since the objects are only collected. The wrong key is
        // noticed when the package is opened during apply_snapshot.
        EXPECT_FALSE(CopyInto(*source.machine, *stranger.machine, objects));
        EXPECT_EQ(stranger.machine->failed_install_count, 1u);
        EXPECT_EQ(stranger.machine->last_commit_index(), 0u);
    }

    Node target((tmp / "b.db").string(), (tmp / "b").string());
    target.Start("g1", LogKind::duckdb, "k1");
    std::uint64_t objects = 0;
    ASSERT_TRUE(CopyInto(*source.machine, *target.machine, objects)) << target.machine->LastApplyError();
    // The object count is the blob size divided by the object size, rounded up. With objects of
    // 65,536 bytes, 65,536 bytes need 1 and 65,537 need 2.
    EXPECT_EQ(objects,
              (blob.size() + duckdb::kMurreLogicalSnapshotObjectBytes - 1) / duckdb::kMurreLogicalSnapshotObjectBytes);
    EXPECT_EQ(target.machine->last_commit_index(), 3u);
    // The database must hold 3 and not 2, though entry 3 was only a configuration change.
    // Otherwise a restart would resume behind the snapshot.
    EXPECT_EQ(DatabaseIndex(target), 3u);
    EXPECT_FALSE(std::filesystem::exists(target.File("nuraft-duckdb-install-3")));

    target.Restart("g1", LogKind::duckdb, "k1");
    EXPECT_EQ(target.machine->last_commit_index(), 3u);
    ASSERT_TRUE(target.machine->last_snapshot());
    EXPECT_EQ(target.machine->last_snapshot()->get_last_log_idx(), 3u);
    // The installed table takes the group's next entries.
    target.Commit(4, Barrier("after"));
    EXPECT_EQ(DatabaseIndex(target), 4u);
    EXPECT_EQ(target.machine->LastApplyError(), "");
    duckdb::Connection connection(*target.database);
    // The table was created only on the source, so finding it here shows that the package carried
    // it over. Exactly one means the restart did not create it again.
    auto tables = connection.Query("SELECT count(*) FROM duckdb_tables() WHERE table_name = 't'");
    ASSERT_FALSE(tables->HasError()) << tables->GetError();
    EXPECT_EQ(tables->GetValue(0, 0).GetValue<int64_t>(), 1);
}

}  // namespace
}  // namespace murre_meta_test
