// SQL a tenant stored binds as that tenant whoever uses it: the connection takes on the tenant's
// context (its names, its base path, its function classes) while the stored SQL binds, and the
// DEFAULT, CHECK and generated expressions of its tables may read no state of the connection;
// nor may its views and macros, when another connection uses them, since they run on it.
// What a remote session made binds, for any other connection, with pure functions only: the
// session's file confinement is its own connection's, so nothing it stored reads files elsewhere.
#include "duckdb/main/tenant/stored_sql_scope.hpp"

#include "duckdb/catalog/catalog.hpp"
#include "duckdb/catalog/catalog_entry.hpp"
#include "duckdb/catalog/catalog_entry/schema_catalog_entry.hpp"

#include <mutex>
#include <optional>
#include <unordered_map>

#include "duckdb/main/client_context.hpp"
#include "duckdb/main/client_data.hpp"
#include "duckdb/main/database.hpp"
#include "duckdb/storage/object_cache.hpp"
#include "engine/confinement/connection_confinement.hpp"
#include "engine/tenant/tenant_internal.hpp"

namespace duckdb {

namespace {

constexpr const char* kOwnerMarker = "__qm_u";

// The base path the host gave each tenant's connections on this instance, so that a tenant's
// stored SQL reads the tenant's files when another connection binds it.
struct TenantBasePaths : ObjectCacheEntry {
    static string ObjectType() { return "quillmarsh_tenant_base_paths"; }
    string GetObjectType() override { return ObjectType(); }

    std::mutex lock;
    std::unordered_map<string, string> paths;
};

shared_ptr<TenantBasePaths> BasePaths(DatabaseInstance& db) {
    return db.GetObjectCache().GetOrCreate<TenantBasePaths>(TenantBasePaths::ObjectType());
}

// The tenant whose prefix `name` starts with, or empty.
string TenantOfName(const string& name) {
    auto lower = StringUtil::Lower(name);
    if (!StringUtil::StartsWith(lower, kOwnerMarker)) return string();
    auto start = string(kOwnerMarker).size();
    auto end = lower.find("__", start);
    if (end == string::npos || end == start) return string();
    // Stored names compare without letter case; ids are lower case.
    auto id = lower.substr(start, end - start);
    TenantContext probe;
    try {
        probe.SetTenantId(id);
    } catch (std::exception&) {
        return string();
    }
    return id;
}

// A tenant's attached databases carry its prefix in their name, its schemas elsewhere in theirs.
string OwnerOf(const string& catalog, const string& schema) {
    auto owner = TenantOfName(catalog);
    return owner.empty() ? TenantOfName(schema) : owner;
}

}  // namespace

struct StoredSqlOwner {
    ClientContext& context;
    std::optional<TenantContext> own;  // the connection's own tenant while the owner's is in force
    std::optional<TenantPublicationOverride> published;
    std::optional<ExpressionRuleScope> rule;

    explicit StoredSqlOwner(ClientContext& context) : context(context) {}
    ~StoredSqlOwner() {
        rule.reset();
        published.reset();
        if (own) context.client_data->tenant = std::move(*own);
    }
};

void RecordTenantBasePath(ClientContext& context, const TenantContext& tenant) {
    if (!tenant.IsActive() || tenant.base_path.empty()) return;
    auto registry = BasePaths(*context.db);
    std::lock_guard<std::mutex> guard(registry->lock);
    registry->paths[tenant.tenant_id] = tenant.base_path;
}

StoredSqlScope::StoredSqlScope(ClientContext& context, const string& catalog, const string& schema,
                               StoredSqlKind kind) {
    if (!context.client_data) return;
    auto owner_id = OwnerOf(catalog, schema);
    auto& tenant = context.client_data->tenant;
    auto as_another = !owner_id.empty() && tenant.tenant_id != owner_id;
    auto confined_creator = kind == StoredSqlKind::NEW_EXPRESSION && IsConfined(context);
    auto ruled = kind != StoredSqlKind::QUERY && (!owner_id.empty() || confined_creator);
    auto foreign_query = kind == StoredSqlKind::QUERY && as_another;
    if (!as_another && !ruled) return;
    auto state = make_uniq<StoredSqlOwner>(context);
    if (as_another) {
        TenantContext as_owner;
        as_owner.SetTenantId(owner_id);
        {
            auto registry = BasePaths(*context.db);
            std::lock_guard<std::mutex> guard(registry->lock);
            auto known = registry->paths.find(owner_id);
            if (known != registry->paths.end()) as_owner.SetBasePath(known->second);
        }
        as_owner.Lock();
        state->own = std::move(tenant);
        tenant = std::move(as_owner);
        state->published.emplace(*context.db, tenant);
    }
    if (ruled) {
        state->rule.emplace(context, ExpressionRule::STORED,
                            tenant.IsActive() ? "a DEFAULT, CHECK or generated column of a tenant's table"
                                              : "a DEFAULT, CHECK or generated column made on a remote Murre session");
    } else if (foreign_query) {
        state->rule.emplace(context, ExpressionRule::FOREIGN_QUERY,
                            "a tenant's view or macro that another connection uses");
    }
    owner = std::move(state);
}

StoredSqlScope::StoredSqlScope(ClientContext& context, const CatalogEntry& entry, StoredSqlKind kind)
    : StoredSqlScope(context, entry.ParentCatalog().GetName(), entry.ParentSchema().name, kind) {
    if (!context.client_data || !MadeOnRemoteSession(entry) || IsRemoteSession(context)) return;
    if (!owner) owner = make_uniq<StoredSqlOwner>(context);
    if (!owner->rule) owner->rule.emplace(context, ExpressionRule::STORED, "SQL a remote Murre session stored");
}

StoredSqlScope::~StoredSqlScope() = default;

bool StoredSqlScope::BindsForAnotherOwner(ClientContext& context) {
    return TenantPublicationOverride::Active(*context.db);
}

}  // namespace duckdb
