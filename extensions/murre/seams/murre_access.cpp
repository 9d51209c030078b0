#include "extensions/murre/seams/murre_access.hpp"

#include <cstdlib>
#include <cstring>
#include <string>

#include "duckdb/common/exception.hpp"
#include "duckdb/main/client_context_state.hpp"
#include "duckdb/main/database.hpp"
#include "duckdb/main/tenant/tenant_hooks.hpp"

namespace duckdb::murre {
namespace {

// Read once: a later setenv inside the process (a probe, an extension) cannot open the gate.
bool EnvironmentSaysOne(const char* variable) {
    const char* value = std::getenv(variable);
    return value && std::strcmp(value, "1") == 0;
}

bool ProcessAuthorizesExitProbes() {
    static const bool authorized = EnvironmentSaysOne("MURRE_ENABLE_PROCESS_EXIT_TEST_PROBES");
    return authorized;
}

bool OnRemoteSession(ClientContext& context) {
    static const std::string key = kSessionStateKey;
    return context.registered_state && context.registered_state->Get<ClientContextState>(key);
}

// Every probe call reads the setting. It is no built-in option, so the general lookup scans all
// of those by name before it looks at the session's value and then the database's: look there
// directly, in the same order.
bool TestProbesSettingOn(ClientContext& context) {
    static const std::string kSetting = "murre_enable_test_probes";
    Value looked_up;
    const Value* enabled = nullptr;
    auto& session = context.config.set_variables;
    if (auto it = session.find(kSetting); it != session.end()) {
        enabled = &it->second;
    } else if (context.db->TryGetCurrentSetting(kSetting, looked_up)) {
        enabled = &looked_up;
    }
    if (!enabled || enabled->IsNull()) return false;
    if (enabled->type().id() == LogicalTypeId::BOOLEAN) return BooleanValue::Get(*enabled);
    return enabled->DefaultCastAs(LogicalType::BOOLEAN).GetValue<bool>();
}

}  // namespace

bool ProcessAuthorizesTestProbes() {
    static const bool authorized = EnvironmentSaysOne("MURRE_ENABLE_TEST_PROBES");
    return authorized;
}

void RequireTestProbesEnabled(ClientContext& context) {
    if (!TestProbesSettingOn(context)) {
        throw InvalidInputException(
            "murre test probes are disabled; SET murre_enable_test_probes=true to use them (test/dev only)");
    }
    if (!ProcessAuthorizesTestProbes()) {
        throw InvalidInputException(
            "murre test probes are disabled for this process; start it with MURRE_ENABLE_TEST_PROBES=1 "
            "(test/dev only)");
    }
}

void RequireProcessExitProbesAuthorized() {
    if (!ProcessAuthorizesExitProbes()) {
        throw PermissionException("murre process-exit test probes require process-start test authorization");
    }
}

void CheckAccess(ClientContext& context, const std::string& name, Access access) {
    if (access == Access::kOpen || access == Access::kRemote) return;
    if (TenantRefusals::IsTenant(context)) {
        throw PermissionException("%s is not allowed for tenant connections", name);
    }
    if (OnRemoteSession(context)) {
        throw PermissionException("%s is not allowed on a remote Murre session", name);
    }
    if (access == Access::kLocal) return;
    RequireTestProbesEnabled(context);
    if (access == Access::kExit) RequireProcessExitProbesAuthorized();
}

}  // namespace duckdb::murre
