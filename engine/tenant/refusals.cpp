// What a tenant connection may not do: load extension code, change the settings that widen
// its powers, reach the instance's log, or attach and detach outside its own name space.
#include "duckdb/common/file_opener.hpp"
#include "duckdb/common/file_system.hpp"
#include "duckdb/main/attached_database.hpp"
#include "duckdb/main/client_context.hpp"
#include "duckdb/main/client_data.hpp"
#include "duckdb/main/config.hpp"
#include "duckdb/main/database_path_and_type.hpp"
#include "duckdb/main/extension_helper.hpp"
#include "duckdb/main/tenant/tenant_guards.hpp"
#include "duckdb/main/tenant/tenant_hooks.hpp"
#include "duckdb/parser/parsed_data/attach_info.hpp"
#include "duckdb/storage/storage_extension.hpp"
#include "engine/tenant/tenant_internal.hpp"

namespace duckdb {

namespace {

// Holds the checks made before a connection loads extensions, changes settings, views logs, or
// attaches and detaches databases. Each one first looks for a tenant and leaves other connections
// alone; for a tenant it throws or rewrites the request. PrepareAttach does the most: it refuses
// server types, moves file paths below the base path and then stores the database under the
// tenant's prefix. DetachName applies the same naming, so a tenant detaches a database by the name
// it attached it with.
[[noreturn]] void ThrowExtensionLoad() {
    throw PermissionException("Extension loading is not allowed for tenant connections");
}

// Folds the scanner names into the plain type, so "MYSQL_SCANNER" is reported as "mysql". The
// shown argument is set only when the result is true.
bool IsServerType(const string& type, string& shown) {
    auto lower = StringUtil::Lower(type);
    if (lower == "postgres" || lower == "postgres_scanner") {
        shown = "postgres";
        return true;
    }
    if (lower == "mysql" || lower == "mysql_scanner") {
        shown = "mysql";
        return true;
    }
    return false;
}

// In-memory and remote databases have no local file to move below the base path, and an empty path
// names none.
bool IsConfinable(const string& path) {
    return !path.empty() && path != IN_MEMORY_PATH && !FileSystem::IsRemoteFile(path);
}

string Confine(const TenantContext& tenant, const string& path) {
    auto confined = tenant.ChrootPath(path);
    TenantFileHooks::VerifyResolvedPath(tenant, confined, false);
    return confined;
}

}  // namespace

bool TenantRefusals::IsTenant(ClientContext& context) {
    return ActiveTenant(context) != nullptr;
}

void TenantRefusals::RefuseExtensionLoad(ClientContext& context) {
    if (ActiveTenant(context)) ThrowExtensionLoad();
}

void TenantRefusals::RefuseExtensionLoad(optional_ptr<FileOpener> opener) {
    auto context = FileOpener::TryGetClientContext(opener);
    if (context) RefuseExtensionLoad(*context);
}

// There is no client context at this point, so the tenant comes from the registry kept for the
// database.
void TenantRefusals::RefuseExtensionLoad(DatabaseInstance& db) {
    if (ActiveTenantRegistry::GetCurrentTenant(db)) ThrowExtensionLoad();
}

void TenantRefusals::VerifySettingChange(ClientContext& context, const string& name) {
    // AUTOMATIC stands for a SET that names neither SESSION nor GLOBAL, as no scope is passed in
    // here.
    TenantGuards::VerifySettingChange(context, name, SetScope::AUTOMATIC);
}

void TenantRefusals::RefuseLoggingChange(ClientContext& context, const string& function) {
    if (ActiveTenant(context)) ThrowProtectedSetting(function);
}

void TenantRefusals::VerifyAdmin(ClientContext& context, const string& function) {
    if (ActiveTenant(context)) throw PermissionException("Only admin can view logs (%s)", function);
}

void TenantRefusals::PrepareAttach(ClientContext& context, AttachInfo& info, AttachOptions& options) {
    auto tenant = ActiveTenant(context);
    if (!tenant) return;
    // A reference into info, as is name further down: assigning to either one changes the attach
    // request itself.
    auto& path = info.path;
    auto prefix = ExtensionHelper::ExtractExtensionPrefixFromPath(path);
    string shown;
    // A type written in the path goes before the TYPE option, so "postgres:dbname=x" is refused
    // whatever type the options give.
    if (IsServerType(prefix.empty() ? options.db_type : prefix, shown)) {
        throw PermissionException("Attaching %s databases is not allowed for tenant connections", shown);
    }
    const bool endpoint = StringUtil::CIEquals(options.db_type, "murre") || StringUtil::CIEquals(prefix, "murre");
    if (endpoint) {
        // A Murre path names a server's address ("localhost:1234"), not a file below the base path.
    } else if (prefix.empty()) {
        if (IsConfinable(path)) path = Confine(*tenant, path);
    } else if (!StringUtil::CIEquals(prefix, "ducklake")) {
        // The file after any type prefix lies below the base path too; a ducklake path names
        // its catalog's secret.
        auto rest = path.substr(prefix.size() + 1);
        // Only the part behind the prefix is a file: for "sqlite:a.db", "a.db" is confined and
        // "sqlite:" is put back in front.
        if (IsConfinable(rest)) path = prefix + ":" + Confine(*tenant, rest);
    }
    auto& name = info.name;
    if (name.empty()) {
        auto file = path;
        string type;
        // Strips the type from a copy, so that "sqlite:sales.db" is named after the file, "sales",
        // while info.path keeps its prefix for the attach itself.
        if (options.db_type.empty()) DBPathAndType::ExtractExtensionPrefix(file, type);
        name = AttachedDatabase::ExtractDatabaseName(file, FileSystem::GetFileSystem(context));
    }
    auto& own = tenant->GetPrefix();
    // Takes off the tenant's own prefix once, without regard to case, so a tenant may write its
    // database's stored name; whatever remains must be free of the reserved mark.
    auto rest =
        StringUtil::StartsWith(StringUtil::Lower(name), StringUtil::Lower(own)) ? name.substr(own.size()) : name;
    // Another tenant's prefix inside the name would make the database that tenant's too.
    if (StringUtil::Contains(StringUtil::Lower(rest), "__qm_")) {
        throw BinderException("Database name \"%s\" uses reserved prefix '__QM_'", name);
    }
    // A name that already has the prefix is kept, so plain and stored spellings lead to the same
    // database.
    if (!tenant->HasTenantPrefix(name)) name = tenant->PrefixName(name);
}

string TenantRefusals::DetachName(ClientContext& context, const string& name) {
    auto tenant = ActiveTenant(context);
    if (!tenant || tenant->HasTenantPrefix(name)) return name;
    return tenant->PrefixName(name);
}

}  // namespace duckdb
