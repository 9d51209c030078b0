// What system listings show to tenant connections.
#include "duckdb/main/tenant/tenant_display.hpp"

#include "duckdb/common/string_util.hpp"
#include "duckdb/main/client_context.hpp"
#include "duckdb/main/client_data.hpp"
#include "duckdb/main/config.hpp"
#include "duckdb/main/tenant/tenant_context.hpp"

namespace duckdb {

namespace {

// Settings that hold a credential of the administrator's; tenants cannot set them.
bool IsSecretSetting(const string& name) {
    return name == "http_proxy_password";
}

}  // namespace

Value TenantDisplay::SettingForDisplay(ClientContext& context, const string& name, Value value) {
    if (!context.client_data || !context.client_data->tenant.IsActive()) return value;
    auto option = DBConfig::GetOptionByName(name);
    auto canonical = option ? string(option->name) : StringUtil::Lower(name);
    if (!IsSecretSetting(canonical) || value.IsNull()) return value;
    if (value.type().id() == LogicalTypeId::VARCHAR && StringValue::Get(value).empty()) return value;
    return Value("redacted");
}

string TenantDisplay::PathForDisplay(ClientContext& context, const string& path) {
    if (!context.client_data) return path;
    return TenantIsolation::StripBasePathForDisplay(context, path);
}

}  // namespace duckdb
