/*
 * Exercises the C functions for planning, authorizing, post-execute and closing a session,
 * together with the SQL functions that authenticate one. The caller owns all buffers and passes
 * their capacities; the tests check that outputs are reset on failure and that error texts are cut
 * to fit. A successful authentication stores a context under the session's name, the planner call
 * reads it, and closing ends it. Delegates and the admission of server sessions are set through
 * free functions and outlast a test, so a test that changes them has to put them back.
 */
#include "extensions/quillmarsh/murre_bridge.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "duckdb.hpp"

namespace {

using namespace duckdb;

// Every output starts with a value that no failing call should leave, so a cleared output can be
// told from an ignored one. The error buffer is filled with 'z' and has no terminator, so it must
// not be read as a string until a call has written to it.
struct Buffers {
    int32_t action = 7;
    char uuid[16] = "x", target[16] = "x", rewrite[16] = "x";
    char error[64];
    Buffers() { std::memset(error, 'z', sizeof error); }
};

TEST(MurreBridge, PlannerBufferTable) {
    struct Case {
        const char* request;  // null: missing
        uint64_t error_capacity;
        const char* error;  // expected text, null: untouched
    };
    // The capacity includes the terminator: 10 leaves room for the nine characters of "Catalog p",
    // 1 only for an empty string, and 0 for nothing, so the buffer stays as it was.
    const std::vector<Case> cases = {
        {nullptr, 10, "Catalog p"},
        {nullptr, 1, ""},
        {nullptr, 0, nullptr},
        {"r", 64, "Catalog planner is not registered"},
    };
    for (auto& c : cases) {
        Buffers b;
        auto status =
            quillmarsh_murre_catalog_plan("s", c.request, "r2", &b.action, b.uuid, sizeof b.uuid, b.target,
                                          sizeof b.target, b.rewrite, sizeof b.rewrite, b.error, c.error_capacity);
        EXPECT_EQ(status, -1);
        // The outputs are cleared even when there is no room for an error text.
        EXPECT_EQ(b.action, 0);
        EXPECT_EQ(b.uuid[0], '\0');
        EXPECT_EQ(b.target[0], '\0');
        EXPECT_EQ(b.rewrite[0], '\0');
        if (c.error) {
            EXPECT_STREQ(b.error, c.error);
        } else {
            EXPECT_EQ(b.error[0], 'z');
        }
    }
    // Null buffers everywhere never crash.
    EXPECT_EQ(quillmarsh_murre_catalog_plan(nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0, nullptr, 0,
                                            nullptr, 0),
              -1);
}

TEST(MurreBridge, AuthorizerPostExecuteAndClose) {
    Buffers b;
    int32_t owner = 5;
    EXPECT_EQ(quillmarsh_murre_catalog_authorize("s", 1, "cat", "req", &owner, b.error, sizeof b.error), -1);
    EXPECT_STREQ(b.error, "Catalog authorizer is not registered");
    EXPECT_EQ(owner, 0);
    // The null output is reported although no authorizer is registered either, so the buffers are
    // checked first.
    EXPECT_EQ(quillmarsh_murre_catalog_authorize("s", 1, "cat", "req", nullptr, b.error, sizeof b.error), -1);
    EXPECT_STREQ(b.error, "Catalog authorizer received invalid buffers");

    Buffers untouched;
    // With no delegate this call succeeds and leaves the error buffer alone, unlike the planner
    // and the authorizer, which fail with -1.
    EXPECT_EQ(quillmarsh_murre_catalog_post_execute("s", "a", "b", untouched.error, sizeof untouched.error), 0);
    EXPECT_EQ(untouched.error[0], 'z');
    // A null argument still fails without a delegate. Capacity 10 cuts the message to nine
    // characters.
    EXPECT_EQ(quillmarsh_murre_catalog_post_execute("s", "a", nullptr, b.error, 10), -1);
    EXPECT_STREQ(b.error, "Post-exec");
    // Closing accepts a null name and a name that was never opened.
    quillmarsh_murre_catalog_session_close(nullptr);
    quillmarsh_murre_catalog_session_close("never-opened");
}

// The same unauthenticated session gets -1 before the admission, a status of its own after it, and
// -1 again once the admission is reset.
TEST(MurreBridge, SessionsOfTheServersOwnTokenAreNotGoverned) {
    Buffers b;
    auto plan = [&](const char* session) {
        return quillmarsh_murre_catalog_plan(session, "", "SELECT 1", &b.action, b.uuid, sizeof b.uuid, b.target,
                                             sizeof b.target, b.rewrite, sizeof b.rewrite, b.error, sizeof b.error);
    };
    int32_t owner = 5;
    EXPECT_EQ(plan("token-session"), -1) << "before a server declares its sessions";
    quillmarsh_murre_admit_server_sessions();
    EXPECT_EQ(plan("token-session"), 0x4D4E47);
    // The call reset action to 0, and the status alone tells the caller that the session is not
    // governed.
    EXPECT_EQ(b.action, 0);
    EXPECT_EQ(quillmarsh_murre_catalog_authorize("token-session", 3, "c", "", &owner, b.error, sizeof b.error),
              0x4D4E47);
    EXPECT_EQ(owner, 0);
    // The admission would otherwise carry over and change what later tests get for unknown
    // sessions.
    ResetMurreServerSessionsForTesting();
    EXPECT_EQ(plan("token-session"), -1);
}

// Accepts only the credential "good", returning 1, and returns 0 for others. The credential is
// read by its length, not up to a terminator.
int32_t StandInAuthenticator(const char* credential, uint64_t length, char* principal, uint64_t principal_capacity,
                             char* bundle, uint64_t bundle_capacity) {
    if (std::string(credential, length) != "good") return 0;
    EXPECT_EQ(principal_capacity, 128u);
    EXPECT_EQ(bundle_capacity, 65536u);
    std::strcpy(principal, "alice");
    // A bundle that fills the buffer: its last byte is cut to end the text.
    std::memset(bundle, 'b', bundle_capacity);
    return 1;
}

// Reports the length of the bundle it was given through action, which lets the test see that the
// stored context reached the planner. strlen relies on the bridge having ended the text.
int32_t StandInPlanner(const char* bundle, const char*, const char*, int32_t* action, char*, uint64_t, char*, uint64_t,
                       char*, uint64_t, char*, uint64_t) {
    *action = static_cast<int32_t>(std::strlen(bundle) % 1000);
    return 1;
}

TEST(MurreBridge, SqlFunctionsWithStandInDelegates) {
    DuckDB db(nullptr);
    Connection conn(db);
    // Without delegates both checks answer false and do not fail, and a NULL argument gives NULL.
    auto fresh = conn.Query(
        "SELECT quillmarsh_murre_authn('s','c','x'), quillmarsh_murre_authz('s','x'), "
        "quillmarsh_murre_debug_session_count(), quillmarsh_murre_authn('s', NULL, 'x')");
    ASSERT_FALSE(fresh->HasError()) << fresh->GetError();
    EXPECT_EQ(fresh->GetValue(0, 0), Value::BOOLEAN(false));
    EXPECT_EQ(fresh->GetValue(1, 0), Value::BOOLEAN(false));
    EXPECT_EQ(fresh->GetValue(2, 0), Value::INTEGER(0));
    EXPECT_TRUE(fresh->GetValue(3, 0).IsNull());

    SetMurreDelegatesForTesting(StandInAuthenticator, StandInPlanner, nullptr, nullptr);
    // The third call has a good credential but an empty session name, and is refused all the same.
    auto authn = conn.Query(
        "SELECT quillmarsh_murre_authn('s1','good','x'), quillmarsh_murre_authn('s2','bad','x'), "
        "quillmarsh_murre_authn('','good','x')");
    EXPECT_EQ(authn->GetValue(0, 0), Value::BOOLEAN(true));
    EXPECT_EQ(authn->GetValue(1, 0), Value::BOOLEAN(false));
    EXPECT_EQ(authn->GetValue(2, 0), Value::BOOLEAN(false));
    auto ctx = GetMurreSessionCtx("s1");
    EXPECT_EQ(ctx.principal, "alice");
    // The delegate filled all 65536 bytes and the last one became the terminator, which leaves
    // 65535.
    EXPECT_EQ(ctx.capability_bundle.size(), 65535u);

    Buffers b;
    EXPECT_EQ(quillmarsh_murre_catalog_plan("s1", "r1", "r2", &b.action, b.uuid, sizeof b.uuid, b.target,
                                            sizeof b.target, b.rewrite, sizeof b.rewrite, b.error, sizeof b.error),
              1);
    // 65535 % 1000 is 535, so the planner saw the whole bundle stored for s1.
    EXPECT_EQ(b.action, 65535 % 1000);
    // Only s1 counts: the refused credential and the empty name left no session behind.
    EXPECT_EQ(conn.Query("SELECT quillmarsh_murre_debug_session_count()")->GetValue(0, 0), Value::INTEGER(1));
    quillmarsh_murre_catalog_session_close("s1");
    EXPECT_EQ(conn.Query("SELECT quillmarsh_murre_authz('s1','x')")->GetValue(0, 0), Value::BOOLEAN(false));
    SetMurreDelegatesForTesting(nullptr, nullptr, nullptr, nullptr);
}

}  // namespace
