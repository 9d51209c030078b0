/*
 * Checks that a user's statement may run in the database an alias names, then points the
 * connection there. The binding call derives the tenant prefix and the airport alias from its own
 * arguments and compares the given alias with both. The operation class and the kind of alias
 * together fix the catalog type and schema to expect. Access scope and search path are written
 * only after the attached database has passed the name and type checks, so a refused call leaves
 * the connection as it was.
 */
#include "extensions/murre/storage/user_execution_target.hpp"

#include "duckdb.hpp"
#include "duckdb/catalog/catalog.hpp"
#include "duckdb/catalog/catalog_search_path.hpp"
#include "duckdb/common/string_util.hpp"
#include "duckdb/common/types/uuid.hpp"
#include "duckdb/main/attached_database.hpp"
#include "duckdb/main/client_config.hpp"
#include "duckdb/main/client_data.hpp"
#include "duckdb/main/database_manager.hpp"
#include "duckdb/main/tenant/catalog_access_scope.hpp"

namespace duckdb {

namespace {

constexpr const char* kAirportPrefix = "__qm_airport_";

// Parsing alone would admit several spellings of one UUID, so the value is printed again and must
// equal the input. An uppercase UUID parses but prints in lowercase, and is refused. The airport
// alias is built from this text, so one catalog must have one spelling.
bool CanonicalUuid(const std::string& text) {
    hugeint_t parsed;
    if (text.size() != 36 || !UUID::FromString(text, parsed, true)) return false;
    return UUID::ToString(parsed) == text;
}

bool StartsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// For tenant 7 the prefix is "__QM_u7__": "__QM_u7__sales" passes, while the bare prefix and
// "__QM_u7____QM_u8__x" fail because the rest is empty or opens another reserved name. The closing
// underscores of the prefix keep tenant 7 from matching "__QM_u70__sales".
bool TenantLakeAlias(const std::string& alias, const std::string& prefix) {
    if (!StartsWith(alias, prefix)) return false;
    auto rest = alias.substr(prefix.size());
    return !rest.empty() && !StartsWith(rest, "__M") && !StartsWith(rest, "__QM_u");
}

}  // namespace

std::string MurreUserTenantPrefix(uint32_t tenant) {
    return "__QM_u" + std::to_string(tenant) + "__";
}

std::string MurreAirportAlias(const std::string& catalog_uuid) {
    std::string hex;
    for (char c : catalog_uuid) {
        if (c != '-') hex.push_back(c);
    }
    return kAirportPrefix + hex;
}

shared_ptr<AttachedDatabase> MurreBindUserExecutionTarget(DatabaseInstance& db, Connection& connection,
                                                          uint32_t operation_class, const std::string& catalog_uuid,
                                                          uint32_t storage_owner_tenant,
                                                          const std::string& physical_group,
                                                          const std::string& execution_alias) {
    if (!CanonicalUuid(catalog_uuid) || storage_owner_tenant == 0 || physical_group.empty() ||
        execution_alias.empty()) {
        throw InvalidInputException(
            "user execution catalog binding requires catalog UUID, storage-owner tenant, physical group, and "
            "execution alias");
    }
    // Ignores case because DuckDB resolves database names that way; a differently cased group name
    // would reach the same catalog.
    if (StringUtil::CIEquals(execution_alias, physical_group)) {
        throw InvalidInputException("user execution target must not address the Raft-group physical catalog");
    }
    const auto prefix = MurreUserTenantPrefix(storage_owner_tenant);
    const bool airport = execution_alias == MurreAirportAlias(catalog_uuid);
    const bool lake = TenantLakeAlias(execution_alias, prefix);
    std::string type, schema;
    switch (operation_class) {
        case 2:
        case 4:
            if (!lake) {
                throw InvalidInputException(StartsWith(execution_alias, prefix)
                                                ? "user execution target has an ambiguous physical alias"
                                                : "user execution target does not match the canonical storage owner");
            }
            type = "ducklake";
            schema = "main";
            break;
        case 3:
            // Class 3 is the one class that accepts either kind of alias. The failing branches
            // only choose the message: an airport alias built from another UUID is reported as a
            // catalog mismatch, not as a wrong owner.
            if (airport) {
                type = "airport";
                schema = "public";
            } else if (lake) {
                type = "ducklake";
                schema = "main";
            } else if (StartsWith(execution_alias, kAirportPrefix)) {
                throw InvalidInputException("user execution target does not match the canonical catalog UUID");
            } else if (StartsWith(execution_alias, prefix)) {
                throw InvalidInputException("user execution target has an ambiguous physical alias");
            } else {
                throw InvalidInputException("user execution target does not match the canonical storage owner");
            }
            break;
        default:
            throw InvalidInputException("user execution target is forbidden for this operation class");
    }
    auto attached = DatabaseManager::Get(db).GetDatabase(execution_alias);
    if (!attached) throw InvalidInputException("user execution target is not attached: %s", execution_alias);
    // The lookup can succeed on a name that differs in case, so the attached name is compared
    // exactly.
    if (attached->GetName() != execution_alias) {
        throw InvalidInputException("user execution target is not canonical: %s", execution_alias);
    }
    if (attached->GetCatalog().GetCatalogType() != type) {
        throw InvalidInputException("user execution target has wrong catalog type for operation: %s", execution_alias);
    }
    // Scope and search path carry the same alias and schema, so unqualified names resolve inside
    // what the scope describes. Change them together.
    auto scope = CatalogAccessScope::User(execution_alias, schema);
    ClientConfig::GetConfig(*connection.context).catalog_access_scope = std::move(scope);
    ClientData::Get(*connection.context)
        .catalog_search_path->Set(vector<CatalogSearchEntry>{CatalogSearchEntry(execution_alias, schema)},
                                  CatalogSetPathType::SET_DIRECTLY);
    return attached;
}

}  // namespace duckdb
