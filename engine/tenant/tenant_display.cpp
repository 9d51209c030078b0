// What system listings show to tenant connections and remote sessions.
#include "duckdb/main/tenant/tenant_display.hpp"

#include "duckdb/common/string_util.hpp"
#include "duckdb/main/client_context.hpp"
#include "duckdb/main/client_data.hpp"
#include "duckdb/main/config.hpp"
#include "duckdb/main/tenant/tenant_context.hpp"
#include "duckdb/main/tenant/tenant_guards.hpp"
#include "engine/confinement/function_classes.hpp"

namespace duckdb {

namespace {

// Settings that hold a credential or a path of the administrator's; tenants cannot set them.
// A proxy's URL may carry its user and password.
bool IsSecretSetting(const string& name) {
    // Names are compared exactly, so callers must pass the canonical lower-case name; an alias
    // would not be found here.
    static const unordered_set<string> kAdminValues = {"http_proxy",
                                                       "http_proxy_password",
                                                       "http_proxy_username",
                                                       "secret_directory",
                                                       "extension_directory",
                                                       "home_directory",
                                                       "temp_directory",
                                                       "log_query_path",
                                                       "profile_output",
                                                       "http_logging_output",
                                                       "ca_cert_file",
                                                       "allowed_directories",
                                                       "allowed_paths",
                                                       "file_search_path",
                                                       "custom_extension_repository",
                                                       "autoinstall_extension_repository"};
    return kAdminValues.count(name) > 0;
}

void ReplaceAll(string& text, const string& from, const string& to) {
    if (from.empty()) return;
    // The search resumes after the inserted text. Otherwise replacing "a" with "aa" would keep
    // finding its own output and never end.
    for (auto pos = text.find(from); pos != string::npos; pos = text.find(from, pos + to.size())) {
        text.replace(pos, from.size(), to);
    }
}

}  // namespace

// Decides what one setting shows: the value itself, a shortened base path, or "redacted".
// Connections that are neither a tenant's nor a remote session get the value unchanged.
Value TenantDisplay::SettingForDisplay(ClientContext& context, const string& name, Value value) {
    if (!context.client_data) return value;
    auto tenant = context.client_data->tenant.IsActive();
    // A remote session sees none of the server's own settings either.
    auto remote = context.client_data->confinement == ConnectionConfinement::REMOTE_SESSION;
    if (!tenant && !remote) return value;
    auto option = DBConfig::GetOptionByName(name);
    // An alias is resolved to the option's own name first, so a hidden setting stays hidden under
    // each name it answers to. Names that are no built-in option are only lower-cased.
    auto canonical = option ? string(option->name) : StringUtil::Lower(name);
    if (tenant && canonical == "quillmarsh.base_path" && !value.IsNull()) {
        // The tenant sees its base path as the root: "/data/t1" is shown as "/".
        return Value(PathForDisplay(context, value.ToString()));
    }
    // The listed names are hidden from tenants and remote sessions alike; settings classed as the
    // server's are hidden on top of that for remote sessions only.
    auto hidden = IsSecretSetting(canonical) || (remote && ClassifySetting(canonical) == SettingClass::SERVER);
    if (!hidden || value.IsNull()) return value;
    // Null and empty values pass through as they are, so a listing still tells an unset value from
    // one that is set but hidden.
    if (value.type().id() == LogicalTypeId::VARCHAR && StringValue::Get(value).empty()) return value;
    return Value("redacted");
}

string TenantDisplay::PathForDisplay(ClientContext& context, const string& path) {
    if (!context.client_data) return path;
    return TenantIsolation::StripBasePathForDisplay(context, path);
}

string TenantGuards::ErrorForDisplay(const ClientContext& context, const string& message) {
    // Prefixes are cut for every caller, even without client data or an active tenant; the base
    // path is cut only for a tenant that has one.
    auto out = TenantContext::StripAllTenantPrefixes(message);
    if (!context.client_data) return out;
    auto& tenant = context.client_data->tenant;
    if (!tenant.IsActive() || tenant.base_path.empty()) return out;
    auto base = tenant.base_path;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    // With the root as base there is nothing to hide, and replacing would touch each slash in the
    // message.
    if (base == "/") return out;
    // The form with the slash must go first: for base "/data/t1", "/data/t1/a.csv" becomes
    // "/a.csv". Replacing the bare base first would leave "//a.csv".
    ReplaceAll(out, base + "/", "/");
    ReplaceAll(out, base, "/");
    return out;
}

}  // namespace duckdb
