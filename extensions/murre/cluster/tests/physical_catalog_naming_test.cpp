// Group names, the lock-free index and its generations.
#include <atomic>
#include <thread>

#include "extensions/murre/cluster/tests/physical_catalog_test_support.hpp"

namespace physical_catalog_test {
namespace {

using Registry = MurrePhysicalCatalogRegistry;

// Alias and path must carry the same 16-digit digest, so hostile bytes in an id never reach SQL or
// a file name.
TEST_F(PhysicalCatalogTest, NamesComeFromTheDigestOfTheIdOnly) {
    // Digests computed independently (FNV-1a 64 over the id's bytes).
    struct Case {
        // Held as a std::string because one id contains a zero byte. It is built with an explicit
        // length of 3; from the plain literal only "a" would be left.
        std::string id;
        std::string digest;
    } cases[] = {
        {"abc", "e71fa2190541574b"},
        {"g0", "08950607b53f1062"},  // the leading zero is kept
        {"it's", "2921aac597951492"},
        {"a\"b;c", "b136981a583ca96e"},
        {std::string("a\0b", 3), "e5d29919042666b2"},
        {"../../x", "0e455557190c67fd"},
        {std::string(4096, 'x'), "b6f0ad4254676325"},
    };
    auto& fs = FileSystem::GetFileSystem(*db->instance);
    for (auto& c : cases) {
        SCOPED_TRACE(c.digest);
        EXPECT_EQ(Registry::CatalogAliasForGroup(c.id), "murre_group_" + c.digest);
        EXPECT_EQ(Registry::CatalogPathForGroup(fs, "/r", c.id), "/r/catalog-group-" + c.digest + ".duckdb");
    }
    // 12 characters of prefix plus 16 hex digits make 28, whatever the length of the id.
    EXPECT_EQ(Registry::CatalogAliasForGroup("abc").size(), 28u);
    EXPECT_EQ(Refusal([] { Registry::CatalogAliasForGroup(""); }),
              "physical catalog alias requires a non-empty Raft group id");
    // An empty root, an empty id and both together give the same message.
    for (auto [root, id] : {std::pair<std::string, std::string>{"", "abc"}, {"/r", ""}, {"", ""}}) {
        EXPECT_EQ(Refusal([&] { Registry::CatalogPathForGroup(fs, root, id); }),
                  "physical catalog path requires a root directory and Raft group id");
    }
}

TEST_F(PhysicalCatalogTest, HostileIdsOpenTheirOwnFileAndAreStampedExactly) {
    // The ids cover a quote, a double quote with a semicolon, a zero byte, a path that climbs out
    // of the root, and a very long name.
    const std::string ids[] = {"it's", "a\"b;c", std::string("a\0b", 3), "../../x", std::string(4096, 'x')};
    for (auto& id : ids) {
        auto ref = Ref(id);
        // On failure the alias is printed in place of the id, which may hold a zero byte or run to
        // 4096 characters.
        ASSERT_EQ(Refusal([&] { registry->OpenApplyCatalog(ref); }), "") << ref.physical_catalog_alias;
        EXPECT_EQ(std::filesystem::path(ref.database_path).parent_path(), dir / "catalogs");
        EXPECT_TRUE(std::filesystem::exists(ref.database_path));
        auto lease = registry->AcquireReadCatalog(id);
        ASSERT_TRUE(lease);
        // The state and the stored row keep the full id, while the digest serves only for naming.
        EXPECT_EQ(lease->State()->group_id, id);
        Connection c(*db);
        lease->BindInternalConnection(c);
        auto rows = c.Query("SELECT group_id FROM murre_local.physical_catalog_identity");
        ASSERT_FALSE(rows->HasError()) << rows->GetError();
        ASSERT_EQ(rows->RowCount(), 1u);
        EXPECT_EQ(rows->GetValue(0, 0).ToString(), id);
    }
    // Only the digest-named files: nothing escaped the root.
    size_t files = 0;
    // The node's own database ends in ".db" and is not counted, so the total must equal the number
    // of ids.
    for (auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
        if (entry.is_regular_file() && entry.path().extension() == ".duckdb") ++files;
    }
    EXPECT_EQ(files, std::size(ids));
    // Used as a raw path under dir/catalogs, "../../x" would land beside dir, in its parent
    // folder. That is the place checked here.
    EXPECT_FALSE(std::filesystem::exists(dir.parent_path() / "x"));
}

TEST_F(PhysicalCatalogTest, IndexGrowsAtHalfFullAndKeepsFindingEveryGroup) {
    // 8 groups fit 16 slots; the 9th needs 32, the 17th 64.
    struct Step {
        int published;
        uint64_t capacity;
    } steps[] = {{8, 16}, {9, 32}, {16, 32}, {17, 64}};
    // The counter carries over between steps, so they publish 8, 1, 7 and 1 new groups.
    int done = 0;
    for (auto& step : steps) {
        for (; done < step.published; ++done) registry->PrepareCatalog(Ref("g" + std::to_string(done)));
        EXPECT_EQ(registry->IndexCapacity(), step.capacity) << step.published;
        // Growing must carry the earlier entries over, so all groups published so far are looked
        // up again after each step.
        for (int i = 0; i < done; ++i) {
            auto state = registry->FindCatalog("g" + std::to_string(i));
            ASSERT_TRUE(state) << i;
            EXPECT_EQ(state->group_id, "g" + std::to_string(i));
        }
        // The next id is not published yet. Its lookup must end in a miss, and the free slots of a
        // half-full table are what stop the probing.
        EXPECT_FALSE(registry->FindCatalog("g" + std::to_string(done)));
    }
    auto statuses = registry->Statuses();
    ASSERT_EQ(statuses.size(), 17u);
    // Strictly rising ids prove both the sort and the absence of duplicates. The order is that of
    // strings, so "g10" comes before "g2".
    for (size_t i = 1; i < statuses.size(); ++i) EXPECT_LT(statuses[i - 1].group_id, statuses[i].group_id);
}

TEST_F(PhysicalCatalogTest, ReadersOnOlderGenerationsFindWhatWasPublishedBefore) {
    registry->PrepareCatalog(Ref("first"));
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> misses{0}, lookups{0};
    // The reader looks up one early group without pause while the main thread publishes more and
    // the index is replaced under it.
    std::thread reader([&] {
        while (!stop.load()) {
            auto state = registry->FindCatalog("first");
            if (!state || state->group_id != "first") misses++;
            lookups++;
        }
    });
    for (int i = 0; i < 40; ++i) registry->PrepareCatalog(Ref("later" + std::to_string(i)));
    stop = true;
    reader.join();
    EXPECT_EQ(misses.load(), 0u);
    // Without this check, zero misses would also hold if the reader had never run.
    EXPECT_GT(lookups.load(), 0u);
    // 41 groups are published in the end. 64 slots take at most 32, so the index has to reach 128.
    EXPECT_EQ(registry->IndexCapacity(), 128u);
}

TEST(PhysicalCatalogIndex, AFullGenerationIsAnIoErrorNotAnInternalOne) {
    Registry::CatalogIndex index(2);
    // The first number is the hash that picks the slot. With two slots, a and b both start at slot
    // 1. c starts at slot 0, finds b there, then a in slot 1, and has nowhere left to go.
    Registry::CatalogIndexEntry a{1, nullptr}, b{1, nullptr}, c{2, nullptr};
    Registry::InsertCatalogIndexEntry(index, &a, std::memory_order_release);
    Registry::InsertCatalogIndexEntry(index, &b, std::memory_order_relaxed);
    // Linear probing wraps: b went past a's slot into the other one.
    EXPECT_EQ(index.slots[1].load(), &a);
    EXPECT_EQ(index.slots[0].load(), &b);
    EXPECT_EQ(TypeOfRefusal([&] { Registry::InsertCatalogIndexEntry(index, &c, std::memory_order_release); }), "IO");
    EXPECT_EQ(Refusal([&] { Registry::InsertCatalogIndexEntry(index, &c, std::memory_order_release); }),
              "physical catalog index is full");
}

}  // namespace
}  // namespace physical_catalog_test
