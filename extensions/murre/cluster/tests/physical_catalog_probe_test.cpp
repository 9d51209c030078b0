// The lifecycle isolation probe on real roots.
#include "extensions/murre/probes/cluster/physical_catalog_probe.hpp"
#include "extensions/murre/cluster/tests/physical_catalog_test_support.hpp"

namespace physical_catalog_test {
namespace {

TEST_F(PhysicalCatalogTest, ProbePassesOnAFreshRootAndFailsARerun) {
    auto root = dir / "probe";
    std::filesystem::create_directories(root);
    EXPECT_TRUE(MurreProbePhysicalCatalogLifecycleIsolationForTesting(*db->instance, root.string()));
    // The probe leaves its files on disk, under names built from the digests of its group ids. The
    // rerun below depends on them.
    EXPECT_TRUE(std::filesystem::exists(root / "catalog-group-6c8bd0c923b1cb4f.duckdb"));
    EXPECT_TRUE(std::filesystem::exists(root / "catalog-group-43357a2d5f862634.duckdb"));
    EXPECT_FALSE(MurrePhysicalCatalogRegistry::PrepareHoldActiveForTesting());

    // The second run attaches the files of the first, where the schema it wants to create already
    // exists. The probe therefore needs a fresh root for each run.
    auto rerun = Refusal([&] { MurreProbePhysicalCatalogLifecycleIsolationForTesting(*db->instance, root.string()); });
    EXPECT_EQ(rerun.rfind("physical catalog create user scope schema failed: ", 0), 0u) << rerun;
    // The probe's registry is gone with it: nothing stays attached, and the database still works.
    Connection control(*db);
    EXPECT_EQ(Sql(control, "SELECT count(*) FROM duckdb_databases() WHERE database_name LIKE 'murre_group_%'"), "ok 0");
}

TEST_F(PhysicalCatalogTest, ProbeRefusesEmptyAndMissingRoots) {
    // An empty root is refused by the probe's own check, before any attach is tried.
    EXPECT_EQ(Refusal([&] { MurreProbePhysicalCatalogLifecycleIsolationForTesting(*db->instance, ""); }),
              "physical catalog lifecycle probe requires a root directory");
    auto missing = (dir / "missing").string();
    // A root that does not exist gets as far as the first attach and fails there.
    auto refusal = Refusal([&] { MurreProbePhysicalCatalogLifecycleIsolationForTesting(*db->instance, missing); });
    EXPECT_EQ(refusal.rfind("physical catalog ATTACH catalog group failed: ", 0), 0u) << refusal;
    // The probe must not create the root it was given.
    EXPECT_FALSE(std::filesystem::exists(missing));
}

}  // namespace
}  // namespace physical_catalog_test
