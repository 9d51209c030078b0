// The registry's publication revision and full replacement. Uses its own tenant so the
// process-wide instance's other tables do not matter.
#include "extensions/murre/apply/dml/sql_group_registry.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace duckdb {
namespace {

MurreSqlTableGrouping Named(const std::string& table, const std::string& group, uint64_t index) {
    auto g = MurreMultiRaftSqlGroupRegistry::Instance().PrepareNamedGroup("rev_tenant", "c", table, group);
    g.commit_index = index;
    return g;
}

MurreSqlTableGrouping Keyless(uint64_t index) {
    auto g = Named("t", "z", index);
    g.table_key.clear();
    return g;
}

MurreSqlTableGrouping Default(const std::string& table, uint64_t index) {
    MurreSqlTableGrouping g;
    g.tenant_id = "rev_tenant";
    g.catalog_id = "c";
    g.table_key = table;
    g.commit_index = index;
    return g;
}

std::string GroupOf(const std::string& table) {
    MurreSqlTableGrouping out;
    if (!MurreMultiRaftSqlGroupRegistry::Instance().Lookup("rev_tenant", "c", table, out)) return "default";
    return out.group_name + "@" + std::to_string(out.commit_index);
}

TEST(SqlGroupRegistryRevision, PublicationsAndFullReplacement) {
    auto& r = MurreMultiRaftSqlGroupRegistry::Instance();
    const uint64_t r0 = r.PublicationRevision();
    // Index 10, then a stale 9: the revision rises once.
    EXPECT_TRUE(r.PublishCommittedRecord(Named("orders", "a", 0), 10));
    EXPECT_TRUE(r.PublishCommittedRecord(Named("orders", "b", 0), 9));
    EXPECT_EQ(GroupOf("orders"), "a@10");
    EXPECT_EQ(r.PublicationRevision(), r0 + 1);
    // The same record again at 10 counts; a different one at 10 changes nothing.
    EXPECT_TRUE(r.PublishCommittedRecord(Named("orders", "a", 0), 10));
    EXPECT_EQ(r.PublicationRevision(), r0 + 2);
    EXPECT_TRUE(r.PublishCommittedRecord(Named("orders", "c", 0), 10));
    EXPECT_EQ(GroupOf("orders"), "a@10");
    EXPECT_EQ(r.PublicationRevision(), r0 + 2);
    // A default record at 12 removes the table; a later record at 11 is refused.
    EXPECT_TRUE(r.PublishCommittedRecord(Default("orders", 0), 12));
    EXPECT_EQ(GroupOf("orders"), "default");
    EXPECT_TRUE(r.PublishCommittedRecord(Named("orders", "late", 0), 11));
    EXPECT_EQ(GroupOf("orders"), "default");

    // A reload against an outdated revision changes nothing.
    const uint64_t now = r.PublicationRevision();
    EXPECT_FALSE(r.ReplaceAllIfRevision({Named("items", "x", 3)}, now - 1));
    EXPECT_EQ(GroupOf("items"), "default");
    EXPECT_EQ(r.PublicationRevision(), now);
    // The current one replaces everything: later entries win, keyless ones are skipped, and
    // the default entry keeps the table's index so an older record stays out.
    EXPECT_TRUE(r.ReplaceAllIfRevision(
        {Named("items", "x", 3), Named("items", "y", 4), Keyless(5), Default("orders", 20)}, now));
    EXPECT_EQ(r.PublicationRevision(), now + 1);
    EXPECT_EQ(GroupOf("items"), "y@4");
    EXPECT_TRUE(r.PublishCommittedRecord(Named("orders", "old", 0), 19));
    EXPECT_EQ(GroupOf("orders"), "default");
    EXPECT_TRUE(r.PublishCommittedRecord(Named("orders", "new", 0), 21));
    EXPECT_EQ(GroupOf("orders"), "new@21");
}

}  // namespace
}  // namespace duckdb
