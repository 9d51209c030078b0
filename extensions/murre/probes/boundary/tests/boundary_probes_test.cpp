// The cluster-config and deterministic-simulator boundary probes, the coalescer plan's list rules
// and the golden entry, from SQL.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "duckdb.hpp"

namespace duckdb {
namespace {

// Opens a fresh in-memory database for each test and reduces every query to one string, either the
// first value or the error text behind a '!'. Refusals and answers can then be compared in the
// same way, and no table carries over from one test to the next.
class BoundaryProbes : public ::testing::Test {
   protected:
    void SetUp() override {
        // The members are built before SetUp runs, so the database is already open here. Setting
        // the variable now is enough only as long as it is read later than at opening.
        setenv("MURRE_ENABLE_TEST_PROBES", "1", 1);
        ASSERT_FALSE(con.Query("SET murre_enable_test_probes = true")->HasError());
    }
    std::string Run(const std::string& sql) {
        auto result = con.Query(sql);
        // Reads just the first column of the first row, so the SQL passed in has to return at
        // least one row.
        return result->HasError() ? "!" + result->GetError() : result->GetValue(0, 0).ToString();
    }
    // The first part of a case is raw SQL that goes between the parentheses of the call. An
    // outcome that starts with '!' is a fragment to be found in the error, and other outcomes must
    // equal the answer exactly.
    void ExpectAll(const std::string& function, const std::vector<std::pair<std::string, std::string>>& cases) {
        for (auto& [args, outcome] : cases) {
            auto answer = Run("SELECT " + function + "(" + args + ")");
            if (outcome[0] == '!') {
                EXPECT_NE(answer.find(outcome.substr(1)), std::string::npos) << args << ": " << answer;
                // A refusal has to be an ordinary input error. DuckDB puts INTERNAL into the text
                // of internal exceptions, which stand for a broken invariant and can make the
                // whole database unusable.
                EXPECT_EQ(answer.find("INTERNAL"), std::string::npos) << answer;
            } else {
                EXPECT_EQ(answer, outcome) << args;
            }
        }
    }
    DuckDB db{nullptr};
    Connection con{db};
};

// Ids follow the order of node ids and not of the list: n1 stands first but gets 2. The role
// argument does not change the answer, so 'whatever' passes, while a peer entry needs both a node
// id and an address, so 'a' and '=x' are refused alike.
TEST_F(BoundaryProbes, ClusterConfigMapsPeersInNodeIdOrder) {
    ExpectAll("murre_cluster_config_boundary_probe",
              {
                  {"'n1','VOTER','n1=murre:127.0.0.1:1001,n0=murre:127.0.0.1:1000'", "ok,n1,2,n0=1,n1=2"},
                  {"'n0','whatever','n1=murre:127.0.0.1:1001,n0=murre:127.0.0.1:1000'", "ok,n0,1,n0=1,n1=2"},
                  {"'n2','voter','n1=murre:127.0.0.1:1001,n0=murre:127.0.0.1:1000'",
                   "!murre_cluster_config_boundary_probe node_id is not present in peers"},
                  {"'n0','voter','n0=murre:127.0.0.1:1,n0=murre:127.0.0.1:2'",
                   "!murre_cluster_serve peers contains duplicate node_id"},
                  {"'a','voter','a'", "!murre_cluster_serve peers entries must use node_id[:role]=murre:host:port"},
                  {"'x','voter','=x'", "!murre_cluster_serve peers entries must use node_id[:role]=murre:host:port"},
              });
}

TEST_F(BoundaryProbes, DeterministicSimIsStablePerSeed) {
    auto zero = Run("SELECT murre_deterministic_sim_boundary_probe(0)");
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    ASSERT_EQ(zero.rfind("ok,0,", 0), 0u) << zero;
    // The fixed mapping at the end is 15 characters long, three groups of five.
    EXPECT_EQ(zero.substr(zero.size() - 15), ",n0=1,n1=2,n2=3");
    EXPECT_EQ(Run("SELECT murre_deterministic_sim_boundary_probe(0)"), zero);
    auto top = Run("SELECT murre_deterministic_sim_boundary_probe(18446744073709551615)");
    EXPECT_EQ(top.rfind("ok,18446744073709551615,", 0), 0u) << top;
    // A longer seed makes longer ids and payload, so a longer entry.
    auto zero_size = std::stoull(zero.substr(5));
    // stoull stops at the comma behind the number, so the rest of the answer need not be cut off.
    // The size starts after "ok,<seed>,", which takes 5 characters for seed 0.
    auto top_size = std::stoull(top.substr(std::string("ok,18446744073709551615,").size()));
    EXPECT_GT(top_size, zero_size);
}

TEST_F(BoundaryProbes, CoalescerPlanListRules) {
    // One item plus the 64 added below makes 65, one more than a batch holds, hence the batches of
    // 64 and 1. The first case builds the same list in SQL and must get the same plan.
    std::string many = "1";
    for (int i = 0; i < 64; ++i) many += ",1";
    // The text expected for '-1' stops before the reason, so it fits both the refusal for a
    // malformed number and the one for a value out of range.
    ExpectAll("murre_raft_coalescer_plan_manifest",
              {
                  {"repeat('1,',64)||'1'", "ok,entries=65,batches=2,max_batch=64,batch_sizes=64|1"},
                  {"'" + many + "'", "ok,entries=65,batches=2,max_batch=64,batch_sizes=64|1"},
                  {"'1,,2'", "!coalescer payload size list contains an empty item"},
                  {"'1,'", "!coalescer payload size list contains an empty item"},
                  {"','", "!coalescer payload size list contains an empty item"},
                  {"'x'", "!coalescer payload size is not an unsigned integer: x"},
                  {"'-1'", "!coalescer payload size is "},
                  {"'0'", "!coalescer payload size is outside valid range: 0"},
                  {"'16777217'", "!coalescer payload size is outside valid range: 16777217"},
              });
    // The empty list: either a plan of nothing or the empty-item refusal, never an internal error.
    auto empty = Run("SELECT murre_raft_coalescer_plan_manifest('')");
    EXPECT_EQ(empty.find("INTERNAL"), std::string::npos) << empty;
}

TEST_F(BoundaryProbes, PhysicalSchemaKeepsSystemSchemas) {
    // These schemas belong to the database and not to a tenant, so their names must come back
    // without a prefix.
    for (const char* system : {"information_schema", "pg_catalog", "temp", "system"}) {
        EXPECT_EQ(Run(std::string("SELECT murre_test_replicated_physical_schema('c','t','") + system + "')"), system);
    }
    // The given name stays readable as the last 5 characters, and tenant 'u' in place of 't' has
    // to change the result, or two tenants would share one schema.
    auto prefixed = Run("SELECT murre_test_replicated_physical_schema('c','t','sales')");
    EXPECT_NE(prefixed, "sales");
    EXPECT_EQ(prefixed.substr(prefixed.size() - 5), "sales") << prefixed;
    EXPECT_NE(Run("SELECT murre_test_replicated_physical_schema('c','u','sales')"), prefixed);
}

TEST_F(BoundaryProbes, TypedMutationScriptsKeepRowMultisets) {
    // Seed 5 puts the ids 5, 6 and 7 into the table, hence 3 rows with the sum 18.
    EXPECT_EQ(Run("SELECT murre_typed_mutation_apply_boundary_probe(5)"), "ok,3,18,value_5,value_6,value_7,dups=1");
    // Exactly one of each pair of equal rows went: the duplicate table holds four rows.
    auto physical = Run("SELECT murre_test_replicated_physical_schema('catalog_0','tenant_5','mdet_schema_5')");
    EXPECT_EQ(Run("SELECT string_agg(id || ':' || value, ' ' ORDER BY id) FROM " + physical + ".mdet_table_5_dups"),
              "15:dup 25:keep 35:replace_dup 45:replace_new");
    // The legacy text payload never made a table of its own.
    EXPECT_EQ(Run("SELECT count(*) FROM duckdb_tables() WHERE table_name LIKE 'legacy_%'"), "0");
    // The new ids are 100 and 101, which gives 2 rows, the sum 201 and 0 rows with an old value.
    EXPECT_EQ(Run("SELECT murre_typed_mutation_replace_boundary_probe(0)"), "ok,2,201,0,new_100,new_101");
    // The same seed again: the requests are the same, and so are the answers.
    EXPECT_EQ(Run("SELECT murre_typed_mutation_replace_boundary_probe(0)"), "ok,2,201,0,new_100,new_101");
    // Ids past the top of UBIGINT cannot be summed: a refusal, and the database stays usable.
    auto top = Run("SELECT murre_typed_mutation_apply_boundary_probe(18446744073709551615)");
    EXPECT_EQ(top[0], '!') << top;
    EXPECT_EQ(top.find("INTERNAL"), std::string::npos) << top;
    EXPECT_EQ(Run("SELECT 42"), "42");
}

// The golden entry is the same text in another process: the shell prints it there.
TEST_F(BoundaryProbes, GoldenHexIsEvenLowerHexAndTheSameInAnotherProcess) {
    auto here = Run("SELECT murre_replicated_entry_golden_hex()");
    ASSERT_FALSE(here.empty());
    // Each byte takes two hex digits, so an odd length would mean a cut text.
    EXPECT_EQ(here.size() % 2, 0u);
    EXPECT_EQ(here.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(Run("SELECT murre_replicated_entry_abi_probe()"), "true");
    // The two output options leave the bare value and a newline, which is what the last comparison
    // expects.
    std::string command = std::string("env MURRE_ENABLE_TEST_PROBES=1 ") + MURRE_PROBES_SHELL +
                          " -noheader -list -c 'SELECT murre_replicated_entry_golden_hex()'";
    FILE* child = popen(command.c_str(), "r");
    ASSERT_NE(child, nullptr);
    std::string there;
    char buffer[4096];
    while (size_t n = fread(buffer, 1, sizeof(buffer), child)) there.append(buffer, n);
    // pclose waits for the child and returns its exit status, so a shell that fails after printing
    // is noticed too.
    EXPECT_EQ(pclose(child), 0);
    EXPECT_EQ(there, here + "\n");
}

}  // namespace
}  // namespace duckdb
