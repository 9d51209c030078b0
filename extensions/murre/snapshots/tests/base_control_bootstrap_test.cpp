// The base control group's bootstrap: its input refusals, and each pairing of local state and
// policy, with real seeds, physical catalogs and object uploads made by qm-harness.
#include <gtest/gtest.h>

#include "extensions/murre/snapshots/tests/snapshot_test_util.hpp"
#include "extensions/murre/storage/physical_catalog_registry.hpp"

namespace base_control_bootstrap_test {

namespace stdfs = std::filesystem;
using snapshot_test::Harness;
using snapshot_test::RunResult;
using snapshot_test::ScratchDir;

// Two canonical UUIDs that differ in their first two digits, so swapping them tests identity and
// not format.
const std::string kUuid = "5a0b6c9e-3f1d-4c2b-9a7e-0d1c2b3a4f5e";
const std::string kOther = "0b0b6c9e-3f1d-4c2b-9a7e-0d1c2b3a4f5e";

// Returns the last line without its newline: "note\nmissing,0\n" gives "missing,0". With a single
// line rfind returns npos, and npos + 1 wraps to 0, which keeps the whole text.
std::string Last(const RunResult& run) {
    auto out = run.out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out.substr(out.rfind('\n') + 1);
}

// Gives each test three exported artifacts and the paths a bootstrap run needs. The log starts out
// absent, and Seed and Physical put the two halves of local state into it separately, so a test
// can make them disagree.
class Bootstrap : public ::testing::Test {
   protected:
    ScratchDir t;
    std::string log, work, prefix, target;
    void SetUp() override {
        log = t / "log";
        work = t / "work";
        // Epoch 3, group g0, catalog kUuid and owner 1 in this path match the defaults of Run; a
        // test that changes one side alone creates a mismatch.
        prefix = t / ("os/epochs/3/groups/g0/" + kUuid + "/1/x");
        auto local = duckdb::FileSystem::CreateLocal();
        // Asks the registry for the path, so a catalog planted by a test lies where the registry
        // places that group's catalog.
        target = duckdb::MurrePhysicalCatalogRegistry::CatalogPathForGroup(*local, log + "/catalogs", "g0");
        // x42 and x41 are the same catalog at indexes 42 and 41, for the ahead and behind cases;
        // xo is another catalog at 42.
        for (auto [name, catalog, index] :
             {std::tuple{"x42", kUuid, "42"}, {"x41", kUuid, "41"}, {"xo", kOther, "42"}}) {
            const auto run = Harness({"open", t / (std::string(name) + ".db"), "fixture", "g0", catalog, "1", index,
                                      "3", "20", "export", t / name, "g0", catalog, "1"});
            // A fatal failure in SetUp keeps the test body from running without its fixtures.
            ASSERT_EQ(run.status, 0) << run.out;
        }
    }
    // An empty p selects the fixture's prefix, which is why most rows of the refusal table leave
    // theirs empty.
    RunResult Run(const std::string& policy, const std::string& p = "", const std::string& catalog = kUuid,
                  const std::string& owner = "1", const std::string& epoch = "3") {
        return Harness({"bootstrap", log, "g0", catalog, owner, epoch, p.empty() ? prefix : p, work, "key=k", policy});
    }
    // Writes a seed into the log without placing a catalog. A failed assertion here returns from
    // the helper, not from the calling test.
    void Seed(const std::string& dir, const std::string& catalog = kUuid) {
        const auto run = Harness({"seed", t / dir, log, "g0", catalog, "1", "key=k"});
        ASSERT_EQ(run.status, 0) << run.out;
    }
    // Places an exported catalog at the group's target path without touching the seed. The parent
    // directory may be missing after a test clears the log.
    void Physical(const std::string& dir) {
        stdfs::create_directories(log + "/catalogs");
        const auto run = Harness({"managed-swap", t / dir, target, "g0", kUuid, "1"});
        ASSERT_EQ(run.status, 0) << run.out;
    }
};

TEST_F(Bootstrap, InputsAreRefusedBeforeAnythingIsRead) {
    struct Case {
        std::string catalog, owner, epoch, prefix, text;
    };
    const std::string upper = "5A0B6C9E-3F1D-4C2B-9A7E-0D1C2B3A4F5E";
    // Each row spoils one input and keeps the rest valid, so the expected text points to that
    // input. 4294967296 is 2^32, one above the largest u32; the last two prefixes lack the
    // "epochs" part and name another group.
    const Case cases[] = {
        {upper, "1", "3", "", "requires a canonical catalog UUID"},
        {"5a0b6c9e3f1d4c2b9a7e0d1c2b3a4f5e", "1", "3", "", "requires a canonical catalog UUID"},
        {kUuid, "0", "3", "", "requires a canonical non-zero u32 owner"},
        {kUuid, "4294967296", "3", "", "requires a canonical non-zero u32 owner"},
        {kUuid, "+1", "3", "", "requires a canonical non-zero u32 owner"},
        {kUuid, "01", "3", "", "requires a canonical non-zero u32 owner"},
        {kUuid, "1", "4", "", "does not match the requested recovery epoch and identity"},
        {kUuid, "1", "0", "", "does not match the requested recovery epoch and identity"},
        {kUuid, "1", "3", t / ("3/groups/g0/" + kUuid + "/1/x"), "does not match the requested recovery epoch"},
        {kUuid, "1", "3", t / ("epochs/3/groups/g9/" + kUuid + "/1/x"), "does not match the requested recovery"},
    };
    for (auto& c : cases) {
        // Two policies with different needs must give the same refusal, which shows that the
        // inputs are judged before the policy acts.
        for (auto* policy : {"inspect", "restore_from_object"}) {
            const auto run = Run(policy, c.prefix, c.catalog, c.owner, c.epoch);
            EXPECT_EQ(run.status, 1) << c.text;
            EXPECT_NE(run.out.find(c.text), std::string::npos) << c.catalog << " " << c.owner << ": " << run.out;
        }
    }
    EXPECT_NE(Run("nope").out.find("policy must be inspect, join_live_peer, initialize_new, or restore_from_object"),
              std::string::npos);
    auto run = Harness({"bootstrap", "s3://b/log", "g0", kUuid, "1", "3", prefix, work, "key=k", "inspect"});
    EXPECT_NE(run.out.find("log and work directories must be local storage"), std::string::npos) << run.out;
    // None of the runs above may have created the log directory.
    EXPECT_FALSE(stdfs::exists(log));
}

// The blocks build on each other: the log, the catalog and the uploaded object stay in place from
// one to the next unless removed, so their order matters.
TEST_F(Bootstrap, EachLocalStateMeetsItsPolicy) {
    // Nothing local.
    EXPECT_EQ(Last(Run("inspect")), "missing,0");
    EXPECT_EQ(Last(Run("join_live_peer")), "join_live_peer,0");
    EXPECT_EQ(Last(Run("initialize_new")), "initialize_new,0");
    // Nothing has been uploaded yet, so a restore finds no frontier to start from.
    auto run = Run("restore_from_object");
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.out.find("has no durability frontier"), std::string::npos) << run.out;
    EXPECT_FALSE(stdfs::exists(work + "/base-control-restore-"));

    // Restored from the tier: the seed and the catalog agree afterwards.
    ASSERT_EQ(Harness({"upload", t / "x42", prefix, "g0", kUuid, "1", "key=k"}).status, 0);
    EXPECT_EQ(Last(Run("restore_from_object")), "restore_from_object,42");
    EXPECT_TRUE(stdfs::is_empty(work));
    EXPECT_EQ(Last(Run("inspect")), "retained_local,42");
    // Local state now stands at 42 as the tier does, so the same policy reports the retained copy
    // instead of restoring again.
    EXPECT_EQ(Last(Run("restore_from_object")), "retained_local,42");

    // The catalog behind its seed is rebuilt from the seed.
    stdfs::remove(target);
    Physical("x41");
    // The first inspect rebuilds the catalog and the second finds it settled, so the repair lasts
    // beyond the run that made it.
    EXPECT_EQ(Last(Run("inspect")), "recovered_seed,42");
    EXPECT_EQ(Last(Run("inspect")), "retained_local,42");
    EXPECT_TRUE(stdfs::is_empty(work));

    // A seed behind the catalog, and no log that holds its frontier.
    stdfs::remove_all(log);
    Physical("x42");
    Seed("x41");
    for (auto* policy : {"inspect", "join_live_peer"}) {
        run = Run(policy);
        EXPECT_NE(run.out.find("base-control physical frontier has no matching durable consensus state"),
                  std::string::npos)
            << policy << ": " << run.out;
    }
    // The tier holds only 41: older than the catalog.
    const auto old_prefix = t / ("os2/epochs/3/groups/g0/" + kUuid + "/1/x");
    ASSERT_EQ(Harness({"upload", t / "x41", old_prefix, "g0", kUuid, "1", "key=k"}).status, 0);
    run = Run("restore_from_object", old_prefix);
    EXPECT_NE(run.out.find("base-control object restore frontier is older than the retained physical frontier"),
              std::string::npos)
        << run.out;
    EXPECT_TRUE(stdfs::is_empty(work));
    // The default prefix still holds the upload at 42, which is not older than the catalog, so the
    // same local state can be restored.
    EXPECT_EQ(Last(Run("restore_from_object")), "restore_from_object,42");
}

TEST_F(Bootstrap, ASeedOfAnotherScopeOrADamagedCatalogStopsAllButARestore) {
    // Seeds group g0 with the artifact of the other catalog, so the group matches and the catalog
    // identity does not.
    Seed("xo", kOther);
    for (auto* policy : {"inspect", "initialize_new"}) {
        const auto run = Run(policy);
        EXPECT_NE(run.out.find("base-control retained seed is invalid: base-control retained seed identity does not "
                               "match the requested control scope"),
                  std::string::npos)
            << run.out;
    }
    ASSERT_EQ(Harness({"upload", t / "x42", prefix, "g0", kUuid, "1", "key=k"}).status, 0);
    EXPECT_EQ(Last(Run("restore_from_object")), "restore_from_object,42");
    // Shows that the restore replaced the foreign seed; had it stayed, inspect would refuse as it
    // did above.
    EXPECT_EQ(Last(Run("inspect")), "retained_local,42");

    // Not a database at all.
    stdfs::remove_all(log);
    stdfs::create_directories(log + "/catalogs");
    snapshot_test::WriteFile(target, "not a database file");
    auto run = Run("inspect");
    // The text after the colon is left open, as it comes from the failure to open the file.
    EXPECT_NE(run.out.find("base-control physical target is invalid: "), std::string::npos) << run.out;
    // A fresh, empty catalog counts as none.
    stdfs::remove(target);
    // Opening the path creates a valid database with no group in it, unlike the damaged file
    // before.
    ASSERT_EQ(Harness({"open", target, "digest", "g0"}).status, 0);
    EXPECT_EQ(Last(Run("inspect")), "missing,0");
}

}  // namespace base_control_bootstrap_test
