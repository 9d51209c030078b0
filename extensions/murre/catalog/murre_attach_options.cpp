/*
 * Turns the path and option map of an ATTACH into a checked MurreAttachOptions, or throws
 * InvalidInputException at the first rule broken. Unknown names are refused before any value is
 * read; after that, values are looked up in a case-insensitive copy of the map, and Text and Flag
 * treat a missing option like a NULL one. Rules that tie two options together come last, once both
 * are read.
 */
#include "extensions/murre/catalog/murre_attach_options.hpp"

#include "duckdb/common/exception.hpp"
#include "duckdb/common/string_util.hpp"
#include "duckdb/common/types/uuid.hpp"

namespace duckdb {
namespace {

const Value* Find(const case_insensitive_map_t<Value>& options, const char* name) {
    auto it = options.find(name);
    return it == options.end() ? nullptr : &it->second;
}

std::string Text(const Value* value) {
    return value && !value->IsNull() ? value->ToString() : std::string();
}

bool Flag(const Value* value) {
    return value && !value->IsNull() && value->DefaultCastAs(LogicalType::BOOLEAN).GetValue<bool>();
}

}  // namespace

bool MurreIsCanonicalTenantId(const std::string& text) {
    // Ten digits come to at most 9999999999, which fits uint64_t, so the sum below cannot wrap and
    // the final range check is exact: "4294967295" passes, "4294967296" does not. Refusing a
    // leading '0' rules out zero as well as padded forms such as "007", which leaves one spelling
    // per id.
    if (text.empty() || text.size() > 10 || text[0] == '0') return false;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    return value >= 1 && value <= 4294967295ULL;
}

MurreAttachOptions MurreReadAttachOptions(const std::string& path, const unordered_map<string, Value>& given) {
    case_insensitive_map_t<Value> options(given.begin(), given.end());
    MurreAttachOptions result;
    if (path.empty()) throw InvalidInputException("ATTACH murre requires a server path");
    // A misspelt option would otherwise change nothing, silently: a stale read asked for as
    // "consistancy" would read linearizably, a forgotten key go unnoticed.
    static const char* const kKnown[] = {
        "disable_ssl", "token",         "tenant_token", "catalog_id", "tenant_id",     "transaction_batch_mode",
        "consistency", "catalog_group", "cert_file",    "key_file",   "client_ca_file"};
    for (auto& [name, value] : given) {
        bool known = false;
        for (auto* option : kKnown) known = known || StringUtil::CIEquals(name, option);
        if (!known) throw InvalidInputException("ATTACH murre does not know the option \"%s\"", name);
    }
    result.path = StringUtil::StartsWith(path, "murre:") ? path : "murre:" + path;

    // A NULL counts as not given, so disable_ssl_given tells an explicit false from the default
    // false.
    if (auto* value = Find(options, "disable_ssl"); value && !value->IsNull()) {
        result.disable_ssl_given = true;
        result.disable_ssl = Flag(value);
    }
    result.token = Text(Find(options, "token"));

    // Presence alone is refused, even with a NULL value. The name is in the known list so that
    // this more helpful message is reached instead of the unknown-option one.
    if (Find(options, "tenant_token")) {
        throw InvalidInputException("ATTACH murre tenant_token is unsupported; provide canonical tenant_id");
    }
    auto* catalog_id = Find(options, "catalog_id");
    if (!catalog_id || catalog_id->IsNull()) throw InvalidInputException("ATTACH murre requires catalog_id");
    result.catalog_id = catalog_id->ToString();
    // The text must survive parsing and printing unchanged, so each UUID has one accepted
    // spelling. An upper-case one parses but prints in lower case, and is refused.
    hugeint_t uuid;
    if (!UUID::FromString(result.catalog_id, uuid, true) || UUID::ToString(uuid) != result.catalog_id) {
        throw InvalidInputException("ATTACH murre catalog_id must be a canonical UUID");
    }
    auto* tenant_id = Find(options, "tenant_id");
    if (!tenant_id || tenant_id->IsNull()) throw InvalidInputException("ATTACH murre requires tenant_id");
    result.tenant_id = tenant_id->ToString();
    if (!MurreIsCanonicalTenantId(result.tenant_id)) {
        throw InvalidInputException("ATTACH murre tenant_id must be a canonical non-zero u32");
    }
    result.transaction_batch_mode = Flag(Find(options, "transaction_batch_mode"));
    if (auto* value = Find(options, "consistency"); value && !value->IsNull()) {
        auto text = StringUtil::Lower(value->ToString());
        if (text == "stale") {
            result.stale_read = true;
        } else if (text != "linearizable") {
            throw InvalidInputException("%s consistency must be 'linearizable' or 'stale'", "ATTACH murre");
        }
    }
    // Unlike token, this option may not be NULL or blank once it is named: Text makes both empty,
    // and both are refused.
    if (auto* value = Find(options, "catalog_group")) {
        result.catalog_group = Text(value);
        if (result.catalog_group.empty()) {
            throw InvalidInputException("ATTACH murre catalog_group must be non-empty when provided");
        }
    }
    result.cert_file = Text(Find(options, "cert_file"));
    result.key_file = Text(Find(options, "key_file"));
    result.client_ca_file = Text(Find(options, "client_ca_file"));
    if (result.cert_file.empty() != result.key_file.empty()) {
        throw InvalidInputException("ATTACH murre: cert_file and key_file must both be set, or both unset");
    }
    // Reads the parsed flag, not disable_ssl_given: an explicit disable_ssl=false may be combined
    // with a client CA file.
    if (result.disable_ssl && !result.client_ca_file.empty()) {
        throw InvalidInputException("ATTACH murre: client TLS material requires TLS; do not set disable_ssl=true");
    }
    return result;
}

}  // namespace duckdb
