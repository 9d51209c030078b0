// The Raft operation fronts and the lifecycle probe in a process that serves nothing.
#include <gtest/gtest.h>

#include <cstdlib>

#include "duckdb.hpp"
#include "extensions/murre/cluster/service/node_services.hpp"
#include "extensions/murre/loader/node/murre_node_loader.hpp"

namespace duckdb {
namespace {

TEST(RaftOperationFronts, EveryFrontAnswersRaftNotStartedWithoutAServer) {
    setenv("MURRE_ENABLE_TEST_PROBES", "1", 1);
    MurreInstallClusterNodeServices();  // the lifecycle probe builds a cluster Raft service
    MurreInstallNodeTestSeam();
    DuckDB db(nullptr);
    Connection con(db);
    ASSERT_FALSE(con.Query("SET murre_enable_test_probes = true")->HasError());
    auto run = [&](const std::string& sql) {
        auto result = con.Query(sql);
        return result->HasError() ? "!" + result->GetError() : result->GetValue(0, 0).ToString();
    };
    for (const char* sql :
         {"SELECT murre_raft_replace_rows_cas_probe('s','t',1)",
          "SELECT murre_raft_transaction_batch_probe('c','t','s','t',1,0)",
          "SELECT murre_raft_read_barrier_probe_many(0)", "SELECT murre_raft_read_barrier_probe_many(129)",
          "SELECT murre_forward_read_index_probe('')", "SELECT murre_raft_create_snapshot_probe('')"}) {
        EXPECT_EQ(run(sql), "raft_not_started") << sql;
    }
    EXPECT_EQ(run("SELECT murre_raft_lifecycle_probe('construct')"), "true");
    EXPECT_EQ(run("SELECT murre_raft_lifecycle_probe('shutdown')"), "true");
    EXPECT_EQ(run("SELECT murre_raft_lifecycle_probe()"), "true");
    EXPECT_NE(run("SELECT murre_raft_lifecycle_probe('bogus')").find("unknown murre_raft_lifecycle_probe mode 'bogus'"),
              std::string::npos);
    EXPECT_NE(run("SELECT murre_raft_lifecycle_probe(m) FROM (VALUES ('start'), ('construct'), ('x')) t(m)")
                  .find("murre_raft_lifecycle_probe expects a constant mode"),
              std::string::npos);
}

}  // namespace
}  // namespace duckdb
