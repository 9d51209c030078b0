// What keeps a tenant connection from changing the instance that every connection shares:
// settings outside its own connection, checkpoints and vacuums of shared databases, and the
// PRAGMAs that change the instance's configuration.
#include "duckdb/main/tenant/tenant_guards.hpp"

#include "duckdb/main/attached_database.hpp"
#include "duckdb/main/client_context.hpp"
#include "duckdb/main/client_data.hpp"
#include "duckdb/main/config.hpp"
#include "duckdb/main/tenant/tenant_hooks.hpp"
#include "engine/tenant/tenant_internal.hpp"

namespace duckdb {

namespace {

// DuckDB's settings that hold for one connection only and reach no file, log or other
// connection: the only built-in settings a tenant may change. The limits that keep one statement
// from exhausting the process (its expression depth, its open files) are not among them.
bool IsConnectionSetting(const string& name) {
    static const unordered_set<string> kConnectionSettings = {"asof_loop_join_threshold",
                                                              "custom_profiling_settings",
                                                              "disable_timestamptz_casts",
                                                              "dynamic_or_filter_threshold",
                                                              "enable_profiling",
                                                              "enable_progress_bar",
                                                              "enable_progress_bar_print",
                                                              "errors_as_json",
                                                              "explain_output",
                                                              "ieee_floating_point_ops",
                                                              "integer_division",
                                                              "lambda_syntax",
                                                              "late_materialization_max_rows",
                                                              "merge_join_threshold",
                                                              "nested_loop_join_threshold",
                                                              "order_by_non_integer_literal",
                                                              "ordered_aggregate_threshold",
                                                              "partitioned_write_flush_threshold",
                                                              "perfect_ht_threshold",
                                                              "pivot_filter_threshold",
                                                              "pivot_limit",
                                                              "prefer_range_joins",
                                                              "preserve_identifier_case",
                                                              "profiling_coverage",
                                                              "profiling_mode",
                                                              "progress_bar_time",
                                                              "scalar_subquery_error_on_multiple_rows",
                                                              "schema",
                                                              "search_path",
                                                              "streaming_buffer_size"};
    return kConnectionSettings.count(name) > 0;
}

}  // namespace

void TenantGuards::VerifySettingChange(ClientContext& context, const string& name, SetScope scope) {
    TenantRefusals::VerifySettingChange(context, name);
    if (!ActiveTenant(context)) return;
    if (scope == SetScope::GLOBAL) ThrowProtectedSetting(name);
    if (auto option = DBConfig::GetOptionByName(name)) {
        if (!IsConnectionSetting(option->name)) ThrowProtectedSetting(name);
        return;
    }
    // An extension's setting whose value is kept for the whole instance.
    auto& parameters = DBConfig::GetConfig(context).extension_parameters;
    auto entry = parameters.find(name);
    if (entry != parameters.end() && entry->second.default_scope == SetScope::GLOBAL) ThrowProtectedSetting(name);
}

void TenantGuards::VerifyInstanceChange(ClientContext& context, const string& pragma) {
    if (ActiveTenant(context)) ThrowProtectedSetting(pragma);
}

void TenantGuards::VerifyCheckpoint(ClientContext& context, AttachedDatabase& database) {
    auto tenant = ActiveTenant(context);
    if (!tenant || database.IsTemporary() || tenant->HasTenantPrefix(database.GetName())) return;
    throw PermissionException("CHECKPOINT of the shared database \"%s\" is not allowed for tenant connections",
                              database.GetName());
}

void TenantGuards::VerifyVacuum(ClientContext& context, bool has_table) {
    if (ActiveTenant(context) && !has_table) {
        throw PermissionException("VACUUM of a whole database is not allowed for tenant connections");
    }
}

}  // namespace duckdb
