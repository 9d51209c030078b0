/*
 * Chooses the token for an endpoint among the stored murre secrets. MurreFindSecretToken walks the
 * secrets, skips other types and those the connection may not see, and rates the rest by their
 * best scope with MurreScopeMatchScore. Score and name settle the winner before its token is read,
 * so a better match without a token gives an empty result, not the token of a weaker match.
 */
#include "extensions/murre/client/murre_secret_lookup.hpp"

#include "duckdb/catalog/catalog_transaction.hpp"
#include "duckdb/common/exception.hpp"
#include "duckdb/common/string_util.hpp"
#include "duckdb/main/client_data.hpp"
#include "duckdb/main/secret/secret_manager.hpp"
#include "duckdb/main/tenant/tenant_hooks.hpp"

namespace duckdb {
namespace {

// An IPv6 host in brackets has colons of its own, so just a colon right after the bracket counts:
// "[::1]:80" has a port, "[::1]" has none.
bool HasExplicitPort(const std::string& rest) {
    if (!rest.empty() && rest[0] == '[') {
        auto close = rest.find(']');
        return close != std::string::npos && close + 1 < rest.size() && rest[close + 1] == ':';
    }
    return rest.find(':') != std::string::npos;
}

bool Visible(ClientContext& context, const std::string& name) {
    auto& tenant = context.client_data->tenant;
    // An active tenant sees the names under its own prefix; for other connections the hook
    // decides.
    if (tenant.IsActive()) return tenant.HasTenantPrefix(name);
    return TenantSecretHooks::Visible(nullptr, name);
}

}  // namespace

int MurreScopeMatchScore(const std::string& scope_text, const MurreUri& endpoint) {
    auto scope = MurreTrimSpace(scope_text);
    if (scope.size() < 6 || !StringUtil::CIEquals(scope.substr(0, 6), "murre:")) return 0;
    auto rest = scope.substr(6);
    if (rest.rfind("//", 0) == 0) rest = rest.substr(2);
    if (rest.empty()) return 1;
    try {
        MurreUri parsed("murre:" + rest, endpoint.ssl);
        if (!StringUtil::CIEquals(parsed.host, endpoint.host)) return 0;
        // The text is examined because the parsed port does not tell whether the scope named one.
        // A named port has to match: for h:1, "murre:h" scores 2 but "murre:h:2" scores 0.
        if (!HasExplicitPort(rest)) return 2;
        return parsed.port == endpoint.port ? 3 : 0;
    } catch (std::exception&) {
        // A scope that does not parse matches nothing and leaves the other secrets in play.
        return 0;
    }
}

std::string MurreFindSecretToken(ClientContext& context, const MurreUri& endpoint) {
    auto& manager = SecretManager::Get(context);
    auto transaction = CatalogTransaction::GetSystemCatalogTransaction(context);
    int best_score = 0;
    std::string best_name, token;
    for (auto& entry : manager.AllSecrets(transaction)) {
        if (!entry.secret || !StringUtil::CIEquals(entry.secret->GetType(), "murre")) continue;
        auto& name = entry.secret->GetName();
        if (!Visible(context, name)) continue;
        int score = 0;
        for (auto& scope : entry.secret->GetScope()) score = std::max(score, MurreScopeMatchScore(scope, endpoint));
        // Equal scores go to the first name in order, so the choice does not depend on storage.
        if (score == 0 || score < best_score || (score == best_score && name >= best_name)) continue;
        best_score = score;
        best_name = name;
        // Removes the token of an earlier, weaker match, which would otherwise remain when this
        // secret has none.
        token.clear();
        auto* kv = dynamic_cast<const KeyValueSecret*>(entry.secret.get());
        Value value;
        if (kv && kv->TryGetValue("token", value) && !value.IsNull()) token = value.ToString();
    }
    return token;
}

}  // namespace duckdb
