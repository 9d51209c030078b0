#pragma once
// Which catalog scopes (a catalog id and a tenant id) a client may name. The setting
// murre_identity_scopes binds the certificate identities of clients to the scopes each may name
// (empty: every identity names every scope), and an authorization function that takes five
// arguments is asked as well, with the scope and the verified identity. A member node's session
// names any scope: the nodes' own traffic is never refused here.
#include <string>
#include <unordered_map>
#include <vector>

#include "duckdb/main/client_context.hpp"
#include "duckdb/main/database.hpp"

namespace duckdb {

struct MurreSession;

constexpr const char* kMurreIdentityScopesSetting = "murre_identity_scopes";

// One scope an identity may name; an empty field matches any catalog or tenant.
struct MurreIdentityScope {
    std::string tenant_id;
    std::string catalog_id;
};
using MurreIdentityScopes = std::unordered_map<std::string, std::vector<MurreIdentityScope>>;

// "identity=scope,scope; identity=scope" where a scope is a tenant id, a tenant id and a catalog
// ("8@<catalog uuid>"), "*@<catalog uuid>" (every tenant of that catalog) or "*" (every scope).
// Throws InvalidInputException naming the part that is wrong.
MurreIdentityScopes MurreParseIdentityScopes(const std::string& text);

bool MurreIdentityMayName(const MurreIdentityScopes& scopes, const std::string& identity, const std::string& catalog_id,
                          const std::string& tenant_id);

// The setting's check: a value that does not parse is refused when it is set.
void MurreVerifyIdentityScopesSetting(ClientContext& context, SetScope scope, Value& value);

// Whether the session may name the scope (an empty catalog id and tenant id name none): the
// refusal text, empty when admitted. The bindings are checked for a scope named; the
// authorization function, when it takes five arguments, is called with the connection id, the
// SQL text (`statement`, empty for a write), the identity, the catalog id and the tenant id,
// and `asked` tells whether it was. A VARCHAR it answers becomes the statement; TRUE keeps it.
std::string MurreAuthorizeRequestScope(DatabaseInstance& db, const MurreSession& session, const std::string& catalog_id,
                                       const std::string& tenant_id, std::string& statement, bool& asked);

}  // namespace duckdb
