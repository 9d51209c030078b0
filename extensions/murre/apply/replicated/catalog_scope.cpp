/*
 * Checks a catalog's stored binding, derives the physical schema names of a scope and keeps the
 * identity rows that record when a scope was applied. One lookup reads the binding for two
 * callers: the pre-proposal check throws on a conflict, while the placement match hands back false
 * and a reason. Schema names are a prefix computed from catalog and tenant, followed by the
 * logical name. The identity rows are written by a separate path that first tries an update and
 * falls back to insert or collapse.
 */
#include "extensions/murre/apply/replicated/catalog_scope.hpp"

#include "duckdb.hpp"
#include "duckdb/common/types/uuid.hpp"
#include "extensions/murre/apply/replicated/prepared_apply_statements.hpp"
#include "extensions/murre/apply/replicated/replicated_apply_outcome.hpp"
#include "extensions/murre/wire/murre_typed_payloads.hpp"

namespace duckdb {
namespace {

std::string CatalogScopeErrorText(QueryResult* result) {
    return result ? result->GetError() : std::string("no result");
}

// Searching backwards from position 0 can match at the start only, so the rest of the text is not
// scanned.
bool BeginsWith(const std::string& text, const char* prefix) {
    return text.rfind(prefix, 0) == 0;
}

// Both limits count bytes, not characters, and are inclusive: a catalog id of 256 bytes passes,
// one of 257 is refused.
constexpr size_t kMaxCatalogIdBytes = 256;
constexpr size_t kMaxTenantIdBytes = 128;

// The field order is that of the columns in the lookup's SELECT, because the row is filled by
// position.
struct StoredBinding {
    std::string tenant_id;
    std::string catalog_group;
    std::string group_id;
};

}  // namespace

// The tenant id must be the canonical text of a non-zero u32 here, which is stricter than the
// length check used for schema names. A malformed entry raises the deterministic exception, not a
// plain input error.
void MurreRequireTopicFrontierIdentity(const MurreReplicatedEntry& entry) {
    if (entry.group_id.empty() || entry.catalog_group.empty() || !MurreIsCanonicalCatalogUuid(entry.catalog_id) ||
        !MurreIsCanonicalNonZeroU32(entry.tenant_id)) {
        throw MurreDeterministicApplyException(
            {1, 1, 1, 0, 0},
            "TOPIC_FRONTIER requires group, catalog_group, canonical catalog UUID, and canonical non-zero u32 owner");
    }
}

static bool LookupBinding(Connection& connection, const std::string& catalog_id, StoredBinding& stored,
                          std::string& error) {
    auto result = MurreRunPreparedApplyStatement(
        connection,
        "SELECT tenant_id, catalog_group, group_id FROM murre_internal.catalog_scope_bindings WHERE catalog_id = $1 "
        "LIMIT 1",
        {Value(catalog_id)});
    // There are three outcomes: true with `stored` filled, false with an error text when the query
    // failed, and false with an empty error when no row exists. Callers must look at `error` to
    // tell the last two apart.
    if (!result || result->HasError()) {
        error = CatalogScopeErrorText(result.get());
        return false;
    }
    // Clearing the text first keeps a caller's old message from turning "no binding" into "lookup
    // failed".
    error.clear();
    auto chunk = result->Fetch();
    if (!chunk || chunk->size() != 1) return false;
    auto text = [&](idx_t column) {
        // A NULL column reads as empty text, so it can only equal an empty field in the
        // comparisons of the callers.
        auto value = chunk->GetValue(column, 0);
        return value.IsNull() ? std::string() : StringValue::Get(value);
    };
    stored = {text(0), text(1), text(2)};
    return true;
}

// The group id to bind travels in the entry's payload, which is why the payload is compared with
// the stored group id. False means that no binding exists yet, so the entry may still create one.
bool MurreValidateCatalogScopeBindingPreProposal(Connection& connection, const MurreReplicatedEntry& entry) {
    MurreValidateCatalogScopeBindingEntry(entry);
    StoredBinding stored;
    std::string error;
    if (!LookupBinding(connection, entry.catalog_id, stored, error)) {
        // A failed query says nothing about a conflict, so it raises an ordinary input error and
        // not the deterministic refusal used below.
        if (!error.empty()) throw InvalidInputException("catalog scope binding lookup failed: %s", error);
        return false;
    }
    if (stored.group_id != entry.payload || stored.tenant_id != entry.tenant_id ||
        stored.catalog_group != entry.catalog_group) {
        throw MurreDeterministicApplyException(
            {1, 1, 1, 0, 0},
            StringUtil::Format("catalog scope binding conflict: catalog %s is durably bound to owner %s, catalog_group "
                               "%s, group_id %s",
                               entry.catalog_id, stored.tenant_id, stored.catalog_group, stored.group_id));
    }
    return true;
}

// `error` is written only when the answer is false; on a match it keeps whatever the caller had in
// it. The tenant is not checked for form up front, it just has to equal the stored owner.
bool MurreCatalogScopeBindingMatches(Connection& connection, const std::string& group_id, const std::string& catalog_id,
                                     const std::string& tenant_id, const std::string& catalog_group,
                                     std::string& error) {
    if (group_id.empty() || catalog_group.empty() || !MurreIsCanonicalCatalogUuid(catalog_id)) {
        error = "Product catalog placement requires group, catalog_group, and canonical catalog UUID";
        return false;
    }
    StoredBinding stored;
    std::string lookup_error;
    if (!LookupBinding(connection, catalog_id, stored, lookup_error)) {
        // The query's own error text is dropped here: the caller learns that the registry could
        // not be read, not why.
        error = lookup_error.empty()
                    ? StringUtil::Format("Product catalog %s has no durable catalog-group binding", catalog_id)
                    : std::string("Product catalog placement registry is unavailable");
        return false;
    }
    if (stored.tenant_id != tenant_id || stored.catalog_group != catalog_group || stored.group_id != group_id) {
        error = StringUtil::Format(
            "Product catalog %s placement mismatch: expected owner %s, catalog_group %s, group_id %s", catalog_id,
            stored.tenant_id, stored.catalog_group, stored.group_id);
        return false;
    }
    return true;
}

// Empty and overlong ids are refused before the prefix is computed, so each scope that gets a
// prefix has passed both length checks.
std::string MurreReplicatedPhysicalSchemaPrefixForScope(const std::string& catalog_id, const std::string& tenant_id) {
    if (catalog_id.empty()) throw InvalidInputException("typed mutation catalog_id must not be empty");
    if (catalog_id.size() > kMaxCatalogIdBytes) {
        throw InvalidInputException("typed mutation catalog_id exceeds maximum length");
    }
    if (tenant_id.empty()) throw InvalidInputException("typed mutation tenant_id must not be empty");
    if (tenant_id.size() > kMaxTenantIdBytes) {
        throw InvalidInputException("typed mutation tenant_id exceeds maximum length");
    }
    // One hash for client and server: the client names the same physical schemas.
    return MurrePhysicalSchemaPrefix(catalog_id, tenant_id);
}

std::string MurreReplicatedPhysicalSchemaNameForScope(const std::string& catalog_id, const std::string& tenant_id,
                                                      const std::string& logical_schema) {
    MurreValidateTypedMutationIdentifier(logical_schema);
    const auto& s = logical_schema;
    // The searches start right after the 6 and 5 characters of the two prefixes. "__QM_u7__main"
    // is refused because a second "__" follows, while "__QM_users" passes as a logical name.
    // Without this, an already scoped name would get a second prefix.
    if ((BeginsWith(s, "__QM_u") && s.find("__", 6) != std::string::npos) ||
        (BeginsWith(s, "__M_c") && s.find("__", 5) != std::string::npos)) {
        throw InvalidInputException("typed mutation schema must be logical, not physically scoped: %s", s);
    }
    auto lower = StringUtil::Lower(s);
    // The comparison ignores case but the name is returned as given, so "PG_CATALOG" stays
    // "PG_CATALOG", while "main" gets the prefix.
    if (lower == "information_schema" || lower == "pg_catalog" || lower == "temp" || lower == "system") return s;
    return MurreReplicatedPhysicalSchemaPrefixForScope(catalog_id, tenant_id) + s;
}

// With a stored row of first 5 and last 9, index 12 leaves 5 and 12, and a replay at index 3
// leaves 3 and 3: the first index only goes down, the last one is simply this entry's.
void MurreRecordCatalogGroupIdentity(Connection& connection, const MurreReplicatedEntry& entry, uint64_t index) {
    if (entry.group_id.empty() || entry.catalog_id.empty() || entry.tenant_id.empty()) {
        throw InvalidInputException("typed mutation catalog-group identity requires group/catalog/tenant");
    }
    // One row per identity is the rule: it is updated in place, and only an identity with no row,
    // or with several, takes the statements below.
    auto updated = MurreRunPreparedApplyStatement(
        connection,
        "UPDATE murre_internal.catalog_group_identities SET first_applied_index = "
        "least(coalesce(first_applied_index, $1::UBIGINT), $2::UBIGINT), last_seen_applied_index = $3 WHERE "
        "group_id = $4 AND catalog_id = $5 AND tenant_id = $6",
        {Value::UBIGINT(index), Value::UBIGINT(index), Value::UBIGINT(index), Value(entry.group_id),
         Value(entry.catalog_id), Value(entry.tenant_id)});
    if (updated->HasError()) {
        throw InvalidInputException("typed mutation catalog-group identity update failed: %s", updated->GetError());
    }
    // The number of changed rows decides the path: 1 is finished, 0 needs a first row, and more
    // means duplicates to collapse.
    auto changed = MurreChangedRowCount(*updated);
    if (changed == 1) return;
    if (changed == 0) {
        auto inserted = MurreRunPreparedApplyStatement(
            connection, "INSERT INTO murre_internal.catalog_group_identities VALUES ($1, $2, $3, $4, $5)",
            {Value(entry.group_id), Value(entry.catalog_id), Value(entry.tenant_id), Value::UBIGINT(index),
             Value::UBIGINT(index)});
        if (inserted->HasError()) {
            throw InvalidInputException("typed mutation catalog-group identity insert failed: %s",
                                        inserted->GetError());
        }
        return;
    }
    // Several rows of one identity collapse into one.
    auto first = MurreRunPreparedApplyStatement(
        connection,
        // The earliest index ever recorded, this one included (an entry replayed at an older index counts).
        "SELECT least(coalesce(min(first_applied_index), $1::UBIGINT), $2::UBIGINT)::UBIGINT FROM "
        "murre_internal.catalog_group_identities WHERE group_id = $3 AND catalog_id = $4 AND tenant_id = $5",
        {Value::UBIGINT(index), Value::UBIGINT(index), Value(entry.group_id), Value(entry.catalog_id),
         Value(entry.tenant_id)});
    if (!first || first->HasError()) {
        throw InvalidInputException("typed mutation catalog-group identity lookup failed: %s",
                                    CatalogScopeErrorText(first.get()));
    }
    auto chunk = first->Fetch();
    if (!chunk || chunk->size() != 1) {
        throw InvalidInputException("typed mutation catalog-group identity lookup returned no row");
    }
    // The minimum has to be read before the delete, which removes the rows it comes from.
    // Duplicates with first indexes 4 and 7, met at index 10, end as one row with 4 and 10.
    auto earliest = chunk->GetValue(0, 0).GetValue<uint64_t>();
    auto removed =
        MurreRunPreparedApplyStatement(connection,
                                       "DELETE FROM murre_internal.catalog_group_identities WHERE group_id = $1 AND "
                                       "catalog_id = $2 AND tenant_id = $3",
                                       {Value(entry.group_id), Value(entry.catalog_id), Value(entry.tenant_id)});
    if (!removed || removed->HasError()) {
        throw InvalidInputException("typed mutation catalog-group identity delete failed: %s",
                                    CatalogScopeErrorText(removed.get()));
    }
    auto inserted = MurreRunPreparedApplyStatement(
        connection, "INSERT INTO murre_internal.catalog_group_identities VALUES ($1, $2, $3, $4, $5)",
        {Value(entry.group_id), Value(entry.catalog_id), Value(entry.tenant_id), Value::UBIGINT(earliest),
         Value::UBIGINT(index)});
    if (!inserted || inserted->HasError()) {
        throw InvalidInputException("typed mutation catalog-group identity insert failed: %s",
                                    CatalogScopeErrorText(inserted.get()));
    }
}

// Best effort: neither an exception nor an error result reaches the caller, so a failed SET leaves
// the connection with its former listing.
void MurreRestrictConnectionCatalogScan(Connection& connection) {
    try {
        connection.Query("SET murre_server_catalog_scan = true");
    } catch (...) {
    }
}

}  // namespace duckdb
