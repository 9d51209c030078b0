// Secrets of tenant connections: stored under the tenant's prefix, found and listed only by
// their own tenant, shown without the prefix.
#include "duckdb/catalog/catalog_transaction.hpp"
#include "duckdb/main/client_context.hpp"
#include "duckdb/main/client_data.hpp"
#include "duckdb/main/secret/secret.hpp"
#include "duckdb/main/tenant/tenant_hooks.hpp"
#include "engine/tenant/tenant_internal.hpp"

namespace duckdb {

namespace {

optional_ptr<const TenantContext> TransactionTenant(optional_ptr<CatalogTransaction> transaction) {
    if (!transaction || !transaction->context || !transaction->context->client_data) return nullptr;
    auto& tenant = transaction->context->client_data->tenant;
    return tenant.IsActive() ? &tenant : nullptr;
}

bool StartsWithOwnPrefix(const TenantContext& tenant, const string& name) {
    auto& prefix = tenant.GetPrefix();
    if (name.size() < prefix.size()) return false;
    for (idx_t i = 0; i < prefix.size(); ++i) {
        if (StringUtil::CharacterToLower(name[i]) != StringUtil::CharacterToLower(prefix[i])) return false;
    }
    return true;
}

// A tenant's persistent secret is stored as one file named after it in the secret folder, so its
// name must stay one file name there, and may not hold the reserved prefix past its own.
void VerifySecretName(optional_ptr<const TenantContext> tenant, const string& name) {
    if (!tenant) return;
    if (name.find('/') != string::npos || name.find('\\') != string::npos || name.find('\0') != string::npos ||
        name == "." || name == "..") {
        throw InvalidInputException("Secret name \"%s\" must be a single file name, without '/', '\\' or '..'", name);
    }
    if (WritesReservedPrefix(*tenant, name)) {
        throw InvalidInputException("Secret name \"%s\" uses reserved prefix '__QM_'", name);
    }
}

// A fresh clone is not yet shared, so it may be changed before it is handed on.
BaseSecret& Writable(unique_ptr<const BaseSecret>& clone) {
    return const_cast<BaseSecret&>(*clone);
}

}  // namespace

optional_ptr<const TenantContext> TenantSecretHooks::CallTenant(optional_ptr<CatalogTransaction> transaction,
                                                                optional_ptr<DatabaseInstance> db) {
    if (auto tenant = TransactionTenant(transaction)) return tenant;
    if (db) return ActiveTenantRegistry::GetCurrentTenant(*db);
    return nullptr;
}

unique_ptr<const BaseSecret> TenantSecretHooks::StoredSecret(CatalogTransaction& transaction,
                                                             unique_ptr<const BaseSecret> secret) {
    auto tenant = TransactionTenant(&transaction);
    auto& name = secret->GetName();
    VerifySecretName(tenant, name);
    if (!tenant || name.empty() || tenant->HasTenantPrefix(name)) return secret;
    return Renamed(*secret, tenant->PrefixName(name));
}

string TenantSecretHooks::StoredName(CatalogTransaction& transaction, const string& name) {
    auto tenant = TransactionTenant(&transaction);
    VerifySecretName(tenant, name);
    if (!tenant || name.empty() || tenant->HasTenantPrefix(name)) return name;
    return tenant->PrefixName(name);
}

bool TenantSecretHooks::Visible(optional_ptr<const TenantContext> tenant, const string& name) {
    // A tenant's secrets are those under its prefix; every other secret is the administrator's or
    // another tenant's.
    if (tenant) return StartsWithOwnPrefix(*tenant, name) && !WritesReservedPrefix(*tenant, name);
    return !TenantContext::LooksLikeTenantPrefix(name);
}

vector<string> TenantSecretHooks::LookupPaths(optional_ptr<const TenantContext> tenant, const string& path) {
    vector<string> paths{path};
    if (!tenant) return paths;
    auto colon = path.find(':');
    if (colon == string::npos || path.compare(colon, 3, "://") == 0) return paths;
    paths.push_back(path.substr(0, colon + 1) + tenant->GetPrefix() + path.substr(colon + 1));
    return paths;
}

string TenantSecretHooks::ByNameLookup(optional_ptr<const TenantContext> tenant, const string& name, bool& hidden) {
    hidden = false;
    if (!tenant) return name;
    if (!StartsWithOwnPrefix(*tenant, name) && TenantContext::LooksLikeTenantPrefix(name)) {
        hidden = true;
        return name;
    }
    if (name.empty() || tenant->HasTenantPrefix(name)) return name;
    return tenant->PrefixName(name);
}

unique_ptr<const BaseSecret> TenantSecretHooks::Renamed(const BaseSecret& secret, const string& name) {
    auto clone = secret.Clone();
    Writable(clone).SetName(name);
    return clone;
}

unique_ptr<const BaseSecret> TenantSecretHooks::WithoutScopePrefixes(const BaseSecret& secret) {
    vector<string> scope;
    bool changed = false;
    for (auto& path : secret.GetScope()) {
        scope.push_back(TenantContext::StripAllTenantPrefixes(path));
        changed = changed || scope.back() != path;
    }
    if (!changed) return nullptr;
    auto clone = secret.Clone();
    Writable(clone).SetScope(std::move(scope));
    return clone;
}

}  // namespace duckdb
