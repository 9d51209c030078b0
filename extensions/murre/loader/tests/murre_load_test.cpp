// The load sequence and the function wrapper: bodies, NULLs, arity, failures, the close hook.
#include <atomic>
#include <cstdlib>

#include "duckdb/common/exception.hpp"
#include "extensions/murre/loader/murre_extension.hpp"
#include "extensions/murre/loader/murre_load_testing.hpp"
#include "extensions/murre/loader/murre_operator_bodies.hpp"
#include "extensions/murre/loader/tests/murre_test_support.hpp"
#include "extensions/murre/seams/murre_body_registry.hpp"
#include "extensions/murre/server/murre_storage_extension.hpp"

namespace {

using namespace murre_test;

// Atomic because the engine may run a scalar function on a worker thread. The count is not set
// back to zero here, so the exact value checked below holds only while one test uses this body.
std::atomic<int> calls{0};

// Adds one per call, not per row: a constant vector needs just slot 0 filled, and that value
// stands for every row of the chunk.
void CountingBody(duckdb::DataChunk&, duckdb::ExpressionState&, duckdb::Vector& result) {
    ++calls;
    result.SetVectorType(duckdb::VectorType::CONSTANT_VECTOR);
    duckdb::ConstantVector::GetData<bool>(result)[0] = true;
}

// Stands in for a failed internal check. DuckDB treats an InternalException as a sign of broken
// state and can invalidate the whole database over it, which makes it the harshest error a body
// can raise.
void InternalFailure(duckdb::DataChunk&, duckdb::ExpressionState&, duckdb::Vector&) {
    throw duckdb::InternalException("probe check failed: %s", "frame");
}

// Runs one prepared statement twice and expects two body calls. Had the planner folded the
// argument-free call into a constant, the second Execute would return "true" without raising the
// counter.
TEST(MurreLoad, CallsReachTheBodyEveryTime) {
    duckdb::murre::InstallLoaderBodies();  // the test's body replaces the installed one
    duckdb::murre::RegisterScalarBody("murre_raft_transport_probe", CountingBody);
    // Probes sit behind two gates, one for the process and one setting. The variable is set before
    // the database opens and is not unset, so later tests of this process also see it.
    setenv("MURRE_ENABLE_TEST_PROBES", "1", 1);
    duckdb::DuckDB db(nullptr);
    duckdb::Connection con(db);
    ASSERT_EQ(Error(con, "SET murre_enable_test_probes = true"), "");
    auto prepared = con.Prepare("SELECT murre_raft_transport_probe()");
    ASSERT_FALSE(prepared->HasError()) << prepared->GetError();
    EXPECT_EQ(prepared->Execute()->Fetch()->GetValue(0, 0).ToString(), "true");
    EXPECT_EQ(prepared->Execute()->Fetch()->GetValue(0, 0).ToString(), "true");
    EXPECT_EQ(calls.load(), 2);
    // The registry is addressed by name alone, without a database, so the counting body is taken
    // out once the test is done with it.
    duckdb::murre::UnregisterBody("murre_raft_transport_probe");
}

// The wrapper has to turn the internal error into an Invalid Input Error that keeps the message.
// The plain query afterwards shows that the database was not invalidated.
TEST(MurreLoad, InternalFailureOfABodyLeavesTheDatabaseUsable) {
    duckdb::murre::InstallLoaderBodies();  // the test's body replaces the installed one
    duckdb::murre::RegisterScalarBody("murre_replicated_entry_abi_probe", InternalFailure);
    setenv("MURRE_ENABLE_TEST_PROBES", "1", 1);
    duckdb::DuckDB db(nullptr);
    duckdb::Connection con(db);
    ASSERT_EQ(Error(con, "SET murre_enable_test_probes = true"), "");
    auto error = Error(con, "SELECT murre_replicated_entry_abi_probe()");
    EXPECT_TRUE(Contains(error, "Invalid Input Error: probe check failed: frame")) << error;
    EXPECT_EQ(One(con, "SELECT 42"), "42");
    duckdb::murre::UnregisterBody("murre_replicated_entry_abi_probe");
}

// Runs a table of calls on one connection that never turns the probe setting on. The expected
// "test probes are disabled" is a part of both gate messages, so the rows hold whether or not an
// earlier test set the environment variable.
TEST(MurreLoad, NullsArityAndArguments) {
    // A row without a body: the golden entry's is taken away for this process.
    duckdb::murre::InstallLoaderBodies();
    duckdb::murre::UnregisterBody("murre_replicated_entry_golden_hex");
    duckdb::DuckDB db(nullptr);
    duckdb::Connection con(db);
    struct Case {
        const char* sql;
        const char* outcome;  // a result row, or "!" and a part of the error
    };
    for (auto& c : std::initializer_list<Case>{
             // A constant NULL folds the call away before any gate.
             {"SELECT murre_multiraft_epoch_skew_probe(NULL)", "NULL"},
             {"SELECT murre_completed_result_limit_probe(NULL)", "NULL"},
             {"SELECT murre_raft_create_snapshot_probe(NULL::VARCHAR || 'x')", "NULL"},
             // The two special-handling positions run their bodies with NULLs.
             {"SELECT murre_sql_group_publish_record_probe('t', 'c', 'k', 1, NULL, 1)", "!test probes are disabled"},
             {"SELECT murre_raft_propose_sql_group_map('r','t','c','k',1,NULL,NULL,1,1)", "raft_not_started"},
             // Arity.
             {"SELECT murre_check_token('a', 'b')", "!No function matches"},
             {"SELECT murre_check_token('a', 'b', 'c', 'd')", "!No function matches"},
             {"SELECT murre_raft_transport_http_probe('a', 'b')", "!No function matches"},
             {"SELECT murre_raft_lifecycle_probe('a', 'b')", "!No function matches"},
             // Values known only at execution reach the gate.
             {"SELECT murre_completed_result_limit_probe(x) FROM (VALUES (1::UBIGINT), (2), (3)) t(x)",
              "!test probes are disabled"},
             {"SELECT murre_completed_result_limit_probe(-1)", "!"},
             {"SELECT murre_replicated_batch_append_probe('g', ['c'], ['t'], 's', 't', 1, 1)",
              "!test probes are disabled"},
             {"SELECT murre_replicated_batch_append_probe('g', range(65)::VARCHAR[], range(65)::VARCHAR[], 's', 't', "
              "1, 1)",
              "!test probes are disabled"},
             {"SELECT murre_raft_lifecycle_probe()", "!test probes are disabled"},
             {"SELECT murre_replicated_entry_golden_hex()",
              "!murre_replicated_entry_golden_hex is not available in this build"},
             {"SELECT foo bar baz", "!Parser Error"},
         }) {
        // The text after the mark is what the error must contain. A bare "!" leaves nothing to
        // look for, so the call with -1 only has to fail with some error that is not internal.
        if (c.outcome[0] == '!') {
            auto error = Error(con, c.sql);
            EXPECT_NE(error, "") << c.sql;
            EXPECT_TRUE(Contains(error, c.outcome + 1)) << c.sql << ": " << error;
            // DuckDB puts INTERNAL into the text of internal errors, so this catches a failure
            // that slipped past the wrapper unconverted.
            EXPECT_FALSE(Contains(error, "INTERNAL")) << c.sql << ": " << error;
        } else {
            EXPECT_EQ(One(con, c.sql), c.outcome) << c.sql;
        }
    }
    EXPECT_EQ(One(con, "SELECT 42"), "42");
}

// The database already has the extension when LOAD runs, so a second round of registrations would
// show up as an error or as different totals.
TEST(MurreLoad, LoadingAgainChangesNothing) {
    duckdb::DuckDB db(nullptr);
    duckdb::Connection con(db);
    EXPECT_EQ(Error(con, "LOAD murre"), "");
    // duckdb_functions() gives one row per overload, so DISTINCT is needed to count names.
    EXPECT_EQ(
        One(con, "SELECT count(DISTINCT function_name) FROM duckdb_functions() WHERE function_name LIKE 'murre%'"),
        "239");
    EXPECT_EQ(One(con, "SELECT count(*) FROM duckdb_settings() WHERE name LIKE 'murre%' OR name LIKE 'whoami%'"), "37");
}

// Stops the load at a chosen step and then looks at what is left: functions of earlier steps stay,
// while later functions, settings, the storage info and the secret type are absent.
TEST(MurreLoad, FailureAtAStepKeepsOnlyEarlierRegistrations) {
    duckdb::DBConfig config;
    // Without this the extension could be loaded while the database opens, before the failure is
    // armed.
    config.options.load_extensions = false;
    duckdb::DuckDB db(nullptr, &config);
    duckdb::Connection con(db);
    duckdb::murre::FailLoadBeforeStepForTesting(11);
    std::string error;
    try {
        db.LoadStaticExtension<duckdb::MurreExtension>();
    } catch (const std::exception& e) {
        error = e.what();
    }
    // Disarmed before the first check, so databases opened by later tests load completely.
    duckdb::murre::FailLoadBeforeStepForTesting(0);
    EXPECT_TRUE(Contains(error, "before step 11")) << error;
    // Positions 2 to 228 are 227 rows, but the query counts an overloaded name once and only names
    // that start with murre. A full load gives 239, so 15 names belong to later steps.
    EXPECT_EQ(
        One(con, "SELECT count(DISTINCT function_name) FROM duckdb_functions() WHERE function_name LIKE 'murre%'"),
        "224");  // positions 2 to 228
    EXPECT_EQ(One(con, "SELECT count(*) FROM duckdb_functions() WHERE function_name = 'murre_connection_id'"), "0");
    EXPECT_EQ(One(con, "SELECT count(*) FROM duckdb_settings() WHERE name LIKE 'murre%'"), "0");
    EXPECT_EQ(duckdb::FindMurreStorageInfo(*db.instance), nullptr);
    EXPECT_NE(Error(con, "CREATE SECRET s (TYPE murre, TOKEN 'a')"), "");
}

// Shutdown follows the last DuckDB handle of an instance, not the last connection. The order of
// the resets matters: first one handle, then the other, and the connection at the end, because it
// keeps first_info readable.
TEST(MurreLoad, CloseHookShutsDownOnlyItsOwnDatabase) {
    auto first = std::make_unique<duckdb::DuckDB>(nullptr);
    duckdb::DuckDB second(nullptr);
    auto first_info = duckdb::FindMurreStorageInfo(*first->instance);
    auto second_info = duckdb::FindMurreStorageInfo(*second.instance);
    ASSERT_NE(first_info, nullptr);
    ASSERT_NE(second_info, nullptr);
    EXPECT_NE(first_info.get(), second_info.get());
    // A connection keeps the instance (and its info) alive past the handle, as a server's do.
    auto keep = std::make_unique<duckdb::Connection>(*first);
    // Built from the existing instance, this is a second handle on the same database, not a new
    // one.
    auto extra = std::make_unique<duckdb::DuckDB>(*first->instance);
    first.reset();
    EXPECT_FALSE(first_info->ShuttingDown()) << "another handle still lives";
    extra.reset();
    EXPECT_TRUE(first_info->ShuttingDown());
    EXPECT_FALSE(second_info->ShuttingDown());
    // The instance is marked as shutting down, yet a connection that is still open can run
    // queries.
    EXPECT_EQ(One(*keep, "SELECT 1"), "1");
    keep.reset();
}

}  // namespace
