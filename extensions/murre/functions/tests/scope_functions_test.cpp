// Catalog-scope, lease, lifecycle, membership and group-map fronts: who may call them, which
// scope they accept, and what reaches the serving layer.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <system_error>

#include "duckdb.hpp"
#include "engine/tests/tenant_test_support.hpp"
#include "extensions/murre/functions/catalog_scope_functions.hpp"
#include "extensions/murre/functions/membership_functions.hpp"
#include "extensions/murre/net/http_murre_server.hpp"
#include "extensions/murre/server/murre_context_states.hpp"

namespace {

using namespace tenant_test;

// The id is registered on the connection's context, where the functions under test look for it. An
// empty id counts as no session, which the "empty session" case relies on.
void Session(duckdb::Connection& con, const std::string& id = "s-1") {
    con.context->registered_state->Insert("murre_session_id",
                                          duckdb::make_shared_ptr<duckdb::MurreSessionContextState>(id));
}

// The state's constructor takes group, catalog, tenant, while this helper takes tenant before
// catalog. All three are strings, so a swap would compile without complaint.
void Scope(duckdb::Connection& con, const std::string& tenant, const std::string& catalog) {
    con.context->registered_state->Insert(
        "murre_catalog_request_scope",
        duckdb::make_shared_ptr<duckdb::MurreCatalogRequestScopeContextState>("g", catalog, tenant));
}

// The action number decides which function is admitted: the cases below show 7 opening register
// and 8 opening activate, each refusing the other's number.
void Lifecycle(duckdb::Connection& con, int32_t action) {
    auto state = duckdb::make_shared_ptr<duckdb::MurreCatalogLifecycleContextState>();
    state->listen_uri = "murre:localhost:1";
    state->catalog_group = "g";
    state->catalog_id = "c";
    state->tenant_id = "7";
    state->action = action;
    con.context->registered_state->Insert("murre_catalog_lifecycle", state);
}

// The state a connection carries × what each function answers there ("!" and a part of the error).
TEST(CatalogScope, StatesAndFunctions) {
    duckdb::DuckDB db(nullptr);
    const std::string no_session = "!Murre catalog_group metadata lease requires a remote Murre session";
    const std::string mismatch = "!Murre catalog_group metadata lease scope does not match the request scope";
    const std::string reg_refused = "!murre_register_catalog_group requires trusted typed lifecycle admission";
    const std::string act_refused = "!murre_activate_catalog_group requires trusted typed lifecycle admission";
    struct Case {
        const char* state;
        const char* sql;
        std::string outcome;
    };
    // The lease functions check the session first, then the request scope if there is one, then
    // Raft. With a session but no scope even empty arguments reach Raft. With a scope, group,
    // tenant and catalog must be given and agree: against tenant 7 and catalog c, both ('g') and
    // ('g', '7', 'other') are a mismatch.
    for (auto& c : std::initializer_list<Case>{
             {"none", "SELECT murre_enter_catalog_group_metadata_lease('g')", no_session},
             {"none", "SELECT murre_finish_catalog_group_metadata_lease('g', '7', 'c')", no_session},
             {"none", "SELECT murre_register_catalog_group()", reg_refused},
             {"none", "SELECT murre_activate_catalog_group()", act_refused},
             {"empty session", "SELECT murre_enter_catalog_group_metadata_lease('g', '7', 'c')", no_session},
             {"session", "SELECT murre_enter_catalog_group_metadata_lease('g', '7', 'c')", "raft_not_started"},
             {"session", "SELECT murre_finish_catalog_group_metadata_lease('g')", "raft_not_started"},
             {"session", "SELECT murre_enter_catalog_group_metadata_lease('', '', '')", "raft_not_started"},
             {"own scope", "SELECT murre_enter_catalog_group_metadata_lease('g', '7', 'c')", "raft_not_started"},
             {"own scope", "SELECT murre_finish_catalog_group_metadata_lease('g', '7', 'c')", "raft_not_started"},
             {"other tenant's scope", "SELECT murre_enter_catalog_group_metadata_lease('g', '7', 'c')", mismatch},
             {"other tenant's scope", "SELECT murre_finish_catalog_group_metadata_lease('g', '7', 'c')", mismatch},
             {"own scope", "SELECT murre_enter_catalog_group_metadata_lease('g')", mismatch},
             {"own scope", "SELECT murre_enter_catalog_group_metadata_lease('g', '7', 'other')", mismatch},
             // The lifecycle's listen URI names no served database here: no base control server.
             {"lifecycle 7", "SELECT murre_register_catalog_group()",
              "base_control_server_not_found,murre:localhost:1"},
             {"lifecycle 7", "SELECT murre_activate_catalog_group()", act_refused},
             {"lifecycle 8", "SELECT murre_activate_catalog_group()",
              "base_control_server_not_found,murre:localhost:1"},
             {"lifecycle 8", "SELECT murre_register_catalog_group()", reg_refused},
             {"session", "SELECT murre_register_catalog_group()", reg_refused},
         }) {
        // Each case gets its own connection because registered states stay on the context and
        // would leak into the next case.
        duckdb::Connection con(db);
        std::string state = c.state;
        if (state == "empty session") Session(con, "");
        // The scope cases need a session as well, otherwise they would stop at the missing session
        // and never reach the scope check.
        if (state == "session" || state == "own scope" || state == "other tenant's scope") Session(con);
        if (state == "own scope") Scope(con, "7", "c");
        if (state == "other tenant's scope") Scope(con, "8", "c");
        if (state == "lifecycle 7") Lifecycle(con, 7);
        if (state == "lifecycle 8") Lifecycle(con, 8);
        // A leading "!" means the call must throw, and part of the message is enough because
        // DuckDB adds its own prefix. Other outcomes are ordinary return values and must match
        // exactly.
        if (c.outcome[0] == '!') {
            auto error = Error(con, c.sql);
            EXPECT_TRUE(Contains(error, c.outcome.substr(1))) << c.state << ": " << c.sql << "\n  got: " << error;
        } else {
            EXPECT_EQ(One(con, c.sql), c.outcome) << c.state << ": " << c.sql;
        }
    }
}

TEST(CatalogScope, GroupMapProposals) {
    duckdb::DuckDB db(nullptr);
    duckdb::Connection con(db);
    const std::string invalid = "murre_raft_propose_sql_group_map received invalid arguments";
    // Each list spoils one argument: a missing name, a mode that is NULL or outside 1 and 2, a
    // group count of -1 or 4294967296, or a last argument that is negative or NULL.
    for (auto args :
         {"NULL,'t','c','k',1,'g',NULL,1,1", "'r',NULL,'c','k',1,'g',NULL,1,1", "'r','t','c',NULL,1,'g',NULL,1,1",
          "'r','t','c','k',NULL,'g',NULL,1,1", "'r','t','c','k',3,'g',NULL,1,1", "'r','t','c','k',-1,'g',NULL,1,1",
          "'r','t','c','k',2,NULL,'s',4294967296,1", "'r','t','c','k',2,NULL,'s',-1,1",
          "'r','t','c','k',2,NULL,'s',2,-1", "'r','t','c','k',2,NULL,'s',2,NULL"}) {
        auto error = Error(con, std::string("SELECT murre_raft_propose_sql_group_map(") + args + ")");
        EXPECT_TRUE(Contains(error, invalid)) << args << "\n  got: " << error;
    }
    // Both limits are inclusive: the largest 32-bit count and a last argument of 0 pass
    // validation, so the call gets as far as the missing Raft service.
    EXPECT_EQ(One(con, "SELECT murre_raft_propose_sql_group_map('r','t','c','k',2,NULL,'s',4294967295,0)"),
              "raft_not_started");
    // From here on the second argument has to equal the scope's tenant 8. Tenant 7 gets the
    // mismatch as a returned string, not as an exception, while tenant 8 goes on to Raft. Without
    // a scope, the call above was not held to a tenant.
    Scope(con, "8", "c");
    EXPECT_EQ(One(con, "SELECT murre_raft_propose_sql_group_map('r','7','c','k',1,'g',NULL,1,1)"),
              "group_map_scope_mismatch");
    EXPECT_EQ(One(con, "SELECT murre_raft_propose_sql_group_map('r','8','c','k',1,'g',NULL,1,1)"), "raft_not_started");
}

TEST(CatalogScope, EnsureWave) {
    // The callers run on several threads at once, so the counter has to be atomic.
    std::atomic<int> calls{0};
    auto call = [&] {
        ++calls;
        return std::string("ok");
    };
    // The wave gets its thread factory as an argument, which lets the test make a start fail later
    // on.
    auto threads = [](std::function<void()> body) { return std::thread(std::move(body)); };
    auto one = duckdb::murre::MurreRunEnsureWave(1, call, threads);
    // Entries are joined by '|', so a single caller leaves no separator.
    EXPECT_EQ(one.find('|'), std::string::npos);
    // The part before the colon is elapsed time and varies, so only the rest is compared.
    EXPECT_EQ(one.substr(one.find(':')), ":ok");
    auto sixteen = duckdb::murre::MurreRunEnsureWave(16, call, threads);
    // Sixteen entries have fifteen separators between them. With the single caller before, the
    // counter below must stand at 1 + 16 = 17.
    EXPECT_EQ(std::count(sixteen.begin(), sixteen.end(), '|'), 15);
    EXPECT_EQ(calls.load(), 17);
    // These are the values just outside the accepted range of 1 to 16.
    for (uint64_t bad : {0, 17}) {
        EXPECT_THROW(duckdb::murre::MurreRunEnsureWave(bad, call, threads), duckdb::InvalidInputException) << bad;
    }
    // The fourth caller cannot start: the three started ones are released and joined, then the error.
    int started = 0;
    auto failing = [&](std::function<void()> body) {
        // This is the same exception type std::thread throws when the system cannot start another
        // thread.
        if (started == 3) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        ++started;
        return std::thread(std::move(body));
    };
    // The counter is reset so that the check at the end sees only the callers of the failing wave.
    calls = 0;
    try {
        duckdb::murre::MurreRunEnsureWave(8, call, failing);
        ADD_FAILURE() << "the wave ran without its fourth caller";
    } catch (duckdb::InvalidInputException& e) {
        // Callers are numbered from 0, so the fourth one is caller 3.
        EXPECT_TRUE(Contains(e.what(), "murre_ensure_catalog_group_wave_probe could not start caller 3: ")) << e.what();
    }
    // The three started callers must have finished their call before the error leaves the wave.
    // Destroying a joinable std::thread would end the whole process, so the wave has to release
    // and join them first. The threads also use variables of this test by reference.
    EXPECT_EQ(calls.load(), 3);
}

TEST(CatalogScope, ProbesAndUris) {
    // The environment variable alone does not open the probes: the first call is still refused
    // until the setting below is turned on. The variable holds for the whole process and is not
    // restored here.
    setenv("MURRE_ENABLE_TEST_PROBES", "1", 1);
    duckdb::DuckDB db(nullptr);
    duckdb::Connection con(db);
    EXPECT_TRUE(Contains(Error(con, "SELECT murre_ensure_catalog_group_probe('x', 'g')"), "test probes are disabled"));
    ASSERT_EQ(Error(con, "SET murre_enable_test_probes = true"), "");
    // The same call now gets as far as parsing the URI, which shows that the probe check comes
    // first.
    EXPECT_TRUE(
        Contains(Error(con, "SELECT murre_ensure_catalog_group_probe('x', 'g')"), "needs to start with 'murre:'"));
    // An empty address and a port above 65535 must both fail. The wording is left open, so only
    // the presence of an error is checked.
    EXPECT_FALSE(Error(con, "SELECT murre_ensure_catalog_group_probe('murre:', 'g')").empty());
    EXPECT_FALSE(Error(con, "SELECT murre_ensure_catalog_group_probe('murre:h:99999', 'g')").empty());
    // A URI that no served database listens on is the look-up's answer, not an error.
    const std::string none = "server_not_found,murre:localhost:1";
    EXPECT_EQ(One(con, "SELECT murre_ensure_catalog_group_probe('murre:localhost:1', 'g')"), none);
    // Each entry is the caller's elapsed whole milliseconds (0 unless the machine stalls it), ':'
    // and its answer.
    EXPECT_EQ(One(con,
                  "SELECT regexp_replace(murre_ensure_catalog_group_wave_probe('murre:localhost:1', 'g', 2), "
                  "'[0-9]+:', 'T:', 'g')"),
              "T:" + none + "|T:" + none);
    // The SQL function has the same limit of 16 callers as the wave itself.
    EXPECT_TRUE(Contains(Error(con, "SELECT murre_ensure_catalog_group_wave_probe('murre:localhost:1', 'g', 17)"),
                         "caller_count must be between 1 and 16"));
    EXPECT_EQ(One(con, "SELECT murre_set_catalog_group_residency_probe('murre:localhost:1', 'g', 1, true)"), none);
    EXPECT_EQ(One(con, "SELECT murre_raft_append_probe('x')"), "raft_not_started");
    // Without a started Raft service the build's own ABI is the minimum, and capability 1 allows the switch.
    EXPECT_EQ(One(con, "SELECT murre_multiraft_sql_enable_probe()"), "ok,min_cluster_abi=12,capability=1");
    // The contract status is read while the switch is on and must still say probe_only, so turning
    // the switch on does not change that promise. The switch is turned off again afterwards.
    EXPECT_EQ(One(con, "SELECT murre_multiraft_sql_set_enabled(true)"), "enabled=true,min_cluster_abi=12,capability=1");
    EXPECT_EQ(One(con, "SELECT value FROM murre_multiraft_sql_contract_status() WHERE key = 'per_table_groups_sql'"),
              "probe_only");
    EXPECT_EQ(One(con, "SELECT murre_multiraft_sql_set_enabled(false)"),
              "enabled=false,min_cluster_abi=12,capability=1");
    // Two rows make the argument a column, not a constant. The function refuses it, since one
    // switch cannot take a different value for each row.
    EXPECT_TRUE(Contains(Error(con, "SELECT murre_multiraft_sql_set_enabled(b) FROM (VALUES (true), (false)) t(b)"),
                         "murre_multiraft_sql_set_enabled expects a constant BOOLEAN argument"));
    EXPECT_EQ(One(con, "SELECT murre_raft_set_peer_abi_probe(0, 12)"), "raft_not_started");
}

TEST(Membership, AdminPeerClearedAfterReturnAndThrow) {
    duckdb::DuckDB db(nullptr);
    duckdb::Connection con(db);
    // The wrapper takes the peer's node id from this state, so the key must match the one it looks
    // up.
    con.context->registered_state->Insert("murre_verified_peer_node_id",
                                          duckdb::make_shared_ptr<duckdb::MurreVerifiedPeerContextState>("n2"));
    // The callback gets no argument and reads the peer through a global accessor. The value must
    // therefore be set before the callback runs and cleared after it, or later work would act
    // under n2.
    auto during = duckdb::murre::MurreWithVerifiedPeerFromSession(
        *con.context, [] { return duckdb::MurreThreadAdminVerifiedPeer(); });
    EXPECT_EQ(during, "n2");
    EXPECT_EQ(duckdb::MurreThreadAdminVerifiedPeer(), "");
    // The peer has to be cleared when the callback throws too. The lambda needs its explicit
    // return type, because a body that only throws would otherwise be deduced as void.
    EXPECT_THROW(duckdb::murre::MurreWithVerifiedPeerFromSession(
                     *con.context, []() -> std::string { throw duckdb::InvalidInputException("boom"); }),
                 duckdb::InvalidInputException);
    EXPECT_EQ(duckdb::MurreThreadAdminVerifiedPeer(), "");
    // A connection without a verified peer binds the empty peer.
    duckdb::Connection local(db);
    EXPECT_EQ(duckdb::murre::MurreWithVerifiedPeerFromSession(*local.context,
                                                              [] { return duckdb::MurreThreadAdminVerifiedPeer(); }),
              "");
    for (auto sql :
         {"SELECT murre_raft_add_learner('n1', 'murre:localhost:1', 2)",
          "SELECT murre_raft_add_configured_learner('n1')", "SELECT murre_raft_promote_learner('n1', 0)",
          "SELECT murre_raft_promotion_readiness('g', 'n1', 2, 0, 0)",
          "SELECT murre_raft_promote_learner_with_readiness('n1', 2, 0, 0, 'ok')",
          "SELECT murre_raft_remove_server('n1', 2)", "SELECT murre_raft_remove_configured_server('n1')",
          "SELECT murre_raft_promote_configured_server('n1')", "SELECT murre_raft_abort_membership_change('n1', 2)"}) {
        // Without a Raft service, the membership functions answer with a plain string instead of
        // throwing, so a caller has to look at the result and not only for errors.
        EXPECT_EQ(One(con, sql), "raft_not_started") << sql;
    }
}

TEST(Attached, RefusalsBeforeAnyServer) {
    duckdb::DuckDB db(nullptr);
    duckdb::Connection con(db);
    // No database x is attached either, yet the error is about the word, so the consistency value
    // is checked before the name is looked up.
    EXPECT_TRUE(Contains(Error(con, "SELECT murre_attached_read_consistency('x', 'maybe')"),
                         "murre_attached_read_consistency consistency must be 'linearizable' or 'stale'"));
    // The two words are accepted in any mix of case, and the call then fails on the missing
    // database.
    for (auto word : {"STALE", "Linearizable"}) {
        EXPECT_TRUE(Contains(Error(con, std::string("SELECT murre_attached_read_consistency('x', '") + word + "')"),
                             "Attached database \"x\" was not found"));
    }
    // The catalog memory exists, so this is the check of its type and not of its presence.
    EXPECT_TRUE(Contains(Error(con, "SELECT murre_attached_transaction_batch_mode('memory', true)"),
                         "Attached database \"memory\" is not a Murre catalog"));
    // The names arrive as a column of two rows, and the function takes only one constant name per
    // query.
    EXPECT_TRUE(
        Contains(Error(con, "SELECT murre_attached_transaction_batch_count(name) FROM (VALUES ('a'), ('b')) t(name)"),
                 "murre_attached_transaction_batch_count must be called with a scalar catalog name"));
    // With no rows there is no name to look up, so the scalar check must not raise an error: the
    // count is simply 0.
    EXPECT_EQ(
        One(con, "SELECT count(murre_attached_transaction_batch_count(name)) FROM (SELECT 'a' AS name WHERE false)"),
        "0");
    // This has to run before the scope is registered below. With the scope in place the call would
    // get past this check and meet a later one.
    EXPECT_TRUE(Contains(Error(con, "SELECT murre_current_transaction_batch_count()"),
                         "Murre transaction batch metric requires trusted canonical request scope"));
    // With a scope but no cluster server to lease the group's catalog from.
    Scope(con, "7", "c");
    EXPECT_TRUE(Contains(Error(con, "SELECT murre_current_transaction_batch_watermark()"),
                         "Murre transaction batch metric physical catalog is not resident"));
    // The empty name has its own message and is not reported as a database that could not be
    // found.
    EXPECT_TRUE(Contains(Error(con, "SELECT murre_catalog_group_metadata_write_intent('')"),
                         "murre_catalog_group_metadata_write_intent catalog name must not be empty"));
    EXPECT_TRUE(
        Contains(Error(con, "SELECT murre_connection_id('nope')"), "Failed to find attached database \"nope\""));
}

}  // namespace
