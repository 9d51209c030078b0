// Which catalog scopes each client identity may name: the bindings of murre_identity_scopes, and an
// authorization function that is handed the scope with the verified identity.
#include "extensions/murre/server/murre_scope_authorization.hpp"

#include "extensions/murre/server/tests/murre_server_test_support.hpp"

namespace murre_server_test {
namespace {

// The same UUIDs are written out inside the binding strings below, so a change here must be made
// there too.
constexpr const char* kScopeCatalog = "11111111-1111-1111-1111-111111111111";
constexpr const char* kOtherCatalog = "22222222-2222-2222-2222-222222222222";

TEST(IdentityScopes, ABindingNamesTenantsCatalogsOrEverything) {
    // Entries are split by ";" and scopes by ","; spaces and empty entries are ignored. The second
    // n1 entry adds to the first instead of replacing it, so n1 may name tenant 7 and 9 in either
    // catalog, but 8 only in the first.
    auto scopes = MurreParseIdentityScopes(
        " n1 = 7, 8@11111111-1111-1111-1111-111111111111; ops=*; n3=*@22222222-2222-2222-2222-222222222222; n1=9 ;; ");
    struct {
        const char* identity;
        const char* catalog;
        const char* tenant;
        bool may;
    } cases[] = {
        {"n1", kScopeCatalog, "7", true},    {"n1", kOtherCatalog, "7", true},  {"n1", kScopeCatalog, "8", true},
        {"n1", kOtherCatalog, "8", false},   {"n1", kOtherCatalog, "9", true},  {"n1", kScopeCatalog, "10", false},
        {"ops", kOtherCatalog, "123", true}, {"n3", kOtherCatalog, "5", true},  {"n3", kScopeCatalog, "5", false},
        {"m9", kScopeCatalog, "7", false},   {"N1", kScopeCatalog, "7", false}, {"", kScopeCatalog, "7", false},
    };
    // Identities are compared exactly: "N1" gets nothing from the bindings of "n1", and an unbound
    // or empty identity may name no tenant here.
    for (auto& c : cases) {
        EXPECT_EQ(MurreIdentityMayName(scopes, c.identity, c.catalog, c.tenant), c.may)
            << c.identity << " " << c.catalog << " " << c.tenant;
    }
    EXPECT_TRUE(MurreParseIdentityScopes("").empty());
    // Each text must be refused with a message containing the given part. The last pair shows that
    // a valid first entry does not rescue a bad second one.
    for (auto& [text, refusal] : std::vector<std::pair<const char*, const char*>>{
             {"n1", "\"n1\" is not identity=scope"},
             {"=7", "\"=7\" is not identity=scope"},
             {"n1=07", "scope \"07\" of identity \"n1\" names no tenant id"},
             {"n1=0", "names no tenant id"},
             {"n1=7@not-a-uuid", "scope \"7@not-a-uuid\" of identity \"n1\" names no canonical catalog UUID"},
             {"n1=7; n2=x", "scope \"x\" of identity \"n2\""},
         }) {
        try {
            MurreParseIdentityScopes(text);
            // Reached only if the parser accepted the text. ADD_FAILURE records the failure
            // without leaving the loop, so the remaining texts are still tried.
            ADD_FAILURE() << text << " was read";
        } catch (std::exception& e) {
            // ErrorData unpacks the message from a DuckDB exception, whose what() may carry it in
            // encoded form.
            auto message = ErrorData(e).RawMessage();
            EXPECT_NE(message.find(refusal), std::string::npos) << text << " -> " << message;
        }
    }
}

class ScopedRequests : public ServedDatabase {
   protected:
    // Runs one statement as `peer` in a session of its own and turns every outcome into a string:
    // the first cell of the first result, "<no rows>", or the error text. Tests can thus compare
    // answers and refusals alike.
    std::string Scoped(const std::string& peer, const std::string& sql, const std::string& catalog,
                       const std::string& tenant) {
        auto session = Connect("tok-1234", peer);
        if (session.empty()) return "no session: " + last_error;
        auto reply = Send(PrepareRequestMessage(session, sql, false, false, "", catalog, tenant, ""), peer);
        if (reply->header.type != MessageType::PREPARE_RESPONSE) return ErrorOf(*reply);
        auto& rows = reply->Cast<PrepareResponseMessage>().results;
        return rows.empty() ? std::string("<no rows>") : rows[0]->chunk.GetValue(0, 0).ToString();
    }
};

// Three identities, two of them bound: each names only its own scopes, and none of the others'.
TEST_F(ScopedRequests, AnIdentityNamesOnlyTheScopesItIsBoundTo) {
    Sql("SET GLOBAL murre_identity_scopes = 'n1=7; n2=8@11111111-1111-1111-1111-111111111111'");
    const std::string refused =
        "Authorization failed: identity \"%s\" may not name tenant %s of catalog %s "
        "(murre_identity_scopes)";
    struct {
        const char* peer;
        const char* catalog;
        const char* tenant;
        std::string answer;
    } cases[] = {
        {"n1", kScopeCatalog, "7", "42"},
        {"n1", kOtherCatalog, "7", "42"},
        {"n1", kScopeCatalog, "8", StringUtil::Format(refused, "n1", "8", kScopeCatalog)},
        {"n2", kScopeCatalog, "8", "42"},
        {"n2", kOtherCatalog, "8", StringUtil::Format(refused, "n2", "8", kOtherCatalog)},
        {"n2", kScopeCatalog, "7", StringUtil::Format(refused, "n2", "7", kScopeCatalog)},
        {"m9", kScopeCatalog, "8", StringUtil::Format(refused, "m9", "8", kScopeCatalog)},
        {"m9", "", "8", StringUtil::Format(refused, "m9", "8", "<none>")},
        // A request that names no scope reaches no tenant.
        {"m9", "", "", "42"},
    };
    for (auto& c : cases) {
        EXPECT_EQ(Scoped(c.peer, "SELECT 42", c.catalog, c.tenant), c.answer) << c.peer << " " << c.tenant;
    }
    // The value is parsed when it is set, so a malformed binding fails the SET itself and not a
    // later request.
    auto bad = con->Query("SET GLOBAL murre_identity_scopes = 'n1=07'");
    EXPECT_TRUE(bad->HasError() && bad->GetError().find("names no tenant id") != std::string::npos);
    Sql("RESET GLOBAL murre_identity_scopes");
    // The same identity, catalog and tenant were refused in the table above, so only the reset can
    // explain the answer.
    EXPECT_EQ(Scoped("m9", "SELECT 42", kScopeCatalog, "8"), "42")
        << "without bindings every identity names every scope";
}

// An authorization function of five arguments is handed the scope and the verified identity with
// the connection id and the statement: it may refuse the scope or rewrite the statement.
TEST_F(ScopedRequests, TheAuthorizationFunctionIsHandedTheScope) {
    // The macro's result decides: NULL refuses, and a string is run in place of the statement. For
    // n1 and tenant 7 it returns a SELECT of the text "n1/<catalog>/7:SELECT 1", which shows the
    // arguments it was given.
    Sql("CREATE MACRO by_scope(connection, statement, identity, catalog, tenant) AS "
        "CASE WHEN tenant = '9' THEN NULL "
        "ELSE 'SELECT ''' || identity || '/' || catalog || '/' || tenant || ':' || statement || ''' AS seen' END");
    Sql("SET GLOBAL murre_authorization_function = 'by_scope'");
    EXPECT_EQ(Scoped("n1", "SELECT 1", kScopeCatalog, "7"), std::string("n1/") + kScopeCatalog + "/7:SELECT 1");
    // A request without a scope hands over empty strings, not NULLs; a NULL would turn the whole
    // concatenation into NULL and refuse the request.
    EXPECT_EQ(Scoped("n2", "SELECT 1", "", ""), "n2//:SELECT 1");
    EXPECT_EQ(Scoped("n1", "SELECT 1", kScopeCatalog, "9"),
              std::string("Authorization failed: murre_authorization_function refused identity \"n1\" tenant 9 of "
                          "catalog ") +
                  kScopeCatalog);
    // Both hold: the bindings first, then the function.
    Sql("SET GLOBAL murre_identity_scopes = 'n1=7'");
    // by_scope is still set and would accept tenant 7, so this refusal can come only from the
    // bindings.
    EXPECT_EQ(Scoped("n2", "SELECT 1", kScopeCatalog, "7"),
              StringUtil::Format("Authorization failed: identity \"n2\" may not name tenant 7 of catalog %s "
                                 "(murre_identity_scopes)",
                                 kScopeCatalog));
    // Returning false refuses as well. The request below names no scope, which the bindings let
    // through, so its bare "Authorization failed" comes from the function.
    Sql("CREATE MACRO no_scope(connection, statement, identity, catalog, tenant) AS false");
    Sql("SET GLOBAL murre_authorization_function = 'no_scope'");
    EXPECT_EQ(Scoped("n1", "SELECT 1", "", ""), "Authorization failed");
}

}  // namespace
}  // namespace murre_server_test
