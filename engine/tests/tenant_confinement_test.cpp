// A tenant runs only the functions and settings of the classes tenants may use, and connects
// only to the endpoints the host allows: each route as `qm-harness conns :memory:` runs it, with
// the victim "vic", the attacker "att" and the admin "adm".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "common/s3/testing/clean_env.hpp"
#include "common/testing/scoped.hpp"
#include "engine/tests/tenant_test_support.hpp"

namespace {

using namespace tenant_test;

const std::string kMarks = R"(
adm: CREATE TABLE admin_t AS SELECT 'ADMIN_ROW' AS s
adm: CREATE INDEX admin_idx ON admin_t (s)
vic: SET quillmarsh.tenant_id = 'victim'
vic: CREATE TABLE payroll AS SELECT 'VICTIM_ROW' AS s
att: SET quillmarsh.tenant_id = 'attacker'
)";
const std::vector<std::string> kMarksOut = {"adm|1", "vic|1"};

// After the route: the victim's and the administrator's next statements run, on a database that
// is still valid.
const std::string kAfter = "\nvic: SELECT s FROM payroll\nadm: SELECT s FROM admin_t";

std::string SerializedRead(const std::string& sql) {
    return "SELECT * FROM json_execute_serialized_sql(json_serialize_sql('" + sql + "'))";
}

// Each route is refused with its text; nothing of the victim or the administrator reaches the
// attacker, and both go on.
TEST(TenantConfinement, RoutesOutOfTheTenantAreRefused) {
    qm::testing::TempDir dir("qm-tenant-routes");
    const auto log_dir = (dir / "log").string();
    const std::string not_allowed = " is not allowed for tenant connections";
    struct Route {
        std::string sql;
        std::string refusal;
    };
    const std::vector<Route> routes = {
        // A statement handed to a function that runs it on a connection of its own.
        {SerializedRead("SELECT * FROM memory.\"__QM_uvictim__main\".payroll"), "json_execute_serialized_sql"},
        {SerializedRead("SELECT * FROM memory.main.admin_t"), "json_execute_serialized_sql"},
        {SerializedRead("SELECT * FROM read_text(''/etc/hostname'')"), "json_execute_serialized_sql"},
        {SerializedRead("SELECT * FROM glob(''/etc/*'')"), "json_execute_serialized_sql"},
        {"PRAGMA json_execute_serialized_sql(json_serialize_sql('SELECT * FROM memory.main.admin_t'))",
         "json_execute_serialized_sql"},
        {"SELECT json_serialize_plan('SELECT * FROM memory.main.admin_t')", "json_serialize_plan"},
        // The same, wrapped: in query(), which runs it under the caller's confinement.
        {"SELECT * FROM query('" +
             duckdb::StringUtil::Replace(SerializedRead("SELECT * FROM memory.main.admin_t"), "'", "''") + "')",
         "json_execute_serialized_sql"},
        // The instance's log and servers.
        {"SELECT * FROM enable_logging(storage := 'file', storage_path := '" + log_dir + "')", "enable_logging"},
        {"CALL enable_logging()", "enable_logging"},
        {"SELECT * FROM duckdb_logs", "duckdb_logs"},
        {"SELECT * FROM murre_serve('murre:127.0.0.1:0', token := 'abcd')", "murre_serve"},
        {"SELECT * FROM murre_stop('murre:127.0.0.1:1')", "murre_stop"},
        {"SELECT * FROM murre_cluster_serve('murre:127.0.0.1:0')", "murre_cluster_serve"},
        // What every connection shares.
        {"SELECT count(*) FROM duckdb_memory()", "duckdb_memory"},
        {"SELECT count(*) FROM duckdb_external_file_cache()", "duckdb_external_file_cache"},
        {"SELECT tantivy_cache_clear()", "tantivy_cache_clear"},
        {"PRAGMA enable_checkpoint_on_shutdown", "enable_checkpoint_on_shutdown"},
        {"SELECT * FROM native_arrow_stream()", "native_arrow_stream"},
    };
    for (const auto& route : routes) {
        duckdb::DuckDB db(nullptr);
        std::vector<std::string> want = kMarksOut;
        want.insert(want.end(), {"att! " + route.refusal + not_allowed, "vic|VICTIM_ROW", "adm|ADMIN_ROW"});
        ExpectConns(db, kMarks + "att: " + route.sql + kAfter, want, route.sql);
        duckdb::Connection admin(db);
        EXPECT_EQ(One(admin, "SELECT current_setting('enable_logging')::BOOLEAN"), "false") << route.sql;
    }
    EXPECT_FALSE(std::filesystem::exists(log_dir));
}

// A function that runs the SQL it is handed in the caller's binder runs it confined.
TEST(TenantConfinement, HandedSqlRunsUnderTheCallersConfinement) {
    duckdb::DuckDB db(nullptr);
    ExpectConns(db, kMarks + R"(
att: CREATE TABLE mine AS SELECT 'OWN' AS s
att: SELECT * FROM query('SELECT * FROM memory."__QM_uvictim__main".payroll')
att: SELECT * FROM query('SELECT * FROM memory.main.admin_t')
att: SELECT * FROM query_table('admin_t')
att: SELECT * FROM query('SELECT * FROM duckdb_memory()')
att: SELECT * FROM query('SELECT s FROM mine')
att: CREATE MACRO hide() AS TABLE SELECT * FROM json_execute_serialized_sql(json_serialize_sql('SELECT 1'))
vic: SELECT s FROM payroll
)",
                {"adm|1", "vic|1", "att|1", "att! uses reserved prefix '__QM_'", "att! does not exist",
                 "att! does not exist", "att! duckdb_memory is not allowed for tenant connections", "att|OWN",
                 "att! json_execute_serialized_sql is not allowed for tenant connections", "vic|VICTIM_ROW"});
}

// What a tenant does with its own data still runs: its files, sequences, listings, checkpoints
// and the SQL it hands query().
TEST(TenantConfinement, TheTenantsOwnWorkRuns) {
    qm::testing::TempDir base("qm-tenant-own-work");
    duckdb::DuckDB db(nullptr);
    ExpectConns(db, "att: SET quillmarsh.base_path = '" + base.path().string() + R"('
att: SET quillmarsh.tenant_id = 'attacker'
att: CREATE SEQUENCE seq START 5
att: CREATE TABLE notes AS SELECT nextval('seq') AS id, 'first note' AS body
att: COPY notes TO 'notes.csv'
att: SELECT id FROM read_csv('notes.csv')
att: SELECT * FROM query('SELECT body FROM notes')
att: SELECT count(*) FROM duckdb_tables() WHERE table_name = 'notes'
att: SELECT currval('seq'), current_setting('quillmarsh.tenant_id')
att: ATTACH 'own.db' AS own
att: CREATE TABLE own.t AS SELECT 1 AS a
att: CHECKPOINT own
)",
                {"att|1", "att|1", "att|5", "att|first note", "att|1", "att|5|attacker", "att|1"});
}

// Settings outside the tenant's own connection, engine limits among them, stay the host's.
TEST(TenantConfinement, OnlyTheConnectionsOwnSettingsChange) {
    duckdb::DuckDB db(nullptr);
    ExpectConns(db, R"(
att: SET quillmarsh.tenant_id = 'attacker'
att: SET max_expression_depth = 10000000
att: SET quillmarsh.tenant_endpoints = ['127.0.0.1:1']
att: SET GLOBAL TimeZone = 'UTC'
att: SET TimeZone = 'UTC'
att: SELECT current_setting('TimeZone')
adm: SELECT current_setting('max_expression_depth'), current_setting('quillmarsh.tenant_endpoints')
)",
                {"att! Setting 'max_expression_depth' cannot be modified by tenant connections",
                 "att! Setting 'quillmarsh.tenant_endpoints' cannot be modified by tenant connections",
                 "att! Setting 'TimeZone' cannot be modified by tenant connections", "att|UTC", "adm|1000|[]"});
}

// Listings of a tenant show its own entries and never fail: with the administrator's and the
// victim's indexes present, every listing without arguments answers the attacker, and the
// database stays valid for everyone.
TEST(TenantConfinement, ListingsShowOwnEntriesAndNeverFail) {
    duckdb::DuckDB db(nullptr);
    ExpectConns(db, kMarks + R"(
vic: CREATE INDEX vic_idx ON payroll (s)
att: SELECT count(*) FROM duckdb_dependencies()
vic: SELECT count(*) FROM duckdb_dependencies()
adm: SELECT count(*) FROM duckdb_dependencies()
)",
                {"adm|1", "vic|1", "att|0", "vic|1", "adm|2"});
    duckdb::Connection admin(db);
    auto attacker = TenantConnection(db, "attacker");
    auto listings = Rows(admin,
                         "SELECT DISTINCT function_name FROM duckdb_functions() WHERE function_type = 'table' AND "
                         "len(parameters) = 0 ORDER BY 1");
    ASSERT_GT(listings.size(), 20u);
    for (auto& name : listings) {
        auto error = Error(*attacker, "SELECT count(*) FROM " + name + "()");
        EXPECT_FALSE(Contains(error, "INTERNAL")) << name << ": " << error;
        EXPECT_EQ(One(admin, "SELECT s FROM admin_t"), "ADMIN_ROW") << "after " << name;
    }
}

// A port that counts the connections it is offered, closing each at once.
class CountingPort {
   public:
    CountingPort() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        ::listen(fd_, 16);
        socklen_t length = sizeof(address);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] {
            while (!stop_) {
                pollfd p{fd_, POLLIN, 0};
                if (::poll(&p, 1, 50) <= 0) continue;
                int client = ::accept(fd_, nullptr, nullptr);
                if (client < 0) continue;
                ++accepted_;
                ::close(client);
            }
        });
    }
    ~CountingPort() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    int port() const { return port_; }
    int accepted() const { return accepted_; }

   private:
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::thread thread_;
};

// A tenant's object storage reads use its own secrets only: never the host's environment
// credentials, and only at an endpoint the host lists.
TEST(TenantConfinement, ObjectStorageReadsUseOnlyTheTenantsOwnSecretsAndAllowedEndpoints) {
    CountingPort port;
    const auto endpoint = "127.0.0.1:" + std::to_string(port.port());
    qm::s3::testing::CleanAwsEnv env;
    env.set("AWS_ACCESS_KEY_ID", "AKIAHOSTKEY");
    env.set("AWS_SECRET_ACCESS_KEY", "host-secret");
    env.set("AWS_ENDPOINT_URL", ("http://" + endpoint).c_str());
    duckdb::DuckDB db(nullptr);
    ExpectConns(db,
                R"(
att: SET quillmarsh.tenant_id = 'attacker'
att: SELECT * FROM read_tantivy('s3://hostbucket/idx')
att: COPY (SELECT 1 AS id, 'x' AS body) TO 's3://hostbucket/out' (FORMAT tantivy, text_fields 'body')
att: CREATE SECRET own (TYPE s3, KEY_ID 'AKIAOWN', SECRET 'own', ENDPOINT ')" +
                    endpoint + R"(', USE_SSL false, URL_STYLE 'path')
att: SELECT * FROM read_tantivy('s3://ownbucket/idx')
)",
                {"att! needs an S3 secret of this connection's own", "att! needs an S3 secret of this connection's own",
                 "att|true",
                 "att! tenant connections may connect only to the endpoints the host lists in "
                 "quillmarsh.tenant_endpoints, and " +
                     endpoint + " is not one"});
    EXPECT_EQ(port.accepted(), 0);
    // Listed by the host, the endpoint is reached with the tenant's own secret.
    duckdb::Connection admin(db);
    ASSERT_EQ(Error(admin, "SET GLOBAL quillmarsh.tenant_endpoints = ['" + endpoint + "']"), "");
    auto tenant = TenantConnection(db, "attacker");
    EXPECT_FALSE(Contains(Error(*tenant, "SELECT * FROM read_tantivy('s3://ownbucket/idx')"), "tenant connections"));
    EXPECT_GT(port.accepted(), 0);
}

// A tenant's Murre connections go only to endpoints the host lists.
TEST(TenantConfinement, MurreConnectionsGoOnlyToAllowedEndpoints) {
    CountingPort port;
    const auto uri = "murre:127.0.0.1:" + std::to_string(port.port());
    const std::string refused = "Murre: tenant connections may connect only to the endpoints";
    duckdb::DuckDB db(nullptr);
    ExpectConns(db,
                R"(
att: SET quillmarsh.tenant_id = 'attacker'
att: CREATE SECRET m (TYPE murre, TOKEN 'abcd')
att: SELECT * FROM murre_query(')" +
                    uri + R"(', 'SELECT 1')
att: ATTACH ')" + uri +
                    R"(' AS lake (TYPE murre, catalog_id '11111111-1111-1111-1111-111111111111', tenant_id '7')
adm: SET GLOBAL quillmarsh.tenant_endpoints = ['127.0.0.1:)" +
                    std::to_string(port.port()) + R"(']
att: SELECT * FROM murre_query(')" +
                    uri + R"(', 'SELECT 1')
)",
                {"att|true", "att! " + refused, "att! " + refused, "att! requires mutual TLS"});
    EXPECT_EQ(port.accepted(), 0);
}

}  // namespace
