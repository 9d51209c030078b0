// The table grouping registry: keys, preparation, publication ordering, the degraded projection
// and its healing by a full replace, record decoding, commit results, the pause hook and the
// multi-shard switches.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "duckdb/common/error_data.hpp"
#include "duckdb/common/exception.hpp"
#include "extensions/murre/apply/dml/sql_group_registry.hpp"

namespace duckdb {
namespace {

// The registry is a process-wide singleton, so the tests share one instance and this fixture gives
// them a clean start. Records are published or bulk-replaced through it, and the results are read
// back with Lookup, ListForCatalog, PublicationRevision and ProjectionStatus. After a reset the
// revision is 0, which the expected counts below rely on.
class route_registry : public ::testing::Test {
   protected:
    void SetUp() override { Registry().ResetForTesting(); }
    void TearDown() override {
        // The hooks are cleared before the registry because turning the pause off can publish a
        // record that is still held; the reset that follows then wipes it.
        MurreSetSqlGroupPublicationFailuresForTesting(0);
        MurreSetSqlGroupPublicationPauseForTesting(false);
        Registry().ResetForTesting();
    }
    static MurreMultiRaftSqlGroupRegistry& Registry() { return MurreMultiRaftSqlGroupRegistry::Instance(); }
};

// The baseline is a well-formed hash record. Tests vary the epoch to tell two versions of one
// table apart. The commit index is not set here: publication takes it as a separate argument, and
// the replace tests fill it in themselves.
MurreSqlTableGrouping Hash(const std::string& table, uint64_t epoch = 1, const std::string& catalog = "c") {
    MurreSqlTableGrouping g;
    g.tenant_id = "t1";
    g.catalog_id = catalog;
    g.table_key = table;
    g.mode = MurreSqlGroupMode::HASH_SHARDED;
    g.shard_key = "id";
    g.initial_groups = 3;
    g.shard_epoch = epoch;
    return g;
}

// Built from Hash, so the shard key, group count and epoch have to be cleared again; they belong
// to hash sharding only.
MurreSqlTableGrouping Named(const std::string& table, const std::string& group) {
    auto g = Hash(table);
    g.mode = MurreSqlGroupMode::NAMED_GROUP;
    g.group_name = group;
    g.shard_key.clear();
    g.initial_groups = 0;
    g.shard_epoch = 0;
    return g;
}

// With an empty group name, Named already leaves the record blank apart from its identity, so only
// the mode has to change.
MurreSqlTableGrouping Default(const std::string& table) {
    auto g = Named(table, "");
    g.mode = MurreSqlGroupMode::DEFAULT_GROUP;
    return g;
}

TEST_F(route_registry, KeysOrderAndListOneCatalog) {
    // Tenant and catalog carry their length in front: "t1" becomes 2:t1 and "c" becomes 1:c.
    // Catalog "cc" becomes 2:cc, so its keys cannot fall under the prefix of "c".
    EXPECT_EQ(MurreMultiRaftSqlGroupRegistry::Key("t1", "c", "orders"), "2:t1/1:c/orders");
    auto& r = Registry();
    ASSERT_TRUE(r.PublishCommittedRecord(Hash("orders"), 5));
    ASSERT_TRUE(r.PublishCommittedRecord(Hash("accounts"), 6));
    ASSERT_TRUE(r.PublishCommittedRecord(Hash("x", 1, "cc"), 7));  // a catalog whose name extends "c"
    ASSERT_TRUE(r.PublishCommittedRecord(Default("gone"), 8));
    // Four records were published but two are listed: "x" belongs to another catalog and "gone" is
    // a default record. The order follows the table name, not the commit index, so accounts at 6
    // comes before orders at 5.
    auto listed = r.ListForCatalog("t1", "c");
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].table_key, "accounts");
    EXPECT_EQ(listed[1].table_key, "orders");
    EXPECT_EQ(listed[1].commit_index, 5u);
    EXPECT_EQ(r.ListForCatalog("t1", "cc").size(), 1u);
}

// A true result means the publication was dealt with, not that it was applied: stale and
// conflicting records return true as well. The revision and Lookup are what show whether anything
// changed.
TEST_F(route_registry, PublicationOrdering) {
    auto& r = Registry();
    ASSERT_TRUE(r.PublishCommittedRecord(Hash("t", 1), 10));
    EXPECT_EQ(r.PublicationRevision(), 1u);
    // Lower index: taken as stale, nothing changes.
    EXPECT_TRUE(r.PublishCommittedRecord(Hash("t", 9), 9));
    EXPECT_EQ(r.PublicationRevision(), 1u);
    // Same index, same content: the revision rises; other content: ignored.
    EXPECT_TRUE(r.PublishCommittedRecord(Hash("t", 1), 10));
    EXPECT_EQ(r.PublicationRevision(), 2u);
    EXPECT_TRUE(r.PublishCommittedRecord(Hash("t", 2), 10));
    EXPECT_EQ(r.PublicationRevision(), 2u);
    MurreSqlTableGrouping got;
    ASSERT_TRUE(r.Lookup("t1", "c", "t", got));
    // Epoch 1 shows that neither the record with epoch 9 at index 9 nor the one with epoch 2 at
    // index 10 got in.
    EXPECT_EQ(got.shard_epoch, 1u);
    // A default record removes the table; an older hash record cannot bring it back.
    EXPECT_TRUE(r.PublishCommittedRecord(Default("t"), 12));
    EXPECT_FALSE(r.Lookup("t1", "c", "t", got));
    // A failed Lookup still writes its output: the hash grouping left in got from the earlier call
    // is overwritten with a default one for the requested table.
    EXPECT_EQ(got.mode, MurreSqlGroupMode::DEFAULT_GROUP);
    EXPECT_EQ(got.table_key, "t");
    // Index 11 is above the 10 at which the hash record was stored but below the 12 of the
    // removal, so the removal's index must be remembered after the table is gone.
    EXPECT_TRUE(r.PublishCommittedRecord(Hash("t", 3), 11));
    EXPECT_FALSE(r.Lookup("t1", "c", "t", got));
    EXPECT_FALSE(r.ProjectionDegraded());
}

// The Prepare calls work out the next record from the registry's current entry and leave the
// registry unchanged; only a publication stores anything.
TEST_F(route_registry, Preparation) {
    auto& r = Registry();
    ASSERT_TRUE(r.PublishCommittedRecord(Hash("h", 4), 3));
    ASSERT_TRUE(r.PublishCommittedRecord(Named("n", "grp"), 4));
    // The next epoch is the stored one plus one: h goes from 4 to 5. A named table has epoch 0 and
    // an unknown one has no entry, so both start at 1.
    EXPECT_EQ(r.PrepareHashSharded("t1", "c", "h", "id", 2).shard_epoch, 5u);
    EXPECT_EQ(r.PrepareHashSharded("t1", "c", "n", "id", 2).shard_epoch, 1u);
    EXPECT_EQ(r.PrepareHashSharded("t1", "c", "fresh", "id", 2).shard_epoch, 1u);
    // SET GROUPS passes no shard key, so "id" has to come from the stored entry. The epoch is 5
    // again, not 6, because the PrepareHashSharded call above stored nothing.
    auto groups = r.PrepareGroups("t1", "c", "h", 7);
    EXPECT_EQ(groups.initial_groups, 7u);
    EXPECT_EQ(groups.shard_epoch, 5u);
    EXPECT_EQ(groups.shard_key, "id");
    EXPECT_EQ(groups.commit_index, 0u);
    auto named = r.PrepareNamedGroup("t1", "c", "x", "g");
    // One sum covers three unsigned fields that must be 0 for a named group.
    EXPECT_EQ(named.shard_epoch + named.initial_groups + named.commit_index, 0u);
    EXPECT_EQ(r.PrepareDefault("t1", "c", "x").mode, MurreSqlGroupMode::DEFAULT_GROUP);

    struct Case {
        std::function<void()> call;
        const char* message;
    };
    // The call with no table, no key and 0 groups breaks several rules at once; its expected
    // message fixes that the table and key are checked before the group count.
    const Case cases[] = {
        {[&] { r.PrepareNamedGroup("t1", "c", "", "g"); }, "named group requires a table and a non-empty group name"},
        {[&] { r.PrepareNamedGroup("t1", "c", "x", ""); }, "named group requires a table and a non-empty group name"},
        {[&] { r.PrepareHashSharded("t1", "c", "x", "", 1); }, "hash shard requires a table and a non-empty shard key"},
        {[&] { r.PrepareHashSharded("t1", "c", "", "", 0); }, "hash shard requires a table and a non-empty shard key"},
        {[&] { r.PrepareHashSharded("t1", "c", "x", "id", 0); }, "hash shard requires initial_groups >= 1"},
        {[&] { r.PrepareGroups("t1", "c", "h", 0); }, "SET GROUPS requires initial_groups >= 1"},
        {[&] { r.PrepareGroups("t1", "c", "n", 2); }, "SET GROUPS requires a table already sharded with SHARD BY"},
        {[&] { r.PrepareGroups("t1", "c", "none", 2); }, "SET GROUPS requires a table already sharded with SHARD BY"},
        {[&] { r.PrepareDefault("t1", "c", ""); }, "default group requires a table"},
    };
    for (auto& c : cases) {
        try {
            c.call();
            // ADD_FAILURE records the miss without leaving the loop, so the remaining cases still
            // run.
            ADD_FAILURE() << "no error for " << c.message;
        } catch (InvalidInputException& e) {
            // A substring search is needed because what() on a DuckDB exception carries the error
            // type besides the message.
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

// A publication that fails marks its key as degraded. Only a full replace that holds the key at
// the failed index or later, made against the current revision, clears the mark.
TEST_F(route_registry, FailedPublicationDegradesUntilACoveringReplace) {
    auto& r = Registry();
    EXPECT_FALSE(r.PublishCommittedRecord(Hash("zero"), 0));
    auto status = r.ProjectionStatus();
    EXPECT_EQ(status.failures, 1u);
    EXPECT_TRUE(status.degraded);
    EXPECT_EQ(status.last_error, "SQL-group committed publication requires a nonzero applied index");

    r.ResetForTesting();
    // One failure is armed, so only the next publication fails and its index, 20, becomes the one
    // a replace has to reach.
    MurreSetSqlGroupPublicationFailuresForTesting(1);
    EXPECT_FALSE(r.PublishCommittedRecord(Hash("t"), 20));
    EXPECT_TRUE(r.ProjectionDegraded());
    EXPECT_EQ(r.ProjectionStatus().last_error, "injected SQL-group registry projection failure");
    auto revision = r.PublicationRevision();

    auto rows = [](uint64_t index) {
        auto g = Hash("t");
        g.commit_index = index;
        return std::vector<MurreSqlTableGrouping>{g};
    };
    // The attempts go from worst to best: no row for t, then t at 19, below the failed 20, then a
    // sufficient row with the wrong revision. None of them changes the revision, so the value read
    // above still fits the last call.
    EXPECT_FALSE(r.ReplaceAllIfRevision({}, revision));  // short of the degraded key
    EXPECT_FALSE(r.ReplaceAllIfRevision(rows(19), revision));
    EXPECT_FALSE(r.ReplaceAllIfRevision(rows(20), revision + 1));  // an outdated revision
    EXPECT_TRUE(r.ReplaceAllIfRevision(rows(20), revision));
    EXPECT_FALSE(r.ProjectionDegraded());
    EXPECT_EQ(r.ProjectionStatus().failures, 1u);  // never reset
    EXPECT_EQ(r.ProjectionStatus().last_error, "");
    MurreSqlTableGrouping got;
    ASSERT_TRUE(r.Lookup("t1", "c", "t", got));
    EXPECT_EQ(got.commit_index, 20u);
    // The replaced commit indexes order later publications.
    EXPECT_TRUE(r.PublishCommittedRecord(Default("t"), 19));
    // The default record at 19 would have removed the table had the replace not recorded index 20
    // for it.
    EXPECT_TRUE(r.Lookup("t1", "c", "t", got));
}

TEST_F(route_registry, ReplaceKeepsDefaultRowsAsIndexesOnly) {
    auto& r = Registry();
    auto d = Default("t");
    d.commit_index = 30;
    auto h = Hash("u");
    h.commit_index = 31;
    auto later = Hash("u", 2);
    later.commit_index = 32;
    auto nameless = Hash("");
    // Revision 0 matches because nothing has been published since the reset. The row without a
    // table name does not make the replace fail; it is simply not listed, as the count of 1 at the
    // end shows.
    ASSERT_TRUE(r.ReplaceAllIfRevision({d, h, later, nameless}, 0));
    MurreSqlTableGrouping got;
    EXPECT_FALSE(r.Lookup("t1", "c", "t", got));
    ASSERT_TRUE(r.Lookup("t1", "c", "u", got));
    EXPECT_EQ(got.shard_epoch, 2u);  // the later entry for a key wins
    // Index 29 is below the 30 of the default row, so the record is ignored, yet the call returns
    // true as for other stale records.
    EXPECT_TRUE(r.PublishCommittedRecord(Hash("t"), 29));
    EXPECT_FALSE(r.Lookup("t1", "c", "t", got));  // refused: below the tombstone
    EXPECT_EQ(r.ListForCatalog("t1", "c").size(), 1u);
}

TEST_F(route_registry, RecordCodec) {
    for (auto& g : {Hash("orders", 9), Named("n", "grp"), Default("d")}) {
        MurreSqlTableGrouping decoded;
        ASSERT_TRUE(
            MurreMultiRaftSqlGroupRegistry::DecodeRecord(MurreMultiRaftSqlGroupRegistry::EncodeRecord(g), decoded));
        EXPECT_EQ(decoded.table_key, g.table_key);
        EXPECT_EQ(decoded.mode, g.mode);
        EXPECT_EQ(decoded.group_name, g.group_name);
        EXPECT_EQ(decoded.shard_key, g.shard_key);
        EXPECT_EQ(decoded.initial_groups, g.initial_groups);
        EXPECT_EQ(decoded.shard_epoch, g.shard_epoch);
        // Decoding leaves the index at 0; it reaches the registry through the publication call
        // instead.
        EXPECT_EQ(decoded.commit_index, 0u);
    }
    auto good = MurreMultiRaftSqlGroupRegistry::EncodeRecord(Hash("orders"));
    auto version2 = good;
    version2[8 + 9] = 2;  // after the magic's length and bytes
    auto mode3 = MurreMultiRaftSqlGroupRegistry::EncodeRecord(Hash("orders"));
    // Strings are written as an 8-byte length followed by their bytes. The magic takes 17 bytes
    // and the version 1, then "t1" takes 10, "c" 9 and "orders" 14, which puts the mode at offset
    // 51. Changing the names in Hash moves it.
    const size_t mode_at = 8 + 9 + 1 + (8 + 2) + (8 + 1) + (8 + 6);
    // Confirms that the offset really hits the mode byte before it is altered; otherwise a layout
    // change could let the case pass by damaging some other field.
    ASSERT_EQ(mode3[mode_at], 2);
    mode3[mode_at] = 3;
    // The encoder accepts records whose fields contradict their mode, so the decoder has to be the
    // one to refuse them.
    auto zero_groups = Hash("orders");
    zero_groups.initial_groups = 0;
    auto unnamed = Named("n", "");
    auto numbered_default = Default("d");
    numbered_default.shard_epoch = 1;
    auto no_table = Hash("");
    struct Case {
        const char* name;
        std::string bytes;
    };
    // An extra byte and a missing byte are both refused, so a record must use up its input
    // exactly.
    const Case cases[] = {
        {"version 2", version2},
        {"trailing byte", good + "x"},
        {"truncated", good.substr(0, good.size() - 1)},
        {"mode 3", mode3},
        {"hash with 0 groups", MurreMultiRaftSqlGroupRegistry::EncodeRecord(zero_groups)},
        {"named without a name", MurreMultiRaftSqlGroupRegistry::EncodeRecord(unnamed)},
        {"default with an epoch", MurreMultiRaftSqlGroupRegistry::EncodeRecord(numbered_default)},
        {"no table", MurreMultiRaftSqlGroupRegistry::EncodeRecord(no_table)},
        {"empty", ""},
    };
    for (auto& c : cases) {
        MurreSqlTableGrouping decoded;
        EXPECT_FALSE(MurreMultiRaftSqlGroupRegistry::DecodeRecord(c.bytes, decoded)) << c.name;
    }
}

TEST_F(route_registry, CommitResults) {
    struct Case {
        const char* text;
        bool ok;
        uint64_t index;
    };
    // The number may be followed by a comma and more text, but must start with a digit: signs and
    // spaces are refused. Zero is refused too, as publication needs a nonzero index. The longest
    // number is 2^64, one more than uint64_t can hold.
    const Case cases[] = {
        {"ok,applied_index=42", true, 42}, {"ok,applied_index=42,extra", true, 42},
        {"ok,applied_index=0", false, 0},  {"ok,applied_index=x", false, 0},
        {"ok,applied_index=-1", false, 0}, {"ok,applied_index=+5", false, 0},
        {"ok,applied_index= 5", false, 0}, {"ok,applied_index=18446744073709551616", false, 0},
        {"ok,applied_index=", false, 0},   {"ok,buffered", false, 0},
    };
    for (auto& c : cases) {
        uint64_t index = 0;
        EXPECT_EQ(MurreTryParseSqlGroupCommitResult(c.text, index), c.ok) << c.text;
        // The output is compared only on success, so nothing is promised about its value after a
        // refusal.
        if (c.ok) { EXPECT_EQ(index, c.index) << c.text; }
    }
}

TEST_F(route_registry, PauseStateMachine) {
    auto& r = Registry();
    EXPECT_EQ(MurreSetSqlGroupPublicationPauseForTesting(false), "disarmed");  // nothing held
    EXPECT_EQ(MurreSetSqlGroupPublicationPauseForTesting(true), "armed");
    // A held publication reports success although Lookup cannot see the record until the pause is
    // released.
    EXPECT_TRUE(r.PublishCommittedRecord(Hash("t"), 10));
    EXPECT_EQ(MurreSqlGroupPublicationPauseStatusForTesting(), "held");
    MurreSqlTableGrouping got;
    EXPECT_FALSE(r.Lookup("t1", "c", "t", got));
    EXPECT_EQ(MurreSetSqlGroupPublicationPauseForTesting(false), "released");
    EXPECT_TRUE(r.Lookup("t1", "c", "t", got));

    // A held record overtaken by a newer publication is dropped as stale when released.
    EXPECT_EQ(MurreSetSqlGroupPublicationPauseForTesting(true), "armed");
    EXPECT_TRUE(r.PublishCommittedRecord(Hash("u", 1), 20));
    EXPECT_EQ(MurreSqlGroupPublicationPauseStatusForTesting(), "held");
    // The pause holds one record; the next publication goes through.
    EXPECT_TRUE(r.PublishCommittedRecord(Hash("u", 2), 21));
    EXPECT_EQ(MurreSetSqlGroupPublicationPauseForTesting(false), "stale_publication_dropped");
    ASSERT_TRUE(r.Lookup("t1", "c", "u", got));
    EXPECT_EQ(got.shard_epoch, 2u);

    // Re-arming drops a record still held.
    EXPECT_EQ(MurreSetSqlGroupPublicationPauseForTesting(true), "armed");
    EXPECT_TRUE(r.PublishCommittedRecord(Hash("v"), 30));
    EXPECT_EQ(MurreSetSqlGroupPublicationPauseForTesting(true), "armed");
    // The result is "disarmed" rather than "released" because re-arming already discarded v,
    // leaving nothing to publish.
    EXPECT_EQ(MurreSetSqlGroupPublicationPauseForTesting(false), "disarmed");
    EXPECT_FALSE(r.Lookup("t1", "c", "v", got));
}

// A reload reads the revision, then replaces; a publication in between must make it fail, never
// be overwritten.
TEST_F(route_registry, ReloadNeverOverwritesAConcurrentPublication) {
    auto& r = Registry();
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> published{0};
    std::thread publisher([&] {
        for (uint64_t i = 1; i <= 2000; ++i) {
            // The 2000 publications cycle through 50 tables, and the epoch equals the index, so no
            // two records are alike.
            auto g = Hash("t" + std::to_string(i % 50), i);
            if (r.PublishCommittedRecord(g, i)) published = i;
        }
        stop = true;
    });
    uint64_t replaced = 0;
    while (!stop) {
        // The revision must be read before the list. A publication between the two then makes the
        // replace fail. In the reverse order the list could lack a record that the revision
        // already counts, and the replace would erase it.
        auto revision = r.PublicationRevision();
        auto snapshot = r.ListForCatalog("t1", "c");
        if (r.ReplaceAllIfRevision(snapshot, revision)) replaced++;
    }
    // The thread uses locals by reference and must be joined before a failing ASSERT can return
    // from the test; destroying a joinable std::thread ends the process.
    publisher.join();
    // Every table's last publication survives whatever replaces happened.
    for (uint64_t i = 1951; i <= 2000; ++i) {
        MurreSqlTableGrouping got;
        // Indexes 1951 to 2000 give each remainder of 50 once, from 1 up to 49 and then 0, so they
        // are the final publications of the 50 tables.
        ASSERT_TRUE(r.Lookup("t1", "c", "t" + std::to_string(i % 50), got));
        EXPECT_EQ(got.commit_index, i);
    }
    EXPECT_EQ(published.load(), 2000u);
    (void)replaced;
}

TEST_F(route_registry, MultiShardSwitches) {
    MurreSetMultiRaftSqlMultiShardCapabilityVersion(0);
    // Without the capability, enabling throws and the switch stays off.
    EXPECT_THROW(MurreSetMultiRaftSqlMultiShardEnabled(true), std::runtime_error);
    EXPECT_FALSE(MurreMultiRaftSqlMultiShardEnabled());
    MurreSetMultiRaftSqlMultiShardCapabilityVersion(MurreMultiRaftSqlCapabilityFromClusterAbi(3));
    MurreSetMultiRaftSqlMultiShardEnabled(true);
    EXPECT_TRUE(MurreMultiRaftSqlMultiShardEnabled());
    // Lowering the capability turns the feature off by itself, with no call to disable it: the
    // switch and the capability must both allow it.
    MurreSetMultiRaftSqlMultiShardCapabilityVersion(MurreMultiRaftSqlCapabilityFromClusterAbi(2));
    EXPECT_FALSE(MurreMultiRaftSqlMultiShardEnabled());
    try {
        MurreRequireMultiShardSqlEnabled("ctx");
        ADD_FAILURE();
    } catch (InvalidInputException& e) {
        // RawMessage leaves out the error type that what() would add, so the whole text can be
        // compared.
        EXPECT_EQ(ErrorData(e).RawMessage(), std::string("ctx: ") + MurreMultiRaftMultiShardBlockedReason());
    }
    // The value 3 lies outside the three modes and must reach the fallback name.
    EXPECT_STREQ(MurreSqlGroupModeName(static_cast<MurreSqlGroupMode>(3)), "unknown");
}

}  // namespace
}  // namespace duckdb
