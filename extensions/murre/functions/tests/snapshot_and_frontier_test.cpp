// Snapshot managed installs refuse before they stop a served database and attach their target
// again after a failed swap; topic-frontier probes
// check their owner before the entry points and pass the entry points' statuses on.
#include <gtest/gtest.h>

#include <filesystem>

#include "duckdb.hpp"
#include "engine/tests/tenant_test_support.hpp"

namespace {

using namespace tenant_test;
namespace fs = std::filesystem;

// Each test opens its own in-memory database, but the certificates are made once for the whole
// suite. The directory name carries the process id, so test processes running side by side do not
// write into each other's files, and the teardown removes everything put below it.
class ServedDatabase : public ::testing::Test {
   protected:
    static void SetUpTestSuite() {
        dir = fs::temp_directory_path() / ("murre-functions-certs-" + std::to_string(getpid()));
        ASSERT_EQ(std::system((std::string(MURRE_TESTS_DIR) + "/certs/make-certs.sh " + dir.string()).c_str()), 0);
    }
    static void TearDownTestSuite() { fs::remove_all(dir); }
    static std::string Path(const std::string& name) { return (dir / name).string(); }
    static inline fs::path dir;
};

TEST_F(ServedDatabase, ManagedInstallsRefuseBeforeStoppingAnything) {
    duckdb::DuckDB db(nullptr);
    duckdb::Connection con(db);
    // Port 0 leaves the choice of port to the system, so the test must take the address from
    // listen_uri. That returned text is also what the install functions get as the name of the
    // server to stop.
    auto uri = One(con, "SELECT listen_uri FROM murre_serve('murre:localhost:0', cert_file := '" + Path("n0.pem") +
                            "', key_file := '" + Path("n0.key") + "', client_ca_file := '" + Path("ca.pem") +
                            "', require_client_cert := true)");
    ASSERT_EQ(uri.rfind("murre:", 0), 0u) << uri;
    struct Case {
        std::string sql;
        std::string error;
    };
    // Nothing is served at murre:localhost:1, so those cases stop at the lookup with not_found.
    // The cases with the attached functions pass the address of the running server, so only a
    // check made before the stop can explain that it survives. The bare 'x' fails on the address
    // form alone.
    for (auto& c : std::initializer_list<Case>{
             {"SELECT murre_duckdb_snapshot_managed_file_swap_install('murre:localhost:1','a','b','g','c','t')",
              "DuckDB snapshot managed file-swap install could not quiesce server: not_found,murre:localhost:1"},
             {"SELECT murre_duckdb_snapshot_attached_managed_file_swap_install('" + uri + "','','a','b','g','c','t')",
              "DuckDB snapshot attached install catalog name must not be empty"},
             {"SELECT murre_duckdb_snapshot_attached_managed_file_swap_install_resume('" + uri +
                  "','nope','a','b','g','c','t')",
              "Attached database \"nope\" was not found"},
             {"SELECT murre_duckdb_snapshot_object_attached_managed_file_swap_install('" + uri +
                  "','','p','a','b','g','c','t','k-SECRET-1')",
              "DuckDB snapshot attached install catalog name must not be empty"},
             {"SELECT murre_duckdb_snapshot_object_managed_file_swap_install('murre:localhost:1','p','a','b','g','c',"
              "'t','k-SECRET-1')",
              "DuckDB snapshot object managed file-swap install could not quiesce server: not_found,murre:localhost:1"},
             {"SELECT murre_duckdb_snapshot_managed_file_swap_install('x','a','b','g','c','t')",
              "needs to start with 'murre:'"},
         }) {
        auto error = Error(con, c.sql);
        EXPECT_TRUE(Contains(error, c.error)) << c.sql << "\n  got: " << error;
        // The object variants take the key as their last argument, and an error text is shown to
        // whoever runs the query, so the key must not be repeated in it.
        EXPECT_FALSE(Contains(error, "k-SECRET-1")) << error;
        // Every refusal left the server serving.
        EXPECT_EQ(One(con, "SELECT count(*) FROM murre_server_list()"), "1") << c.sql;
    }
    // Past its checks the install stops the server first; a failed swap leaves it stopped.
    auto error = Error(con, "SELECT murre_duckdb_snapshot_managed_file_swap_install('" + uri + "','a','b','g','c','t')");
    // The address is right this time, so the error comes from the swap: 'a' is no artifact with a
    // manifest. The count of 0 below shows that the server had already been stopped by then.
    EXPECT_TRUE(Contains(error, "DuckDB snapshot manifest is missing")) << error;
    EXPECT_EQ(One(con, "SELECT count(*) FROM murre_server_list()"), "0");
}

// An attached install whose swap fails attaches its target again and reports the swap's error;
// the drained server stays stopped, and a second drain of its address finds nothing.
TEST_F(ServedDatabase, AttachedInstallReattachesItsTargetAfterAFailedSwap) {
    duckdb::DuckDB db(nullptr);
    duckdb::Connection con(db);
    auto uri = One(con, "SELECT listen_uri FROM murre_serve('murre:localhost:0', cert_file := '" + Path("n0.pem") +
                            "', key_file := '" + Path("n0.key") + "', client_ca_file := '" + Path("ca.pem") +
                            "', require_client_cert := true)");
    // The target lies in the suite's directory, so the teardown deletes it along with the
    // certificates.
    auto target = Path("target.db");
    ASSERT_EQ(Error(con, "ATTACH '" + target + "' AS tgt"), "");
    ASSERT_EQ(Error(con, "CREATE TABLE tgt.kept AS SELECT 1 AS a"), "");
    // The order of the two functions matters. The plain install drains the server and then fails
    // on the missing manifest; the resume call gets the same address, finds no server there and
    // fails one stage earlier with not_found.
    for (auto function : {"murre_duckdb_snapshot_attached_managed_file_swap_install",
                          "murre_duckdb_snapshot_attached_managed_file_swap_install_resume"}) {
        // No file is ever made at the "no-artifact" path, which is what makes the first swap fail.
        auto error = Error(con, std::string("SELECT ") + function + "('" + uri + "', 'tgt', '" + Path("no-artifact") +
                                    "', '" + target + "', 'g', 'c', 't')");
        if (std::string(function).find("resume") == std::string::npos) {
            EXPECT_TRUE(Contains(error, "DuckDB snapshot manifest is missing")) << error;
        } else {
            EXPECT_TRUE(Contains(error, "could not quiesce server: not_found," + uri)) << error;
        }
        // The read succeeds only if the file is attached under its old name again and still holds
        // the row written before the failed install.
        EXPECT_EQ(One(con, "SELECT a FROM tgt.kept"), "1") << function;
        EXPECT_EQ(One(con, "SELECT count(*) FROM murre_server_list()"), "0") << function;
    }
}

TEST(TopicFrontierProbes, OwnerAndStatuses) {
    // The environment variable alone does not open the probes: the first call is still refused,
    // and the calls after the SET get through.
    setenv("MURRE_ENABLE_TEST_PROBES", "1", 1);
    duckdb::DuckDB db(nullptr);
    duckdb::Connection con(db);
    EXPECT_TRUE(
        Contains(Error(con, "SELECT murre_topic_frontier_read_probe('c', 1, 'g')"), "test probes are disabled"));
    ASSERT_EQ(Error(con, "SET murre_enable_test_probes = true"), "");
    const std::string owner = "topic frontier probe owner must be a non-zero u32";
    // 4294967296 is 2^32, one more than a u32 holds. Cut down to 32 bits it would become 0, so the
    // range has to be checked on the wide number.
    for (auto sql : {"SELECT murre_topic_frontier_read_probe('c', 0, 'g')",
                     "SELECT murre_topic_frontier_read_probe('c', 4294967296, 'g')",
                     "SELECT murre_topic_frontier_upsert_probe('c', 0, 'g', 1, 0, 1, 2)"}) {
        EXPECT_TRUE(Contains(Error(con, sql), owner)) << sql;
    }
    // The largest owner reaches the entry point, which finds no cluster server.
    auto error = Error(con, "SELECT murre_topic_frontier_read_probe('c', 4294967295, 'g')");
    EXPECT_TRUE(Contains(error, "topic_frontier_status=")) << error;
    EXPECT_FALSE(Contains(error, owner)) << error;
    // The last four arguments are topic, pipeline, cold boundary and high watermark. The owner is
    // valid in all three rows, so the entry point itself refuses them: pipeline 3, a cold boundary
    // of 5 above a watermark of 4, and an empty catalog id.
    for (auto sql : {"SELECT murre_topic_frontier_upsert_probe('c', 1, 'g', 1, 3, 1, 2)",
                     "SELECT murre_topic_frontier_upsert_probe('c', 1, 'g', 1, 0, 5, 4)",
                     "SELECT murre_topic_frontier_upsert_probe('', 1, 'g', 1, 0, 1, 2)"}) {
        EXPECT_TRUE(Contains(Error(con, sql), "topic_frontier_status=1,invalid typed topic frontier input")) << sql;
    }
    // Here the catalog group is empty. The load has its own message, so the text also tells which
    // entry point answered.
    EXPECT_TRUE(Contains(Error(con, "SELECT murre_topic_frontier_read_probe('c', 1, '')"),
                         "topic_frontier_status=1,invalid typed topic frontier load input"));
}

}  // namespace
