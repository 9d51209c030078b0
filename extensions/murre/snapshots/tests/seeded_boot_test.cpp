// A group seeded from a snapshot boots with its log starting after it, and the harness's seed
// lines write, rewrite and read the record.
#include <gtest/gtest.h>

#include "duckdb.hpp"
#include "extensions/murre/probes/snapshot/boot_floor/boot_floor_probe.hpp"
#include "extensions/murre/snapshots/tests/snapshot_test_util.hpp"

namespace seeded_boot_test {

using snapshot_test::Harness;
using snapshot_test::ScratchDir;

// Checks that a group seeded at index 42 starts its log at 43, through the probe called directly
// and then through the harness. The second test takes one log directory through the seed commands,
// and their order matters: it seeds, repeats the seeding, reads the record, and damages it last,
// since no later read can succeed.
TEST(SeededBoot, TheLogOfASnapshotAt42StartsAt43) {
    ScratchDir t;
    duckdb::DuckDB db(nullptr);
    auto& fs = duckdb::FileSystem::GetFileSystem(*db.instance);
    // The test creates neither a nor b, so the probe has to make the directories itself.
    const auto dir = t / "a/b";
    EXPECT_EQ(duckdb::MurreNuRaftSeededBootFloorProbe(*db.instance, fs, dir),
              "snapshot_index=42,start_index=43,next_slot=43");
    EXPECT_TRUE(std::filesystem::exists(dir + "/raft-snapshot.bin"));
    // Again over the file it left.
    EXPECT_EQ(duckdb::MurreNuRaftSeededBootFloorProbe(*db.instance, fs, dir),
              "snapshot_index=42,start_index=43,next_slot=43");
    auto run = Harness({"boot-floor", t / "c"});
    EXPECT_EQ(run.out, "snapshot_index=42,start_index=43,next_slot=43\n");
}

TEST(SeededBoot, HarnessSeedsOnceReadsAndRefusesADamagedRecord) {
    ScratchDir t;
    auto run = Harness({"open", t / "a.db", "fixture", "g1",   "c1",    "7",       "42", "3",  "20", "export", t / "x",
                        "g1",   "c1",       "7",       "seed", t / "x", t / "log", "g1", "c1", "7",  "key=k"});
    ASSERT_EQ(run.status, 0) << run.out;
    // Cuts off what open and export printed but keeps the line end, so the text can be compared
    // with the whole output of the second seeding.
    const auto seeded = run.out.substr(run.out.rfind("seeded,"));
    EXPECT_EQ(seeded.rfind("seeded,42,", 0), 0u) << run.out;
    run = Harness({"seed", t / "x", t / "log", "g1", "c1", "7", "key=k"});
    EXPECT_EQ(run.out, seeded);
    run = Harness({"read-seed", t / "log", "g1", "key=k"});
    EXPECT_EQ(run.out.rfind("seed index=42 term=3 bytes=", 0), 0u) << run.out;
    // A group without a record is a normal answer, not a failure.
    EXPECT_EQ(Harness({"read-seed", t / "log", "g2", "key=k"}).out, "seed none\n");
    std::string record;
    // The file name carries a hash of the group id, so the record is found by its prefix; one
    // group was seeded, so there is one match.
    for (auto& entry : std::filesystem::directory_iterator(t / "log")) {
        if (entry.path().filename().string().rfind("raft-snapshot-group-", 0) == 0) record = entry.path();
    }
    ASSERT_FALSE(record.empty());
    {
        std::fstream f(record, std::ios::in | std::ios::out | std::ios::binary);
        // Flipping a bit of the last byte keeps the length right, so the refusal has to come from
        // the checksum.
        f.seekg(-1, std::ios::end);
        char c = 0;
        f.read(&c, 1);
        c = static_cast<char>(c ^ 1);
        f.seekp(-1, std::ios::end);
        f.write(&c, 1);
    }
    run = Harness({"read-seed", t / "log", "g1", "key=k"});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.out.find("durable Raft state checksum mismatch"), std::string::npos) << run.out;
}

}  // namespace seeded_boot_test
