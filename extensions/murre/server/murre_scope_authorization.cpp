/*
 * Decides whether a client session may work under a given catalog and tenant, and returns the
 * refusal as text rather than throwing. The bindings setting is parsed into a map from identity to
 * scopes, and a request passes when one scope listed for its identity matches. The same parser
 * serves as the check when the setting is assigned and runs again on each request that names a
 * scope. After the bindings, a user-supplied authorization function may refuse the request or
 * replace its SQL text.
 */
#include "extensions/murre/server/murre_scope_authorization.hpp"

#include "duckdb/common/exception.hpp"
#include "duckdb/common/string_util.hpp"
#include "extensions/murre/server/murre_auth_statement.hpp"
#include "extensions/murre/server/murre_session.hpp"
#include "extensions/murre/wire/catalog_scope_identity.hpp"

namespace duckdb {
namespace {

std::string Trimmed(std::string text) {
    StringUtil::Trim(text);
    return text;
}

MurreIdentityScope ParseScope(const std::string& identity, const std::string& text) {
    auto refuse = [&](const char* why) {
        throw InvalidInputException(
            "%s: scope \"%s\" of identity \"%s\" %s; write a tenant id, tenant@catalog, "
            "*@catalog or *",
            kMurreIdentityScopesSetting, text, identity, why);
    };
    // Both fields start empty, which matches anything, so "*" returns the scope untouched and
    // "*@<uuid>" fills only catalog_id.
    MurreIdentityScope scope;
    auto at = text.find('@');
    // Without an '@', find gives npos and substr(0, npos) is the whole text, so "8" is read as
    // tenant 8 in any catalog.
    auto tenant = Trimmed(text.substr(0, at));
    if (at != std::string::npos) {
        scope.catalog_id = Trimmed(text.substr(at + 1));
        if (!MurreIsCanonicalCatalogUuid(scope.catalog_id)) refuse("names no canonical catalog UUID");
    }
    if (tenant != "*") {
        if (!MurreIsCanonicalNonZeroU32(tenant)) refuse("names no tenant id (a number from 1 to 4294967295)");
        scope.tenant_id = tenant;
    }
    return scope;
}

}  // namespace

MurreIdentityScopes MurreParseIdentityScopes(const std::string& text) {
    MurreIdentityScopes scopes;
    for (auto& binding : StringUtil::Split(text, ';')) {
        if (Trimmed(binding).empty()) continue;
        auto equals = binding.find('=');
        auto identity = Trimmed(binding.substr(0, equals));
        // This test has to come before the scopes are cut out: with equals at npos, equals + 1
        // wraps to 0 and the whole binding would be read as scopes.
        if (equals == std::string::npos || identity.empty()) {
            throw InvalidInputException("%s: \"%s\" is not identity=scope,...", kMurreIdentityScopesSetting,
                                        Trimmed(binding));
        }
        // The entry is created even when no scope follows, so "a=" lists an identity that may name
        // nothing. A repeated identity adds to its list: "a=8; a=9" allows both tenants.
        auto& listed = scopes[identity];
        for (auto& scope : StringUtil::Split(binding.substr(equals + 1), ',')) {
            if (!Trimmed(scope).empty()) listed.push_back(ParseScope(identity, Trimmed(scope)));
        }
    }
    return scopes;
}

bool MurreIdentityMayName(const MurreIdentityScopes& scopes, const std::string& identity, const std::string& catalog_id,
                          const std::string& tenant_id) {
    auto listed = scopes.find(identity);
    if (listed == scopes.end()) return false;
    for (auto& scope : listed->second) {
        // Both halves must match within one scope. A request with a catalog but no tenant compares
        // "" with the scope's tenant, so a scope for tenant 8 does not admit it and a "*" tenant
        // does.
        if ((scope.tenant_id.empty() || scope.tenant_id == tenant_id) &&
            (scope.catalog_id.empty() || scope.catalog_id == catalog_id)) {
            return true;
        }
    }
    return false;
}

// The parsed map is thrown away; only the exception matters here. NULL is accepted without
// parsing.
void MurreVerifyIdentityScopesSetting(ClientContext&, SetScope, Value& value) {
    if (!value.IsNull()) MurreParseIdentityScopes(value.ToString());
}

std::string MurreAuthorizeRequestScope(DatabaseInstance& db, const MurreSession& session, const std::string& catalog_id,
                                       const std::string& tenant_id, std::string& statement, bool& asked) {
    // Set before the first return, so a caller reads a defined value on every path.
    asked = false;
    if (session.verified_member_peer) return {};
    const auto& identity = session.peer_node_id;
    const bool named = !catalog_id.empty() || !tenant_id.empty();
    auto scope = StringUtil::Format("tenant %s of catalog %s", tenant_id.empty() ? "<none>" : tenant_id,
                                    catalog_id.empty() ? "<none>" : catalog_id);
    if (named) {
        auto bindings = MurreGlobalSettingText(db, kMurreIdentityScopesSetting);
        if (!bindings.empty()) {
            try {
                if (!MurreIdentityMayName(MurreParseIdentityScopes(bindings), identity, catalog_id, tenant_id)) {
                    return StringUtil::Format("Authorization failed: identity \"%s\" may not name %s (%s)", identity,
                                              scope, kMurreIdentityScopesSetting);
                }
            } catch (std::exception& e) {
                return "Authorization failed: " + ErrorData(e).RawMessage();
            }
        }
    }
    auto outcome = MurreRunSettingFunctionOfArity(db, "murre_authorization_function",
                                                  {session.session_id, statement, identity, catalog_id, tenant_id});
    // An empty outcome means no answer was given, so the request is admitted with its statement
    // unchanged.
    if (!outcome) return {};
    asked = true;
    if (outcome->type().id() == LogicalTypeId::VARCHAR && !outcome->IsNull()) {
        statement = outcome->ToString();
        return {};
    }
    // Only a non-NULL TRUE admits here. FALSE, NULL (a NULL VARCHAR included) and values of other
    // types fall through to the refusal.
    if (outcome->type().id() == LogicalTypeId::BOOLEAN && !outcome->IsNull() && outcome->GetValue<bool>()) return {};
    if (!named) return "Authorization failed";
    return StringUtil::Format("Authorization failed: murre_authorization_function refused identity \"%s\" %s", identity,
                              scope);
}

}  // namespace duckdb
