// Per-connection tenant state, the name rules that map a tenant's names to stored names,
// path confinement under the base path, and the per-thread record of the running tenant.
#include "duckdb/main/tenant/tenant_context.hpp"

#include "duckdb/common/exception.hpp"
#include "duckdb/common/string_util.hpp"
#include "engine/tenant/tenant_internal.hpp"

namespace duckdb {

namespace {

// Turns a tenant id into a name prefix, maps names to and from their prefixed form, and rewrites
// file paths to lie under the tenant's base path. SetTenantId checks the id and derives both
// spellings of the prefix, which the name methods then rely on. A separate thread-local record
// says which tenant the running thread works for; the registry guard and TenantPublicationOverride
// write it and GetCurrentTenant reads it. That record holds plain pointers, so a published tenant
// must outlive its publication.
constexpr idx_t kMaxTenantIdLength = 128;
constexpr const char* kMarker = "__QM_u";
// The scans skip this many characters to reach the id, so it must stay equal to the length of
// kMarker and of the lower-case "__qm_u" that LooksLikeTenantPrefix searches for.
constexpr idx_t kMarkerLength = 6;

bool IsAsciiAlnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

char AsciiLower(char c) {
    return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}

string AsciiLowerCopy(const string& s) {
    string out(s);
    for (auto& c : out) c = AsciiLower(c);
    return out;
}

// Case-insensitive search of an already lower-cased needle.
idx_t FindLower(const string& haystack, const string& lower_needle, idx_t from = 0) {
    // This also covers a haystack shorter than the needle, so the loop below needs no subtraction
    // that could wrap around in unsigned arithmetic.
    if (lower_needle.empty() || haystack.size() < lower_needle.size()) return string::npos;
    for (idx_t i = from; i + lower_needle.size() <= haystack.size(); ++i) {
        idx_t k = 0;
        while (k < lower_needle.size() && AsciiLower(haystack[i + k]) == lower_needle[k]) ++k;
        if (k == lower_needle.size()) return i;
    }
    return string::npos;
}

bool StartsWithNoCase(const string& s, const string& prefix) {
    if (s.size() < prefix.size()) return false;
    for (idx_t i = 0; i < prefix.size(); ++i) {
        if (AsciiLower(s[i]) != AsciiLower(prefix[i])) return false;
    }
    return true;
}

string WithTrailingSlash(const string& base) {
    return (!base.empty() && base.back() == '/') ? base : base + "/";
}

struct CurrentTenant {
    const DatabaseInstance* db = nullptr;
    const TenantContext* tenant = nullptr;
    bool override = false;  // published by a TenantPublicationOverride
};
// One record per thread: a tenant published on one thread is not seen by work that runs on
// another.
thread_local CurrentTenant current_tenant;

}  // namespace

TenantContext::TenantContext() : system_databases{"shared_db_", "metadata", "__ducklake_metadata_"} {}

void TenantContext::ValidateCanSet() const {
    // Once the context is locked the id stays fixed, so names already mapped in this connection
    // keep their prefix.
    if (locked) throw PermissionException("Cannot modify quillmarsh.tenant_id after query execution");
}

void TenantContext::SetTenantId(const string& id) {
    ValidateCanSet();
    if (id.size() > kMaxTenantIdLength) {
        throw InvalidInputException("quillmarsh.tenant_id exceeds maximum length of %d characters",
                                    int(kMaxTenantIdLength));
    }
    // Upper-case letters pass this loop so that the next one can refuse them with a message of
    // their own.
    for (char c : id) {
        if (!IsAsciiAlnum(c) && c != '_') {
            throw InvalidInputException(
                "quillmarsh.tenant_id must contain only alphanumeric characters or underscores, got '%s'", id);
        }
    }
    // Stored names compare without letter case, and the prefix ends in "__": an id with upper-case
    // letters, a trailing "_" or "__" inside would share its name space with another id.
    for (char c : id) {
        if (c >= 'A' && c <= 'Z') {
            throw InvalidInputException("quillmarsh.tenant_id must not contain upper-case letters, got '%s'", id);
        }
    }
    if (id.find("__") != string::npos || (!id.empty() && id.back() == '_')) {
        throw InvalidInputException("quillmarsh.tenant_id must not end in '_' or contain '__', got '%s'", id);
    }
    // Nothing is assigned until the checks have passed, so a refused id leaves the former one in
    // force. Id "acme" gives prefix "__QM_uacme__" and lower_prefix "__qm_uacme__"; an empty id
    // clears both. The three fields must change together.
    tenant_id = id;
    prefix = id.empty() ? string() : "__QM_u" + id + "__";
    lower_prefix = AsciiLowerCopy(prefix);
}

void TenantContext::SetBasePath(const string& path) {
    base_path = path;
}

void TenantContext::RecordQueryStart() {
    // The steady clock does not jump when the system time is set. GetQueryDurationMs measures from
    // this point, so its result means something only after this call.
    query_start = std::chrono::steady_clock::now();
    query_started_as_tenant = true;
}

int64_t TenantContext::GetQueryDurationMs() const {
    auto elapsed = std::chrono::steady_clock::now() - query_start;
    return std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
}

// Adds the prefix without looking for one already there, so callers test HasTenantPrefix first;
// otherwise a stored name would be prefixed twice.
string TenantContext::PrefixName(const string& name) const {
    if (!IsActive() || name.empty()) return name;
    return prefix + name;
}

bool TenantContext::HasTenantPrefix(const string& name) const {
    if (!IsActive() || name.empty()) return false;
    return StartsWithNoCase(name, lower_prefix);
}

string TenantContext::StripPrefix(const string& name) const {
    if (!IsActive() || name.empty()) return name;
    auto pos = FindLower(name, lower_prefix);
    if (pos == string::npos) return name;
    // A name that is nothing but the prefix is returned whole, so stripping never yields an empty
    // name.
    if (pos == 0) return name.size() > prefix.size() ? name.substr(prefix.size()) : name;
    // The prefix may also sit inside a longer text: for tenant "acme", "main.__QM_uacme__t"
    // becomes "main.t". Only the first occurrence is cut.
    return name.substr(0, pos) + name.substr(pos + prefix.size());
}

bool WritesReservedPrefix(const TenantContext& tenant, const string& name) {
    if (!tenant.IsActive()) return false;
    // The tenant's own leading prefix is skipped, the rest is searched in any letter case. For
    // "acme" that prefix has 12 characters, so "__QM_uacme__t" passes while
    // "__QM_uacme____QM_ub__t" is caught at position 12.
    idx_t from = tenant.HasTenantPrefix(name) ? tenant.GetPrefix().size() : 0;
    return FindLower(name, "__qm_", from) != string::npos;
}

bool TenantContext::IsSystemDatabase(const string& name) const {
    if (name.empty()) return false;
    for (const auto& entry : system_databases) {
        // An entry that ends in "_" stands for a family of names, others must match whole:
        // "shared_db_1" is a system database, "metadata2" is not.
        if (!entry.empty() && entry.back() == '_') {
            if (StartsWithNoCase(name, entry)) return true;
        } else if (StringUtil::CIEquals(name, entry)) {
            return true;
        }
    }
    return false;
}

bool TenantContext::IsSpecialSchema(const string& name) const {
    static const char* const kSpecial[] = {"information_schema", "pg_catalog", "temp", "system"};
    for (auto s : kSpecial) {
        if (StringUtil::CIEquals(name, s)) return true;
    }
    return false;
}

bool TenantContext::StartsWithReservedPrefix(const string& name) {
    return StartsWithNoCase(name, "__qm_");
}

bool TenantContext::LooksLikeTenantPrefix(const string& name) {
    idx_t search = 0;
    while (true) {
        auto marker = FindLower(name, "__qm_u", search);
        if (marker == string::npos) return false;
        idx_t s = marker + kMarkerLength;
        // The search moves past the marker before the id is checked, so a marker without a valid
        // id cannot hold the loop in place, and a later one in the same name is still found.
        search = s;
        auto end = name.find("__", s);
        // An id needs at least one character and a closing "__": "x__qm_uab__t" qualifies through
        // "ab", while "__qm_u__t" has an empty id and is passed over.
        if (end == string::npos || end == s) continue;
        bool all = true;
        for (idx_t i = s; i < end && all; ++i) all = IsAsciiAlnum(name[i]) || name[i] == '_';
        if (all) return true;
    }
}

string TenantContext::StripAllTenantPrefixes(const string& text) {
    if (text.empty()) return text;
    string out = text;
    idx_t search = 0;
    while (true) {
        auto marker = out.find(kMarker, search);
        if (marker == string::npos || out.size() - marker < kMarkerLength) return out;
        idx_t s = marker + kMarkerLength;
        if (s >= out.size()) return out;
        idx_t e = s;
        while (e < out.size() && IsAsciiAlnum(out[e])) ++e;
        if (e == s) {
            search = s;
            continue;
        }
        if (out.size() - e < 2 || out[e] != '_' || out[e + 1] != '_') {
            search = e;
            continue;
        }
        // The search position stays where it is after a cut, so prefixes that follow each other
        // are both removed: "__QM_ua____QM_ub__t" becomes "__QM_ub__t" and then "t".
        out.erase(marker, e + 2 - marker);
    }
}

string TenantContext::ChrootPath(const string& path) const {
    if (!IsActive()) return path;
    if (base_path.empty()) {
        throw PermissionException(
            "File-based database access requires quillmarsh.base_path to be configured. Use in-memory databases "
            "(ATTACH '' AS name) or configure a base path.");
    }
    auto base = WithTrailingSlash(base_path);
    if (path == base_path) return path;
    string relative;
    if (StringUtil::StartsWith(path, base)) {
        relative = path.substr(base.size());
    } else {
        auto first = path.find_first_not_of('/');
        // A path outside the base is not refused but read as relative to it: with base "/data/t1",
        // "/etc/x" becomes "/data/t1/etc/x".
        relative = first == string::npos ? string() : path.substr(first);
    }
    vector<string> kept;
    idx_t start = 0;
    // Uses <= so that the part after the last slash is handled too; start then becomes size + 1
    // and ends the loop.
    while (start <= relative.size()) {
        auto slash = relative.find('/', start);
        if (slash == string::npos) slash = relative.size();
        auto part = relative.substr(start, slash - start);
        start = slash + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            // A ".." with nothing left to drop is ignored, so it cannot climb above the base:
            // "a/../../b" keeps just "b".
            if (!kept.empty()) kept.pop_back();
            continue;
        }
        kept.push_back(part);
    }
    return base + StringUtil::Join(kept, "/");
}

void ActiveTenantRegistry::Guard::Publish(const TenantContext& tenant) {
    // Leaves the override flag false, which is how Active tells an ordinary publication from one
    // made by TenantPublicationOverride.
    current_tenant = {db, &tenant};
    active = true;
}

void ActiveTenantRegistry::Guard::Clear() {
    // A record that belongs to another instance is left alone. Clearing empties the record and
    // does not bring back an earlier one.
    if (current_tenant.db == db) current_tenant = {};
}

TenantPublicationOverride::TenantPublicationOverride(DatabaseInstance& db, const TenantContext& tenant)
    : saved_db_(current_tenant.db), saved_tenant_(current_tenant.tenant), saved_override_(current_tenant.override) {
    // The former record was saved in the initializer list, before this overwrite. Nested overrides
    // must end in reverse order, or a destructor would put back the wrong record.
    current_tenant = {&db, &tenant, true};
}

TenantPublicationOverride::~TenantPublicationOverride() {
    current_tenant = {saved_db_, saved_tenant_, saved_override_};
}

bool TenantPublicationOverride::Active(const DatabaseInstance& db) {
    return current_tenant.db == &db && current_tenant.override;
}

optional_ptr<const TenantContext> ActiveTenantRegistry::GetCurrentTenant(const DatabaseInstance& db) {
    // A tenant published for one instance must not be applied to another that the same thread
    // touches.
    if (current_tenant.db != &db) return nullptr;
    return current_tenant.tenant;
}

}  // namespace duckdb
