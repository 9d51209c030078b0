// The registry's states and operations on real files: preparation, identity, apply open and
// the closes, with the refusals of bad refs and bad files.
#include <unistd.h>

#include "extensions/murre/cluster/tests/physical_catalog_test_support.hpp"

namespace physical_catalog_test {
namespace {

// The setup switch in the test builds each state through public calls. Detached is an open
// followed by a successful close, so the group keeps its record with one attach and one detach
// already counted. Closing is an open whose close was refused because a read lease was still held.
enum class Start { absent, detached, prepared, open, closing };
enum class Op { prepare, open, close_apply, close_prepared };

// One row is one operation applied to one starting state, with everything that must be true
// afterwards. The counters are totals for the case and include what the setup did.
struct LifecycleCase {
    Start start;
    Op op;
    std::string result;  // "true", "false", "ok" or the refusal
    // The three characters come from Flags, so "AO-" means attached with an apply owner and no
    // detach waiting. An empty string means the registry must have no record of the group, and
    // then the two counters are not compared.
    std::string flags;   // attached, apply_open, detach_pending
    uint64_t attaches;
    uint64_t detaches;
};

TEST_F(PhysicalCatalogTest, LifecycleTable) {
    const std::string owner = "physical catalog group 'g' already has an apply owner";
    // Detached plus open gives 2 and 1: the setup attached and detached once, and the operation
    // attaches again. Closing plus open stays at 1 and 0, because the open takes the pending
    // detach back and keeps the existing attachment, while closing plus prepare leaves the detach
    // pending. Close_prepared on an open catalog returns true yet leaves the apply owner in place.
    // On an absent group the two closes differ: close_apply returns true, close_prepared false.
    const LifecycleCase cases[] = {
        {Start::absent, Op::prepare, "ok", "A--", 1, 0},
        {Start::absent, Op::open, "ok", "AO-", 1, 0},
        {Start::absent, Op::close_apply, "true", "", 0, 0},
        {Start::absent, Op::close_prepared, "false", "", 0, 0},
        {Start::detached, Op::prepare, "ok", "A--", 2, 1},
        {Start::detached, Op::open, "ok", "AO-", 2, 1},
        {Start::detached, Op::close_apply, "true", "---", 1, 1},
        {Start::detached, Op::close_prepared, "true", "---", 1, 1},
        {Start::prepared, Op::prepare, "ok", "A--", 1, 0},
        {Start::prepared, Op::open, "ok", "AO-", 1, 0},
        {Start::prepared, Op::close_apply, "true", "---", 1, 1},
        {Start::prepared, Op::close_prepared, "true", "---", 1, 1},
        {Start::open, Op::prepare, "ok", "AO-", 1, 0},
        {Start::open, Op::open, owner, "AO-", 1, 0},
        {Start::open, Op::close_apply, "true", "---", 1, 1},
        {Start::open, Op::close_prepared, "true", "AO-", 1, 0},
        {Start::closing, Op::prepare, "ok", "A-P", 1, 0},
        {Start::closing, Op::open, "ok", "AO-", 1, 0},
        {Start::closing, Op::close_apply, "false", "A-P", 1, 0},
        {Start::closing, Op::close_prepared, "false", "A-P", 1, 0},
    };
    int n = 0;
    for (auto& c : cases) {
        SCOPED_TRACE("case " + std::to_string(n++));
        // Every case needs zeroed counters, so it gets its own registry. The assignment also drops
        // the previous case's registry, which detaches its catalogs before the folder with their
        // files is removed and made again.
        registry = MurrePhysicalCatalogRegistry::Create(*db->instance);
        std::filesystem::remove_all(dir / "catalogs");
        std::filesystem::create_directories(dir / "catalogs");
        auto ref = Ref("g");
        // Declared outside the switch so that the closing state still has its reader while the
        // operation and the status checks run. Released earlier, it would no longer be what holds
        // the detach back.
        std::shared_ptr<MurrePhysicalCatalogReadLease> lease;
        switch (c.start) {
            case Start::absent:
                break;
            case Start::detached:
                registry->OpenApplyCatalog(ref);
                ASSERT_TRUE(registry->CloseApplyCatalog("g"));
                break;
            case Start::prepared:
                registry->PrepareCatalog(ref);
                break;
            case Start::open:
                registry->OpenApplyCatalog(ref);
                break;
            case Start::closing:
                registry->OpenApplyCatalog(ref);
                lease = registry->AcquireReadCatalog("g");
                ASSERT_TRUE(lease);
                // False is the expected answer here: the reader keeps the catalog attached, and
                // the close only marks the detach as pending.
                ASSERT_FALSE(registry->CloseApplyCatalog("g"));
                break;
        }
        std::string result;
        switch (c.op) {
            case Op::prepare:
                result = Refusal([&] { registry->PrepareCatalog(ref); });
                break;
            case Op::open:
                result = Refusal([&] { registry->OpenApplyCatalog(ref); });
                break;
            case Op::close_apply:
                result = registry->CloseApplyCatalog("g") ? "true" : "false";
                break;
            case Op::close_prepared:
                result = registry->ClosePreparedCatalog("g") ? "true" : "false";
                break;
        }
        // Refusal returns an empty string when nothing was thrown, which the table spells "ok".
        // The closes always fill in "true" or "false", so they never take that branch.
        EXPECT_EQ(result.empty() ? "ok" : result, c.result);
        MurrePhysicalCatalogStatus s;
        if (c.flags.empty()) {
            // Closing a group the registry has never seen must not create a record for it.
            EXPECT_FALSE(registry->TryStatus("g", s));
            continue;
        }
        ASSERT_TRUE(registry->TryStatus("g", s));
        EXPECT_EQ(Flags(s), c.flags);
        EXPECT_EQ(s.attach_count, c.attaches);
        EXPECT_EQ(s.detach_count, c.detaches);
        // Only the closing setup takes a lease, so the count is 1 there and 0 for the other
        // states.
        EXPECT_EQ(s.active_readers, lease ? 1u : 0u);
        lease.reset();
    }
}

TEST_F(PhysicalCatalogTest, RefusedRefsChangeNothing) {
    // Each of the three refs leaves one required field empty and fills the rest, so the refusal
    // can only come from that field. Prepare and open are both used, since both must check the
    // ref.
    EXPECT_EQ(Refusal([&] {
                  registry->PrepareCatalog({"", "c", "a", "p"});
              }),
              "physical apply catalog requires group, alias, and database path");
    EXPECT_EQ(Refusal([&] {
                  registry->OpenApplyCatalog({"g", "c", "", "p"});
              }),
              "physical apply catalog requires group, alias, and database path");
    EXPECT_EQ(Refusal([&] {
                  registry->PrepareCatalog({"g", "c", "a", ""});
              }),
              "physical apply catalog requires group, alias, and database path");
    // This runs before a valid ref is used, so an empty list proves that the refused calls left no
    // record behind.
    EXPECT_TRUE(registry->Statuses().empty());

    auto ref = Ref("g");
    registry->PrepareCatalog(ref);
    // Each copy changes a single field, the path in one and the alias in the other. A registry
    // that compared only one of the two would let the other copy through.
    auto moved = ref;
    moved.database_path = (dir / "elsewhere.duckdb").string();
    auto renamed = ref;
    renamed.physical_catalog_alias = "murre_group_other";
    for (auto& bad : {moved, renamed}) {
        EXPECT_EQ(Refusal([&] { registry->OpenApplyCatalog(bad); }),
                  "physical catalog group 'g' was reopened with a different alias or path");
    }
    // The record must still hold the first ref's alias and path, and the missing O shows that the
    // refused opens did not take apply ownership.
    auto s = Status("g");
    EXPECT_EQ(s.alias, ref.physical_catalog_alias);
    EXPECT_EQ(s.database_path, ref.database_path);
    EXPECT_EQ(Flags(s), "A--");
    EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere.duckdb"));

    // A second group under the first one's alias.
    auto thief = Ref("h");
    // Only the alias is taken over. The path stays the one derived for 'h', so the refusal is due
    // to the alias alone.
    thief.physical_catalog_alias = ref.physical_catalog_alias;
    EXPECT_EQ(Refusal([&] { registry->PrepareCatalog(thief); }),
              "physical catalog alias collision between groups 'g' and 'h'");
    EXPECT_FALSE(registry->FindCatalog("h"));
}

TEST_F(PhysicalCatalogTest, AMissingRootFailsTheAttachAndTheNextPreparationRetries) {
    auto ref = Ref("g", (dir / "missing").string());
    auto refusal = Refusal([&] { registry->PrepareCatalog(ref); });
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The rest of the message is the engine's own text and is not pinned down.
    EXPECT_EQ(refusal.rfind("physical catalog ATTACH catalog group failed: ", 0), 0u) << refusal;
    // A failed attach still leaves a record for the group, with no flag set and nothing counted.
    // The open further down reuses that record and brings the count to 1.
    EXPECT_EQ(Flags(Status("g")), "---");
    EXPECT_EQ(Status("g").attach_count, 0u);
    std::filesystem::create_directories(dir / "missing");
    registry->OpenApplyCatalog(ref);
    EXPECT_EQ(Flags(Status("g")), "AO-");
    EXPECT_EQ(Status("g").attach_count, 1u);
}

// Each bad file is refused, detached again, counted as no attach and left as it was.
TEST_F(PhysicalCatalogTest, BadFilesAreRefusedAndLeftUntouched) {
    // This group supplies a genuine catalog file that carries another group's identity. The cases
    // below copy it.
    auto other = Ref("other");
    registry->OpenApplyCatalog(other);
    {
        // The block ends the lease before the close that follows. With a reader still active,
        // CloseApplyCatalog would return false and the catalog would stay attached.
        auto lease = registry->AcquireReadCatalog("other");
        Connection c(*db);
        lease->BindInternalConnection(c);
        ASSERT_EQ(Sql(c, "CREATE TABLE x AS SELECT 1 AS v"), "ok 1");
    }
    ASSERT_TRUE(registry->CloseApplyCatalog("other"));

    struct Case {
        std::string name;
        std::function<void(const std::string& path)> make;
        std::string refusal_start;
    };
    // The copy is taken after 'other' was detached, so the file is no longer in use by the
    // registry. Its identity row still names 'other', which is what must be refused.
    auto stamped = [&](const std::string& path) { std::filesystem::copy_file(other.database_path, path); };
    // The id written here has to match the case name in the table below. With a matching row
    // present, the refusal shows that the identity table must hold exactly that row and nothing
    // more. The side database closes when the lambda returns, before the registry attaches the
    // file.
    auto two_rows = [&](const std::string& path) {
        stamped(path);
        DuckDB side(path);
        Connection c(side);
        // The group's own id, and one more row.
        ASSERT_EQ(Sql(c, "UPDATE murre_local.physical_catalog_identity SET group_id = 'g_two_rows'"), "ok 1");
        ASSERT_EQ(Sql(c, "INSERT INTO murre_local.physical_catalog_identity VALUES ('zzz')"), "ok 1");
    };
    // The stream is a temporary, so the bytes are flushed and the file is closed by the end of the
    // statement.
    auto garbage = [](const std::string& path) { std::ofstream(path) << std::string(8192, 'z'); };
    auto directory = [](const std::string& path) { std::filesystem::create_directories(path); };
    Case cases[] = {
        {"g_stamped", stamped, "physical catalog file '"},
        {"g_two_rows", two_rows, "physical catalog file '"},
        {"g_garbage", garbage, "physical catalog ATTACH catalog group failed: "},
        {"g_directory", directory, "physical catalog ATTACH catalog group failed: "},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto ref = Ref(c.name);
        c.make(ref.database_path);
        // A directory has no bytes to compare, so it yields an empty string and the later content
        // check is skipped for that case.
        auto before = std::filesystem::is_regular_file(ref.database_path) ? ReadBytes(ref.database_path) : "";
        auto refusal = Refusal([&] { registry->OpenApplyCatalog(ref); });
        EXPECT_EQ(refusal.rfind(c.refusal_start, 0), 0u) << refusal;
        // The identity refusal is the registry's own wording and is checked in full. The ATTACH
        // refusals end in engine text, so the prefix has to do.
        if (c.refusal_start == "physical catalog file '") {
            EXPECT_EQ(refusal, "physical catalog file '" + ref.database_path + "' belongs to a different Raft group");
        }
        auto s = Status(c.name);
        EXPECT_EQ(Flags(s), "---");
        EXPECT_EQ(s.attach_count, 0u);
        EXPECT_FALSE(registry->AcquireReadCatalog(c.name));
        if (!before.empty()) {
            EXPECT_EQ(ReadBytes(ref.database_path), before);
        }
        // The flags only show what the registry believes. This asks DuckDB itself whether the
        // alias is still attached, which matters for the two copied files, since their identity
        // can only be read once they are attached.
        Connection control(*db);
        EXPECT_EQ(Sql(control, "SELECT count(*) FROM duckdb_databases() WHERE database_name = '" +
                                   ref.physical_catalog_alias + "'"),
                  "ok 0");
    }
}

TEST_F(PhysicalCatalogTest, AReadOnlyRootRefusesTheAttach) {
    // Root ignores the permission bits, so the attach would succeed and the test would fail for no
    // good reason.
    if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
    auto root = dir / "read-only";
    std::filesystem::create_directories(root);
    // Read and execute allow listing and entering the folder but not creating a file in it, so the
    // attach cannot make the new database.
    std::filesystem::permissions(root, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    auto refusal = Refusal([&] { registry->OpenApplyCatalog(Ref("g", root.string())); });
    // Write permission comes back before the checks, so TearDown can remove the folder whatever it
    // holds.
    std::filesystem::permissions(root, std::filesystem::perms::owner_all);
    EXPECT_EQ(refusal.rfind("physical catalog ATTACH catalog group failed: ", 0), 0u) << refusal;
    EXPECT_EQ(Flags(Status("g")), "---");
    EXPECT_TRUE(std::filesystem::is_empty(root));
}

TEST_F(PhysicalCatalogTest, AStampedFileReattachesAfterADetach) {
    auto ref = Ref("g");
    registry->OpenApplyCatalog(ref);
    ASSERT_TRUE(registry->CloseApplyCatalog("g"));
    registry->OpenApplyCatalog(ref);
    auto s = Status("g");
    EXPECT_EQ(s.attach_count, 2u);
    EXPECT_EQ(s.detach_count, 1u);
    // A registry of a later start finds the stamp and accepts its own file.
    registry.reset();
    // The old registry was released first, so its attachment is gone before the new one attaches
    // the same file. The new registry knows nothing of the earlier one and must rely on what is
    // stored in the file.
    registry = MurrePhysicalCatalogRegistry::Create(*db->instance);
    EXPECT_EQ(Refusal([&] { registry->OpenApplyCatalog(ref); }), "");
}

TEST_F(PhysicalCatalogTest, AFileLeftAsideByAStoppedSwapIsMovedBackBeforeTheAttach) {
    auto ref = Ref("g");
    registry->OpenApplyCatalog(ref);
    {
        auto lease = registry->AcquireReadCatalog("g");
        Connection c(*db);
        lease->BindInternalConnection(c);
        ASSERT_EQ(Sql(c, "CREATE TABLE kept AS SELECT 7 AS v"), "ok 1");
    }
    ASSERT_TRUE(registry->CloseApplyCatalog("g"));
    // This leaves the state of a swap that stopped halfway: nothing at the catalog's own path and
    // the data under the side name. An open that ignored the side file would start an empty
    // catalog, and the read of `kept` at the end would fail.
    std::filesystem::rename(ref.database_path, ref.database_path + ".replaced.5.duckdb");
    registry->OpenApplyCatalog(ref);
    EXPECT_FALSE(std::filesystem::exists(ref.database_path + ".replaced.5.duckdb"));
    auto lease = registry->AcquireReadCatalog("g");
    Connection c(*db);
    lease->BindInternalConnection(c);
    EXPECT_EQ(Sql(c, "SELECT v FROM kept"), "ok 7");
}

TEST_F(PhysicalCatalogTest, InjectedDetachFailureLeavesTheCatalogClosingUntilTheNextClose) {
    registry->OpenApplyCatalog(Ref("g"));
    // One failure is armed and the first close uses it up, so the second close detaches normally.
    // There is no reader in this test: the pending flag comes from the failed detach alone.
    MurrePhysicalCatalogRegistry::InjectDetachFailuresForTesting(1);
    EXPECT_FALSE(registry->CloseApplyCatalog("g"));
    auto s = Status("g");
    EXPECT_EQ(Flags(s), "A-P");
    EXPECT_EQ(s.detach_failures, 1u);
    // The catalog is still attached at this point, yet a pending detach already turns new readers
    // away.
    EXPECT_FALSE(registry->AcquireReadCatalog("g"));
    EXPECT_TRUE(registry->CloseApplyCatalog("g"));
    s = Status("g");
    EXPECT_EQ(Flags(s), "---");
    EXPECT_EQ(s.detach_count, 1u);
    // The failure count is a running total, so the later success does not clear it.
    EXPECT_EQ(s.detach_failures, 1u);
}

TEST_F(PhysicalCatalogTest, DestroyingTheRegistryDetachesEveryCatalog) {
    // One catalog has an apply owner and the other is only prepared, so the destructor has to
    // detach both kinds. With the registry gone, the engine's own list is the only place left to
    // look.
    registry->OpenApplyCatalog(Ref("a"));
    registry->PrepareCatalog(Ref("b"));
    registry.reset();
    Connection control(*db);
    EXPECT_EQ(Sql(control, "SELECT count(*) FROM duckdb_databases() WHERE database_name LIKE 'murre_group_%'"), "ok 0");
}

}  // namespace
}  // namespace physical_catalog_test
