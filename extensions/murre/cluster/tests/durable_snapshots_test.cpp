/*
 * Checks how ConfigureDurableGroupSnapshots fills a group's config from a directory, the applied
 * index in the catalog, the retained log and a scripted snapshot read. The tests record an applied
 * index and attach a log engine first, then configure and look at which hooks and seed fields were
 * set, or at the refusal text. A snapshot found by the read settles the matter; without one, the
 * log must still hold the applied entry.
 */
#include <gtest/gtest.h>

#include "duckdb.hpp"
#include "extensions/murre/apply/replicated/replicated_apply_spine.hpp"
#include "extensions/murre/cluster/durable_group_snapshots.hpp"
#include "extensions/murre/cluster/tests/activation_fixture.hpp"
#include "extensions/murre/raft/log/duckdb/duckdb_block_store.hpp"

namespace duckdb {
namespace {

using activation_test::ErrorOf;

using activation_test::Node;

// Replaces the seeded snapshot read and keeps the fixture's other functions. The replacement
// captures this, so the object must outlive the functions made from it.
struct Snapshots {
    bool seeded = false;
    std::uint64_t seeded_index = 0;
    int reads = 0;
    MurreDurableSnapshotFunctions Functions() {
        auto f = Node().Factories().snapshots;
        f.read_seeded_snapshot = [this](DatabaseInstance&, FileSystem&, const std::string&, const std::string&,
                                        const std::string&, bool, std::uint64_t& index, std::uint64_t& term,
                                        std::string& payload) {
            // Counted before the decision, so a read that finds nothing is seen too.
            ++reads;
            if (!seeded) return false;
            index = seeded_index, term = 3, payload = "seeded";
            return true;
        };
        return f;
    }
};

// A log engine on disk holding entries 1..last of the group, compacted through `compacted`.
std::shared_ptr<MurreMultiRaftLogEngine> LogWith(FileSystem& fs, const std::string& dir, const std::string& group,
                                                 std::uint64_t last, std::uint64_t compacted) {
    // The group is registered and recovered before the first append. In a new directory the
    // entries take the indexes from 1 to last.
    auto engine = MurreCreateDuckDBMultiRaftLogEngine(fs, dir, "test-key");
    engine->RegisterGroup(group);
    engine->RecoverGroup(group);
    for (std::uint64_t i = 1; i <= last; ++i)
        engine->Append(group, std::make_shared<nuraft::log_entry>(1, nuraft::buffer::from_string("e")));
    engine->Flush(group);
    // Zero means no compaction. With last 45 and compacted 44, entry 45 alone remains.
    if (compacted) engine->CompactThrough(group, compacted);
    return engine;
}

// Sets the applied index in the catalog, which the configuration compares with what the log still
// holds.
void RecordApplied(DuckDB& db, const std::string& group, std::uint64_t index) {
    Connection c(db);
    MurreRecordReplicatedAppliedIndex(c, group, index, 1);
}

TEST(ActivationDurableSnapshots, EmptyDirectoryStaysInMemory) {
    DuckDB db(nullptr);
    Snapshots s;
    MurreMultiRaftGroupConfig config;
    // The empty directory is the switch: no hook is set and the snapshot read is not even tried,
    // which the count of 0 confirms.
    ConfigureDurableGroupSnapshots(config, *db.instance, db.GetFileSystem(), "", "g", "k", true, nullptr, {},
                                   s.Functions());
    EXPECT_FALSE(config.load_config || config.persist_config || config.load_state || config.persist_state ||
                 config.seed_snapshot_loader || config.snapshot_persistence);
    EXPECT_EQ(config.seed_snapshot_index, 0u);
    EXPECT_EQ(s.reads, 0);
}

TEST(ActivationDurableSnapshots, FreshNodeGetsEverythingAndSeededSnapshotsPreload) {
    DuckDB db(nullptr);
    // Needed here for its directory; no activation is started.
    Node dirs;
    Snapshots s;
    MurreMultiRaftGroupConfig config;
    ConfigureDurableGroupSnapshots(config, *db.instance, db.GetFileSystem(), dirs.dir, "g", "k", true, nullptr, {},
                                   s.Functions());
    EXPECT_TRUE(config.load_config && config.persist_config && config.load_state && config.persist_state &&
                config.seed_snapshot_loader && config.snapshot_persistence);
    // The read found nothing and no index has been applied, so a fresh node starts with seed index
    // 0 and without a refusal.
    EXPECT_EQ(config.seed_snapshot_index, 0u);

    // A retained snapshot behind the catalog's applied index is still loaded; no reseed check.
    RecordApplied(db, "g", 42);
    s.seeded = true;
    s.seeded_index = 30;
    MurreMultiRaftGroupConfig seeded;
    ConfigureDurableGroupSnapshots(seeded, *db.instance, db.GetFileSystem(), dirs.dir, "g", "k", true, nullptr, {},
                                   s.Functions());
    // The snapshot at 30 is taken although the catalog has applied 42, and no log engine is
    // attached that could hold the entries between.
    EXPECT_EQ(seeded.seed_snapshot_index, 30u);
    EXPECT_EQ(seeded.seed_snapshot_term, 3u);
    EXPECT_EQ(seeded.seed_snapshot_payload, "seeded");
    std::uint64_t index = 0, term = 0;
    std::string payload;
    // The loader can be called later on its own and gives the same snapshot as the preloaded
    // fields.
    EXPECT_TRUE(seeded.seed_snapshot_loader(index, term, payload));
    EXPECT_EQ(index, 30u);
    EXPECT_EQ(term, 3u);
    EXPECT_EQ(payload, "seeded");
}

TEST(ActivationDurableSnapshots, AppliedEntriesTheLogNoLongerHoldsNeedAReseed) {
    DuckDB db(nullptr);
    auto& fs = db.GetFileSystem();
    Node dirs;
    Snapshots s;
    RecordApplied(db, "g", 42);
    {
        MurreMultiRaftGroupConfig config;
        // Entries 1 to 45 are all kept, so applied entry 42 is there and the configuration
        // succeeds. The engine has to be in the config before the call, as that is where the check
        // finds it.
        config.log_engine = LogWith(fs, dirs.dir + "/kept", "g", 45, 0);
        EXPECT_EQ(ErrorOf([&] {
                      ConfigureDurableGroupSnapshots(config, *db.instance, fs, dirs.dir, "g", "k", true, nullptr, {},
                                                     s.Functions());
                  }),
                  "");
        EXPECT_TRUE(config.snapshot_persistence);
    }
    {
        MurreMultiRaftGroupConfig config;
        // Compacting through 44 removes entry 42, and there is no snapshot to replace it, so
        // starting would leave a gap. A directory of its own keeps this log apart from the one
        // above.
        config.log_engine = LogWith(fs, dirs.dir + "/compacted", "g", 45, 44);
        EXPECT_EQ(ErrorOf([&] {
                      ConfigureDurableGroupSnapshots(config, *db.instance, fs, dirs.dir, "g", "k", true, nullptr, {},
                                                     s.Functions());
                  }),
                  "multi-raft group 'g' has applied index 42 but no addressed snapshot or retained applied log "
                  "entry; snapshot reseed required");
        // The loaders are in, the preparer is not.
        EXPECT_TRUE(config.load_config);
        EXPECT_FALSE(config.snapshot_persistence);
    }
}

TEST(ActivationDurableSnapshots, MissingSnapshotFunctionsRefuseByName) {
    DuckDB db(nullptr);
    Node dirs;
    MurreMultiRaftGroupConfig config;
    // An empty function set is refused with the name of the missing function, before a call to an
    // empty std::function could throw an error that names nothing.
    EXPECT_EQ(ErrorOf([&] {
                  ConfigureDurableGroupSnapshots(config, *db.instance, db.GetFileSystem(), dirs.dir, "g", "k", true,
                                                 nullptr, {}, MurreDurableSnapshotFunctions{});
              }),
              "MurreReadNuRaftSeededSnapshotPayload is not available in this build");
}

}  // namespace
}  // namespace duckdb
