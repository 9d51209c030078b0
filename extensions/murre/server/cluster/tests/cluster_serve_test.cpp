// murre_cluster_serve's bind in step order, its start over the scripted service, the DR start
// and stop, the status rows and the registry's cluster entry points.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>

#include "duckdb/main/materialized_query_result.hpp"
#include "extensions/murre/server/cluster/tests/cluster_test_support.hpp"
#include "extensions/murre/server/murre_admission_hooks.hpp"
#include "extensions/murre/server/murre_server_registry.hpp"

namespace murre_cluster_test {
namespace {

namespace fs = std::filesystem;

// Drives the SQL functions on a real in-memory database. The certificates and key files are made
// once for the suite, while database and connection are new for each test. Hooks and factories set
// through free functions outlive a database, so TearDown clears them.
class ClusterServe : public ::testing::Test {
   public:
    static void SetUpTestSuite() {
        // The process id keeps test processes that run at the same time out of each other's files.
        dir = fs::temp_directory_path() / ("murre-cluster-certs-" + std::to_string(getpid()));
        // This has to succeed first: writing a file through ofstream does not create its
        // directory.
        ASSERT_EQ(std::system((std::string(MURRE_TESTS_DIR) + "/certs/make-certs.sh " + dir.string()).c_str()), 0);
        // Each file serves one case of the key-file checks. Two trailing newlines are accepted, a
        // lone newline counts as empty, 5120 bytes are over the limit of 4096, and the folder is
        // no regular file.
        std::ofstream(dir / "key.txt") << "secret-key\n\n";
        std::ofstream(dir / "empty.txt") << "\n";
        std::ofstream(dir / "big.txt") << std::string(5 * 1024, 'k');
        fs::create_directories(dir / "folder");
    }
    static void TearDownTestSuite() { fs::remove_all(dir); }
    static std::string Path(const std::string& name) { return (dir / name).string(); }

   protected:
    void SetUp() override {
        db = std::make_unique<DuckDB>(nullptr);
        // Clears hooks that an earlier user in the same process may have left set.
        murre_set_catalog_admission_hooks(nullptr, nullptr, nullptr);
        con = std::make_unique<Connection>(*db);
    }
    void TearDown() override {
        // The connection goes first, because a DuckDB connection holds the database instance and
        // would keep it alive past the reset. The settings below are cleared once both are gone.
        con.reset();
        db.reset();
        MurreSetClusterRaftServiceFactory(nullptr);
        MurreSetSnapshotDRSchedule({});
        MurreSetSnapshotDRScheduleStartFailuresForTesting(0);
    }
    // Has no leading comma, so callers place it straight after the listen string and add their own
    // arguments behind it.
    static std::string Tls() {
        return "cert_file := '" + Path("n0.pem") + "', key_file := '" + Path("n0.key") + "', client_ca_file := '" +
               Path("ca.pem") + "', require_client_cert := true";
    }
    // The error of the call, or its rows joined by "|".
    std::string Serve(const std::string& arguments) {
        // Binding and start both happen inside this query, so errors of either come back through
        // the same result.
        auto result = con->Query("FROM murre_cluster_serve(" + arguments + ")");
        if (result->HasError()) return "ERROR " + result->GetError();
        std::string out;
        // Joins the columns of the first row only.
        for (idx_t c = 0; c < result->ColumnCount(); ++c) out += (c ? "|" : "") + result->GetValue(c, 0).ToString();
        return out;
    }

    // Static because the suite's set-up and tear-down are static and all tests share the files.
    static inline fs::path dir;
    std::unique_ptr<DuckDB> db;
    std::unique_ptr<Connection> con;
};

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The parameters are checked in a fixed order, and the first failure is the one reported. A call
// that passes every check still fails, for lack of a Raft service, and that error serves as the
// sign of success here.
TEST_F(ClusterServe, BindRefusesInStepOrder) {
    // The pieces build on each other: base has TLS, node adds identity, role and peers, and dr,
    // enc and g are appended as needed. A row then leaves out or spoils one piece and inherits
    // valid values for the steps before it.
    const std::string base = "'murre:localhost:0', " + Tls();
    const std::string node = base + ", node_id := 'n0', role := 'voter', peers := 'n0=murre:localhost:0'";
    const std::string dr =
        ", snapshot_object_prefix := 'bkt/msg/x/cat/ten', snapshot_work_dir := '/tmp/w', "
        "snapshot_catalog_id := 'cat', snapshot_tenant_id := 'ten', snapshot_upload_interval_ms := 5";
    // Holds no key on purpose; the rows add a key, a key file or nothing.
    const std::string enc = ", raft_log_store := 'duckdb_encrypted', raft_log_dir := '/tmp/l'";
    const std::string g = ", group_id := 'msg'";
    struct Case {
        std::string arguments;
        // A part of the message is enough, so the texts here may be shorter than the real ones.
        const char* error;
    };
    // The order shows in rows with several gaps: base alone lacks node_id, role and peers, and
    // node_id is named. Raft ids follow the place in peers, so n1 as second entry has 2, and
    // raft_id := 2 for n0 collides with it. The self entry is compared as written, so localhost
    // does not match 127.0.0.1. One trailing comma is allowed in peers and in the allow-list,
    // while a doubled comma is an empty entry. Roles ignore letter case.
    const Case cases[] = {
        {"''", "Invalid listen string specified"},
        {"NULL", "Invalid listen string specified"},
        {"'murre:localhost:0', cert_file := 'x'", "murre_cluster_serve: cert_file and key_file must both be set"},
        {"'murre:localhost:0', require_client_cert := true",
         "murre_cluster_serve: require_client_cert=true requires cert_file and key_file"},
        {"'murre:example.com:0', " + Tls(), "Only localhost is allowed as a Murre RPC hostname"},
        {base + ", token := 'abc'", "4"},
        {base, "murre_cluster_serve requires node_id"},
        {base + ", node_id := ''", "murre_cluster_serve requires non-empty node_id"},
        {base + ", node_id := 'n0'", "murre_cluster_serve requires role"},
        {base + ", node_id := 'n0', role := 'observer'", "murre_cluster_serve role must be voter or learner"},
        {base + ", node_id := 'n0', role := 'voter'", "murre_cluster_serve requires peers"},
        {base + ", node_id := 'n0', role := 'voter', peers := ''", "murre_cluster_serve requires non-empty peers"},
        {node + ", group_id := ''", "murre_cluster_serve group_id must be non-empty when provided"},
        {node + ", group_id := 'a/b'", "murre_cluster_serve group_id must not contain path separators"},
        {node + ", group_id := 'a\\b'", "murre_cluster_serve group_id must not contain path separators"},
        {node + ", raft_log_store := ''", "murre_cluster_serve raft_log_store must be non-empty when provided"},
        {node + ", raft_log_store := 'x'", "raft_log_store must be segmented, duckdb_encrypted, or"},
        {node + ", raft_log_store := 'DuckDB_Encrypted'",
         "murre_cluster_serve raft_log_store=duckdb_encrypted requires raft_log_dir"},
        {node + enc, "requires raft_log_encryption_key or raft_log_encryption_key_file"},
        {node + ", raft_log_encryption_key := 'k'",
         "murre_cluster_serve raft_log_encryption_key requires raft_log_store=duckdb_encrypted"},
        {node + ", snapshot_retention_count := 3", "snapshot DR scheduling requires snapshot_object_prefix"},
        {node + ", snapshot_object_prefix := 'p', snapshot_work_dir := 'w'",
         "snapshot DR scheduling requires snapshot_object_prefix"},
        {node + ", snapshot_object_prefix := 'p', snapshot_work_dir := 'w', snapshot_catalog_id := 'c', "
                "snapshot_tenant_id := 't', snapshot_upload_interval_ms := 0",
         "requires non-empty snapshot_object_prefix"},
        {node + dr + ", snapshot_retention_count := 0", "snapshot_retention_count must be positive when provided"},
        {base + ", node_id := 'n0', role := 'voter', peers := 'a'", "murre_cluster_serve peers"},
        {base + ", node_id := 'n0', role := 'voter', peers := '=x'", "murre_cluster_serve peers"},
        {base + ", node_id := 'n0', role := 'voter', peers := 'n0='", "murre_cluster_serve peers"},
        {base + ", node_id := 'n0', role := 'voter', peers := 'n0=murre:localhost:0,,'",
         "murre_cluster_serve peers contains an empty entry"},
        {base + ", node_id := 'n0', role := 'voter', peers := 'n0:boss=murre:localhost:0'",
         "murre_cluster_serve peer role must be voter or learner"},
        {base + ", node_id := 'n0', role := 'voter', peers := 'n0=murre:localhost:0,n0=murre:localhost:1'",
         "duplicate node_id"},
        {node + ", raft_id := 0", "murre_cluster_serve raft_id must be positive when provided"},
        {base + ", node_id := 'n0', role := 'voter', peers := 'n0=murre:localhost:0,n1=murre:localhost:1', "
                "raft_id := 2",
         "murre_cluster_serve raft_id conflicts with another peer"},
        {base + ", node_id := 'n0', role := 'voter', peers := 'n1=murre:localhost:1'",
         "murre_cluster_serve peers must include this node_id"},
        {base + ", node_id := 'n0', role := 'voter', peers := 'n0=murre:localhost:1'",
         "murre_cluster_serve peers self entry must match listen URI"},
        {"'murre:127.0.0.1:0', " + Tls() + ", node_id := 'n0', role := 'voter', peers := 'n0=murre:localhost:0'",
         "murre_cluster_serve peers self entry must match listen URI"},
        {base + ", node_id := 'n0', role := 'voter', peers := 'n0:learner=murre:localhost:0'",
         "murre_cluster_serve peers self role must match role"},
        {node + ", membership_allowed_node_ids := ',,'", "membership_allowed_node_ids must list non-empty node ids"},
        {node + ", membership_allowed_node_ids := ''", "membership_allowed_node_ids must list non-empty node ids"},
        {node + ", membership_allowed_node_ids := 'n5, ,n6'",
         "membership_allowed_node_ids must list non-empty node ids"},
        {node + g + dr + enc + ", raft_log_encryption_key_file := '" + Path("folder") + "'",
         "raft_log_encryption_key_file must be a regular file"},
        {node + g + dr + enc + ", raft_log_encryption_key_file := '" + Path("big.txt") + "'",
         "raft_log_encryption_key_file must hold at most 4096 bytes"},
        {node + g + dr + enc + ", raft_log_encryption_key_file := '" + Path("missing") + "'",
         "raft_log_encryption_key_file cannot be read"},
        {node + g + dr + enc + ", raft_log_encryption_key_file := '" + Path("empty.txt") + "'",
         "raft_log_encryption_key_file is empty"},
        {node + g +
             ", snapshot_object_prefix := 'bkt/msg/x/ten/cat', snapshot_work_dir := '/tmp/w', "
             "snapshot_catalog_id := 'cat', snapshot_tenant_id := 'ten', snapshot_upload_interval_ms := 5" +
             enc + ", raft_log_encryption_key := 'k'",
         "snapshot_object_prefix must include group_id, snapshot_catalog_id, and snapshot_tenant_id"},
        {node + g +
             ", snapshot_object_prefix := 'bkt/msg/cat/ten', snapshot_work_dir := 's3://b/w', "
             "snapshot_catalog_id := 'cat', snapshot_tenant_id := 'ten', snapshot_upload_interval_ms := 5" +
             enc + ", raft_log_encryption_key := 'k'",
         "murre_cluster_serve snapshot_work_dir must be local storage"},
        {node + g +
             ", snapshot_object_prefix := 'bkt/msg/cat/ten', snapshot_work_dir := 'abfss://b/w', "
             "snapshot_catalog_id := 'cat', snapshot_tenant_id := 'ten', snapshot_upload_interval_ms := 5" +
             enc + ", raft_log_encryption_key := 'k'",
         "murre_cluster_serve snapshot_work_dir must be local storage"},
        // Mutual TLS is checked after everything else.
        {"'murre:localhost:0', node_id := 'n0', role := 'VOTER', peers := 'n0=murre:localhost:0'",
         "murre_cluster_serve requires mutual TLS"},
        // Every check passed: without a service the start fails.
        {node, "murre_cluster_serve: this build has no cluster Raft service"},
        {base + ", node_id := 'n0', role := 'VOTER', peers := 'n0=murre:localhost:0'",
         "murre_cluster_serve: this build has no cluster Raft service"},
        {node + g + dr + enc + ", raft_log_encryption_key_file := '" + Path("key.txt") + "'",
         "murre_cluster_serve: this build has no cluster Raft service"},
        // A trailing comma ends the peers and the allow-list.
        {base + ", node_id := 'n0', role := 'voter', peers := 'n0=murre:localhost:0,', "
                "membership_allowed_node_ids := 'n5,'",
         "murre_cluster_serve: this build has no cluster Raft service"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.arguments);
        auto answer = Serve(c.arguments);
        EXPECT_TRUE(Contains(answer, c.error)) << answer;
    }
    // None of the failed calls may leave a server behind, including those that passed every check
    // and failed only at the start.
    EXPECT_EQ(MurreServerRegistry::GetState(*db->instance).ListServers().size(), 0u);
}

// If the database has applied entries that neither the log nor a kept snapshot covers, starting
// would leave a gap, so the start is refused. The two readers are replaced here, and the test sets
// what they report.
TEST_F(ClusterServe, TheStartGuardRefusesALogThatCannotCoverTheAppliedIndex) {
    const std::string call = "'murre:localhost:0', " + Tls() +
                             ", node_id := 'n0', role := 'voter', peers := 'n0=murre:localhost:0', group_id := 'msg', "
                             "raft_log_dir := '" +
                             Path("log") + "'";
    // Optional, because "nothing recorded" and a recorded 0 are separate cases; both pass.
    std::optional<uint64_t> applied;
    MurreRaftLogCoverage coverage;
    // Captures by reference, so changing applied or coverage between calls changes the next answer
    // without setting the readers again.
    MurreSetAppliedIndexReader([&](DatabaseInstance&, const MurreClusterOptions&, const std::string& group) {
        EXPECT_EQ(group, "msg");
        return applied;
    });
    MurreSetRaftLogCoverageReader(
        [&](DatabaseInstance&, const MurreClusterOptions&, const std::string&, uint64_t) { return coverage; });
    // Getting as far as the missing service means that the guard let the call through.
    const std::string no_service = "murre_cluster_serve: this build has no cluster Raft service";
    // Nothing applied yet, or 0: the guard passes.
    EXPECT_TRUE(Contains(Serve(call), no_service));
    applied = 0;
    EXPECT_TRUE(Contains(Serve(call), no_service));
    // The coverage is still at its defaults, so nothing accounts for index 7. No store was named
    // in the call, so the message shows the default store's name.
    applied = 7;
    EXPECT_TRUE(Contains(Serve(call),
                         "Cannot start Murre Raft group msg: DuckDB records applied index 7 but the "
                         "'shared_runtime_duckdb' Raft log store in raft_log_dir '" +
                             Path("log") + "' retains no durable state covering it"));
    // The same applied index passes as soon as the log says that it retains it.
    coverage.log_retains_applied = true;
    EXPECT_TRUE(Contains(Serve(call), no_service));
    // A kept snapshot ahead of the database (an install cut short) is installed by the start.
    coverage.log_retains_applied = false;
    coverage.snapshot_index = 9;
    EXPECT_TRUE(Contains(Serve(call), no_service));
    // The edge of the rule: a snapshot at exactly the applied index is enough, since it holds
    // everything up to 7.
    coverage.snapshot_index = 7;
    EXPECT_TRUE(Contains(Serve(call), no_service));
    // Both readers refer to locals of this test, and the fixture does not clear them, so they must
    // go before the function returns.
    MurreSetAppliedIndexReader(nullptr);
    MurreSetRaftLogCoverageReader(nullptr);
}

// Preparing the statement binds it and executing starts the server. Together they must leave one
// server and not two, which the list at the end confirms.
TEST_F(ClusterServe, ANodeServesOnceAndReportsItsRow) {
    // Installed before the call, because the node gets its service from this factory when it
    // starts.
    MurreInstallScriptedClusterService(ParseMurreClusterScript(kTwoMembers));
    auto prepared =
        con->Prepare("FROM murre_cluster_serve('murre:localhost:0', " + Tls() +
                     ", node_id := 'n0', role := 'VOTER', peers := 'n0=murre:localhost:0,n1=murre:localhost:9')");
    ASSERT_FALSE(prepared->HasError()) << prepared->GetError();
    // Execute takes the values by reference, so even an empty list needs a name.
    vector<Value> no_values;
    // False turns streaming off, which is what makes the cast to a materialized result below
    // valid.
    auto result = prepared->Execute(no_values, false);
    ASSERT_FALSE(result->HasError()) << result->GetError();
    auto& rows = result->Cast<MaterializedQueryResult>();
    ASSERT_EQ(rows.RowCount(), 1u);
    // Port 0 lets the system choose, so the actual port cannot be compared.
    EXPECT_TRUE(StringUtil::StartsWith(rows.GetValue(0, 0).ToString(), "murre:localhost:"));
    // Given as VOTER and reported in lower case.
    EXPECT_EQ(rows.GetValue(4, 0).ToString(), "voter");
    EXPECT_EQ(rows.GetValue(6, 0).GetValue<uint64_t>(), 1u);
    auto service = MurreLastScriptedClusterService();
    ASSERT_NE(service, nullptr);
    // Start must come before any other call that reaches the service.
    EXPECT_EQ(service->CallLog().front(), "Start");
    // murre_raft_status: the service's rows first, then the node's own.
    auto status = con->Query("FROM murre_raft_status()");
    ASSERT_FALSE(status->HasError()) << status->GetError();
    EXPECT_EQ(status->GetValue(0, 0).ToString(), "raft_started");
    EXPECT_EQ(status->GetValue(0, 1).ToString(), "murre_mtls_admission_rejections");
    EXPECT_EQ(status->GetValue(1, 1).ToString(), "0");
    auto history = con->Query("FROM murre_raft_status(true)");
    // Passing true adds exactly one row to the plain status.
    EXPECT_EQ(history->RowCount(), status->RowCount() + 1);
    // The server list shows the node's identity; no DR rows without DR parameters.
    auto listed = MurreServerRegistry::GetState(*db->instance).ListServers();
    ASSERT_EQ(listed.size(), 1u);
    std::vector<std::string> keys;
    for (auto& [k, v] : listed[0].info) keys.push_back(k + "=" + v);
    // The order of the entries counts here too. No group_id was given, so the cluster's id is
    // built from the peers and their Raft ids: n0 first with 1 and n1 second with 2 give
    // murre-cluster:n0=1,n1=2.
    EXPECT_EQ(keys, (std::vector<std::string>{"ipv6=false", "cluster_group_id=murre-cluster:n0=1,n1=2",
                                              "cluster_node_id=n0", "cluster_raft_id=1", "cluster_role=voter",
                                              "cluster_peer_count=2", "cluster_peer_raft_ids=n0=1,n1=2"}));
}

// Checks the order of the leading rows, the default limits, a limit changed while the server runs,
// and the place where an activation's rows are put in.
TEST_F(ClusterServe, StatusRowsOfAFreshNode) {
    MurreInstallScriptedClusterService(ParseMurreClusterScript(kTwoMembers));
    ASSERT_FALSE(Contains(
        Serve("'murre:localhost:0', " + Tls() + ", node_id := 'n0', role := 'voter', peers := 'n0=murre:localhost:0'"),
        "ERROR"));
    // Asks the registry again on each use, so later calls see settings and hooks changed in
    // between.
    auto registry_rows = [&] { return MurreServerRegistry::GetState(*db->instance).RaftInfo(false); };
    auto rows = registry_rows();
    // The map is for looking up values and loses the order, which the separate key list keeps.
    std::map<std::string, std::string> value;
    std::vector<std::string> keys;
    for (auto& [k, v] : rows) {
        keys.push_back(k);
        value[k] = v;
    }
    const std::vector<std::string> order = {"raft_started", "murre_mtls_admission_rejections",
                                            "murre_mtls_admission_last_reason", "murre_typed_mutation_in_flight"};
    // Only the first four places are fixed by this check; later rows are looked up by name.
    for (size_t i = 0; i < order.size(); ++i) EXPECT_EQ(keys[i], order[i]);
    EXPECT_EQ(value["murre_mtls_admission_last_reason"], "");
    // The limits narrow from 512 in total over 128 for a tenant or catalog and 64 for a group down
    // to 1 for a lane.
    const std::pair<const char*, const char*> defaults[] = {
        {"murre_typed_mutation_max_in_flight", "512"},
        {"murre_typed_mutation_max_in_flight_per_tenant", "128"},
        {"murre_typed_mutation_max_in_flight_per_catalog", "128"},
        {"murre_typed_mutation_max_in_flight_per_group", "64"},
        {"murre_typed_mutation_max_in_flight_per_lane", "1"},
        {"murre_typed_mutation_proposal_timeout_ms", "30000"},
        {"murre_typed_mutation_validation_pool_capacity", "32"},
        {"murre_forwarded_typed_mutation_max_in_flight", "256"},
        {"murre_catalog_load_max_active", "8"},
        {"process_resource_available", "true"},
    };
    for (auto& [k, v] : defaults) EXPECT_EQ(value[k], v) << k;
    // Takes effect on the running server, and the one setting shows in the limit for typed
    // mutations and in the one for catalog group metadata.
    ASSERT_FALSE(con->Query("SET GLOBAL murre_typed_mutation_max_in_flight_per_group = 10")->HasError());
    for (auto& [k, v] : registry_rows()) {
        if (k == "murre_typed_mutation_max_in_flight_per_group" ||
            k == "murre_catalog_group_metadata_max_in_flight_per_group") {
            EXPECT_EQ(v, "10") << k;
        }
    }
    // Without an activation the registry rows are followed by the high-water marks; with one,
    // its rows come between.
    auto at = std::find(keys.begin(), keys.end(), "murre_sql_group_registry_projection_last_error");
    // Stops the test before the iterator is dereferenced if the row is missing.
    ASSERT_NE(at, keys.end());
    EXPECT_EQ(*(at + 1), "murre_typed_mutation_max_in_flight_observed");
    // Stands in for an activation: it appends two rows to the list it is given and returns true.
    MurreSetActivationStatusRows([](std::vector<std::pair<std::string, std::string>>& rows) {
        rows.emplace_back("murre_runtime_scheduler_ticks", "5");
        rows.emplace_back("raft_preferred_leader_rate_limited", "0");
        return true;
    });
    auto with_activation = registry_rows();
    // Removed right after the one reading that needs it, so that the row count can be compared
    // with the first reading below.
    MurreSetActivationStatusRows(nullptr);
    auto last = std::find_if(with_activation.begin(), with_activation.end(),
                             [](auto& row) { return row.first == "murre_sql_group_registry_projection_last_error"; });
    // Makes sure that the three rows read next exist.
    ASSERT_LT(last + 3, with_activation.end());
    EXPECT_EQ((last + 1)->first, "murre_runtime_scheduler_ticks");
    EXPECT_EQ((last + 1)->second, "5");
    EXPECT_EQ((last + 2)->first, "raft_preferred_leader_rate_limited");
    EXPECT_EQ((last + 3)->first, "murre_typed_mutation_max_in_flight_observed");
    // Without the hook the list has its first length again, so the activation's rows are not kept
    // from one reading to the next.
    EXPECT_EQ(registry_rows().size(), rows.size());
    EXPECT_GT(std::stoull(value["process_maxrss_bytes"]), 1u << 20);
    EXPECT_GT(std::stoull(value["process_current_rss_bytes"]), 1u << 20);
    // The current size may lie up to 16 MiB above the reported peak, so small differences between
    // the two figures do not fail the test.
    EXPECT_LE(std::stoull(value["process_current_rss_bytes"]), std::stoull(value["process_maxrss_bytes"]) + (1u << 24));
}

// A call on the first cluster server runs under the registry's mutex, so every other registry
// user waits for it; a call in a handler slot leaves the registry free while the service calls
// back into it, as a forwarder's in-process request does.
TEST_F(ClusterServe, OnlyCallsInAHandlerSlotLeaveTheRegistryFree) {
    MurreInstallScriptedClusterService(ParseMurreClusterScript(kTwoMembers));
    ASSERT_FALSE(Contains(
        Serve("'murre:localhost:0', " + Tls() + ", node_id := 'n0', role := 'voter', peers := 'n0=murre:localhost:0'"),
        "ERROR"));
    auto& registry = MurreServerRegistry::GetState(*db->instance);
    auto service = MurreLastScriptedClusterService();
    // The listed URI holds the port actually bound, which the loopback request needs to find this
    // server.
    auto listen = MurreUri(registry.ListServers()[0].listen_uri, true);
    // The loopback call takes the PEM text itself and not a path, so both files are read in whole.
    std::ifstream cert_in(Path("n1.pem")), key_in(Path("n1.key"));
    std::stringstream cert, key;
    cert << cert_in.rdbuf();
    key << key_in.rdbuf();
    // Runs inside the service's append and uses the registry in four ways: a listing, the status
    // rows, a SQL query from another connection, and a loopback request. Any of them would block
    // if the append's caller held the registry's mutex.
    service->SetAppendHook([&] {
        EXPECT_EQ(registry.ListServers().size(), 1u);
        EXPECT_FALSE(registry.RaftInfo(false).empty());
        Connection other(*db);
        EXPECT_FALSE(other.Query("FROM murre_server_list()")->HasError());
        // The request need not succeed as a connection. Being handled, with status 200, shows that
        // it got through the registry to the server.
        ConnectionRequestMessage connect("nope");
        int status = 0;
        std::string content_type, response;
        EXPECT_TRUE(registry.TryHandleLoopbackRequest(listen, cert.str(), key.str(), Encode(connect), status,
                                                      content_type, response));
        EXPECT_EQ(status, 200);
    });
    // Runs on its own thread, so that a blocked call shows as a timeout below.
    auto in_slot = std::async(std::launch::async, [&] {
        std::string answer;
        // This route picks the server by its URI and runs the callback in a handler slot, without
        // keeping the registry locked.
        registry.WithClusterServer(MurreClusterRoute::kByUriInSlot, &listen, [&](MurreClusterNode& node) {
            answer = node.Service()->AppendReplicatedEntry("entry", 60000);
        });
        return answer;
    });
    ASSERT_EQ(in_slot.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(in_slot.get(), "ok,appended");

    // One promise reports that the append has begun and the other lets it finish, so the order of
    // the threads does not depend on timing.
    std::promise<void> entered, release;
    auto release_future = release.get_future().share();
    // Replaces the first hook. A promise can be set only once, so this hook serves a single
    // append.
    service->SetAppendHook([&] {
        entered.set_value();
        release_future.wait();
    });
    // The registry's own entry point, unlike the call above, keeps the mutex for as long as the
    // service works.
    auto under_lock = std::async(std::launch::async, [&] { return registry.AppendReplicatedEntry("entry"); });
    // Without this wait the listing could take the mutex first and return, and the test would fail
    // by chance.
    entered.get_future().wait();
    auto listing = std::async(std::launch::async, [&] { return registry.ListServers().size(); });
    // Here the timeout is the expected result: the listing has to be still waiting after 300 ms.
    EXPECT_EQ(listing.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
        << "a listing went past a call that holds the registry";
    // Must come before either get, since both threads wait for it.
    release.set_value();
    EXPECT_EQ(under_lock.get(), "ok,appended");
    EXPECT_EQ(listing.get(), 1u);
    // The hook refers to the promises on this stack, so it is removed before they go out of scope.
    service->SetAppendHook(nullptr);
}

// Covers how a call picks its server: the first cluster server that answers, the one at a URI, or
// the sole one. The plain server is started first, so taking simply the earliest server would give
// wrong answers.
TEST_F(ClusterServe, EntryPointsFindTheirServerAmongTwoClusterServersAndAPlainOne) {
    auto& registry = MurreServerRegistry::GetState(*db->instance);
    // With no server at all the entry points do not throw: they give a text, an empty group id or
    // a null lease.
    EXPECT_EQ(registry.AddConfiguredRaftLearner("n1"), "raft_not_started");
    EXPECT_EQ(registry.RaftGroupId(), "");
    EXPECT_EQ(registry.AcquirePhysicalCatalogReadLease("msg", true), nullptr);
    MurreInstallScriptedClusterService(ParseMurreClusterScript(kTwoMembers));
    // Returns the URI from the result row and not the argument, because every server listens on
    // port 0 and gets its real port at the start.
    auto serve = [&](const std::string& listen, const std::string& function, const std::string& rest) {
        auto result = con->Query("FROM " + function + "('" + listen + "', " + Tls() + rest + ")");
        EXPECT_FALSE(result->HasError()) << result->GetError();
        return MurreUri(result->GetValue(0, 0).ToString(), true);
    };
    auto plain = serve("murre:localhost:0", "murre_serve", "");
    auto first = serve("murre:localhost:0", "murre_cluster_serve",
                       ", node_id := 'n0', role := 'voter', peers := 'n0=murre:localhost:0'");
    auto second = serve("murre:127.0.0.1:0", "murre_cluster_serve",
                        ", node_id := 'n0', role := 'voter', peers := 'n0=murre:127.0.0.1:0'");
    // Neither call named a group, so msg comes from the script.
    EXPECT_EQ(registry.RaftGroupId(), "msg");
    // A lease of the base group from whichever cluster server answers first.
    auto lease = registry.AcquirePhysicalCatalogReadLease("msg", true);
    ASSERT_NE(lease, nullptr);
    EXPECT_EQ(lease->GroupId(), "msg");
    // An empty group gives null with false and throws with true, so the second argument decides
    // whether a missing lease is an error.
    EXPECT_EQ(registry.AcquirePhysicalCatalogReadLease("", false), nullptr);
    EXPECT_THROW(registry.AcquirePhysicalCatalogReadLease("", true), InvalidInputException);
    // By URI: its own server, the plain one refused, another port not found, another host on the
    // same port found.
    EXPECT_EQ(registry.StopRaftListenerProbe(plain), "raft_not_started");
    // Nothing listens on port 1, and the answer names the URI that was asked for.
    EXPECT_EQ(registry.EnsureCatalogGroup(MurreUri("murre:localhost:1", true), "cg"),
              "server_not_found,murre:localhost:1");
    // The host is ignored and the port decides: other-host with the second server's port stops the
    // second server.
    EXPECT_EQ(registry.StopRaftListenerProbe(MurreUri("murre:other-host:" + std::to_string(second.port), true)),
              "stopped");
    EXPECT_EQ(registry.StopRaftListenerProbe(first), "stopped");
    // Once their runtimes stop, no server has the group resident.
    EXPECT_THROW(registry.AcquirePhysicalCatalogReadLease("msg", true), InvalidInputException);
    // Metadata leases through the registry, and a session's leases end with its disconnect.
    EXPECT_EQ(registry.EnterCatalogGroupMetadataLease("msg", "A", "t", "c"), "ok");
    // Finishing takes the same four values as entering, which is how the lease is found again.
    EXPECT_EQ(registry.FinishCatalogGroupMetadataLease("msg", "A", "t", "c"), "ok");
    EXPECT_EQ(registry.AppendRaftProbe("x"), "ok,probe");
    // Catalog-scope bindings take a URI's own cluster server, else the sole one: with two, a URI
    // of neither (the plain server's among them) is ambiguous.
    auto base = [&](const MurreUri& uri) {
        // The callback overwrites this text, so the result is a node id if a node was reached and
        // the route's error if not.
        std::string answer = "ran";
        auto error = registry.WithClusterServer(MurreClusterRoute::kBaseControlInSlot, &uri,
                                                [&](MurreClusterNode& node) { answer = node.Options().node_id; });
        return error.empty() ? answer : error;
    };
    EXPECT_EQ(base(second), "n0");
    EXPECT_EQ(base(plain), "base_control_server_ambiguous," + plain.CanonicalUri());
    // With two cluster servers running, an unknown URI could mean either, so the call is refused
    // and neither is picked.
    EXPECT_EQ(base(MurreUri("murre:localhost:1", true)), "base_control_server_ambiguous,murre:localhost:1");
    // A stopping server's slot is refused: the entry point answers, the registry stays usable.
    con->Query("FROM murre_stop('" + second.CanonicalUri() + "')");
    // Three servers were started and one was stopped; the registry still lists the plain one and
    // the first cluster server.
    EXPECT_EQ(registry.ListServers().size(), 2u);
}

// A server without a cluster node reports a single status row and is passed over by every cluster
// route.
TEST_F(ClusterServe, APlainServerHasNoClusterRows) {
    auto& registry = MurreServerRegistry::GetState(*db->instance);
    auto result = con->Query("FROM murre_serve('murre:localhost:0', " + Tls() + ")");
    ASSERT_FALSE(result->HasError()) << result->GetError();
    auto rows = registry.RaftInfo(false);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], std::make_pair(std::string("raft_started"), std::string("false")));
    // The FAIL inside the callback proves that it is not run, beyond the false that is returned.
    EXPECT_FALSE(registry.WithClusterServer([](MurreClusterNode&) { FAIL(); }));
    auto plain = MurreUri(result->GetValue(0, 0).ToString(), true);
    // With no cluster server at all the answer is not_found, whereas two of them gave ambiguous.
    EXPECT_EQ(
        registry.WithClusterServer(MurreClusterRoute::kBaseControlInSlot, &plain, [](MurreClusterNode&) { FAIL(); }),
        "base_control_server_not_found," + plain.CanonicalUri());
}

// The DR schedule: injected failures, unexpected answers, stop results and the trace.
class DRStart : public ClusterNodeTest {
   protected:
    // Fills in the whole set of DR parameters together with a log key. The object prefix holds the
    // group, catalog and tenant that the other fields name.
    MurreClusterOptions DROptions() {
        auto options = NodeOptions();
        options.snapshot_object_prefix = "bkt/msg/cat/ten";
        options.snapshot_work_dir = "/tmp/w";
        options.snapshot_catalog_id = "cat";
        options.snapshot_tenant_id = "ten";
        options.snapshot_upload_interval_ms = 5;
        options.raft_log_encryption_key = "k";
        return options;
    }
    // The node is taken down first, while the schedule hooks are still set, and the hooks are
    // cleared after it.
    void TearDown() override {
        ClusterNodeTest::TearDown();
        MurreSetSnapshotDRSchedule({});
        MurreSetSnapshotDRScheduleStartFailuresForTesting(0);
    }
};

// Follows one schedule through its life: no parameters, two failed starts, a good start, a stop
// that takes two attempts, and then answers the node cannot accept.
TEST_F(DRStart, InjectedFailuresAndScheduleAnswers) {
    std::vector<std::string> stops;
    // Captured by reference, so the test can change what the next stop reports.
    std::string next_stop = "stopping";
    MurreSnapshotDRSchedule dr;
    MurreSnapshotDRScheduleRequest seen;
    // Keeps the request, so that its fields can be checked after the start.
    dr.schedule = [&](DatabaseInstance&, MurreSnapshotDRScheduleRequest request) {
        seen = request;
        return std::string("scheduled,s-1");
    };
    dr.stop = [&](const std::string& id, uint64_t) {
        stops.push_back(id);
        return next_stop;
    };
    MurreSetSnapshotDRSchedule(dr);
    // Without DR parameters nothing is scheduled and no injected failure is used.
    EXPECT_EQ(MurreSetSnapshotDRScheduleStartFailuresForTesting(2), 0u);
    Make(kTwoMembers, NodeOptions());
    // Does nothing without DR parameters, so it does not throw even with two failures waiting.
    node->StartConfiguredSnapshotDRSchedule();
    EXPECT_EQ(node->ConfiguredSnapshotDRScheduleId(), "");
    TearDown();
    SetUp();
    // The TearDown above has cleared both the hooks and the failure count, so both are set again.
    MurreSetSnapshotDRSchedule(dr);
    MurreSetSnapshotDRScheduleStartFailuresForTesting(2);
    // Each pass uses up one of the two injected failures on a new node.
    for (int i = 0; i < 2; ++i) {
        Make(kTwoMembers, DROptions());
        try {
            node->StartConfiguredSnapshotDRSchedule();
            ADD_FAILURE() << "started";
        } catch (IOException& e) {
            EXPECT_TRUE(Contains(e.what(), "injected snapshot DR schedule startup failure after Raft activation"));
        }
    }
    // The second node, whose start has just failed, is started again. With no failures left it
    // succeeds, so a failed start does not bar a later one.
    node->StartConfiguredSnapshotDRSchedule();
    EXPECT_EQ(node->ConfiguredSnapshotDRScheduleId(), "s-1");
    EXPECT_EQ(seen.base_group_id, "msg");
    EXPECT_EQ(seen.log_encryption_key, "k");
    // Stops the test if the request carries no lease; the group provider below is a callable that
    // is still usable after the start.
    ASSERT_TRUE(seen.lease);
    EXPECT_EQ(seen.group_provider(), std::vector<std::string>{"msg"});
    // A stop that is still running keeps the id; one that stops clears it.
    EXPECT_EQ(MurreArmSnapshotDRTeardownTraceForTesting().substr(0, 5), "armed");
    // Arming is a one-time step, and a second call only reports that it has been done.
    EXPECT_EQ(MurreArmSnapshotDRTeardownTraceForTesting(), "already_armed");
    // The trace is written to stderr, so the capture has to begin before the first stop.
    testing::internal::CaptureStderr();
    node->StopConfiguredSnapshotDRSchedule(10);
    // Keeping the id lets a later stop reach the schedule that is still running.
    EXPECT_EQ(node->ConfiguredSnapshotDRScheduleId(), "s-1");
    next_stop = "stopped,s-1";
    node->StopConfiguredSnapshotDRSchedule(10);
    auto trace = testing::internal::GetCapturedStderr();
    EXPECT_EQ(node->ConfiguredSnapshotDRScheduleId(), "");
    // The four lines must follow each other directly: the first attempt ends in pending and the
    // second in end.
    EXPECT_TRUE(Contains(trace,
                         "MURRE_SNAPSHOT_DR_TEARDOWN_TRACE configured_schedule_stop_begin\n"
                         "MURRE_SNAPSHOT_DR_TEARDOWN_TRACE configured_schedule_stop_pending\n"
                         "MURRE_SNAPSHOT_DR_TEARDOWN_TRACE configured_schedule_stop_begin\n"
                         "MURRE_SNAPSHOT_DR_TEARDOWN_TRACE configured_schedule_stop_end\n"))
        << trace;
    // An unexpected answer is an I/O error, never an internal one.
    dr.schedule = [](DatabaseInstance&, MurreSnapshotDRScheduleRequest) { return std::string("refused,quota"); };
    MurreSetSnapshotDRSchedule(dr);
    // EXPECT_THROW looks only at the type, so the inner handler checks the text and throws the
    // same exception on.
    EXPECT_THROW(
        {
            try {
                // Possible on the same node because the completed stop cleared the id.
                node->StartConfiguredSnapshotDRSchedule();
            } catch (IOException& e) {
                EXPECT_TRUE(
                    Contains(e.what(), "server-owned snapshot DR schedule returned unexpected result: refused,quota"));
                throw;
            }
        },
        IOException);
    // Removes hooks that refer to this test's locals, since TearDown runs only after those are
    // gone. It also sets up the last check: DR parameters without a schedule to call are an I/O
    // error.
    MurreSetSnapshotDRSchedule({});
    EXPECT_THROW(node->StartConfiguredSnapshotDRSchedule(), IOException);
}

// A first flag of false or a second flag of true gives the default of 30000 ms. Otherwise the
// value is held between 100 and 300000: 0 becomes 100, 10000000 becomes 300000, and 5000 stays.
TEST(ProposalTimeout, DefaultsAndClamps) {
    EXPECT_EQ(MurreClampProposalTimeoutMs(false, false, 0), 30000u);
    EXPECT_EQ(MurreClampProposalTimeoutMs(true, true, 0), 30000u);
    EXPECT_EQ(MurreClampProposalTimeoutMs(true, false, 0), 100u);
    EXPECT_EQ(MurreClampProposalTimeoutMs(true, false, 10000000), 300000u);
    EXPECT_EQ(MurreClampProposalTimeoutMs(true, false, 5000), 5000u);
}

// The hold is used up by one read, is capped at 1000 ms, and can be ended early from another
// thread.
TEST(PostSnapshotHold, OneReadPausesAtMostOneSecondOrUntilSetAgain) {
    EXPECT_EQ(MurreSetReadPostSnapshotHoldForTesting(5000), 0u);
    // Setting returns the value it replaces. The 5000 asked for before comes back as 1000, which
    // shows the cap.
    EXPECT_EQ(MurreSetReadPostSnapshotHoldForTesting(1000), 1000u);
    auto start = std::chrono::steady_clock::now();
    auto sleeper = std::async(std::launch::async, [] { MurreTakeReadPostSnapshotHold(); });
    bool seen_active = false;
    // Watches the thread as well as the flag, so the loop ends even if the read finishes without
    // being seen as active.
    while (!seen_active && sleeper.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready)
        seen_active = MurreReadPostSnapshotHoldActiveForTesting();
    EXPECT_TRUE(seen_active);
    sleeper.get();
    // The 10 ms below a full second allow for clock rounding.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(990));
    EXPECT_FALSE(MurreReadPostSnapshotHoldActiveForTesting());
    start = std::chrono::steady_clock::now();
    // The second read finds no hold left and goes straight through.
    MurreTakeReadPostSnapshotHold();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
    // Setting the hold again ends a read's pause at once.
    MurreSetReadPostSnapshotHoldForTesting(1000);
    start = std::chrono::steady_clock::now();
    auto held = std::async(std::launch::async, [] { MurreTakeReadPostSnapshotHold(); });
    // The read must be inside its pause before the hold is set again; set earlier, the 0 would
    // remove the hold before the read took it, and no pause would be cut short.
    while (!MurreReadPostSnapshotHoldActiveForTesting() &&
           held.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
    }
    MurreSetReadPostSnapshotHoldForTesting(0);
    held.get();
    // Well under the full 1000 ms, so the read was woken and did not sleep to the end.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
}

}  // namespace
}  // namespace murre_cluster_test
