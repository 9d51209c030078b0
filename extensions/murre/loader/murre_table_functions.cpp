#include "extensions/murre/loader/murre_table_functions.hpp"

#include <map>

#include "duckdb/main/config.hpp"

namespace duckdb::murre {
namespace {

void NoRows(ClientContext&, TableFunctionInput&, DataChunk& output) {
    output.SetCardinality(0);
}

const LogicalType kListOfText = LogicalType::LIST(LogicalType::VARCHAR);

using NamedParameters = std::vector<std::pair<const char*, LogicalType>>;

const std::map<std::string, NamedParameters>& named_parameters() {
    static const std::map<std::string, NamedParameters> table = [] {
        const auto V = LogicalType::VARCHAR, B = LogicalType::BOOLEAN, U = LogicalType::UBIGINT;
        std::map<std::string, NamedParameters> t;
        t["murre_query"] = {{"disable_ssl", B},
                            {"token", V},
                            {"cert_file", V},
                            {"key_file", V},
                            {"client_ca_file", V},
                            {"consistency", V},
                            {"return_types", kListOfText},
                            {"return_names", kListOfText}};
        t["murre_query_by_name"] = {{"use_transaction", B}};
        t["murre_serve"] = {{"disable_ssl", B},    {"allow_other_hostname", B}, {"cert_file", V}, {"key_file", V},
                            {"client_ca_file", V}, {"require_client_cert", B},  {"token", V}};
        t["murre_cluster_serve"] = {{"disable_ssl", B},
                                    {"allow_other_hostname", B},
                                    {"token", V},
                                    {"cert_file", V},
                                    {"key_file", V},
                                    {"client_ca_file", V},
                                    {"require_client_cert", B},
                                    {"group_id", V},
                                    {"node_id", V},
                                    {"role", V},
                                    {"peers", V},
                                    {"raft_id", U},
                                    {"raft_log_dir", V},
                                    {"raft_log_store", V},
                                    {"raft_log_encryption_key", V},
                                    {"raft_log_encryption_key_file", V},
                                    {"runtime_tuning", B},
                                    {"snapshot_object_prefix", V},
                                    {"snapshot_work_dir", V},
                                    {"snapshot_catalog_id", V},
                                    {"snapshot_tenant_id", V},
                                    {"snapshot_upload_interval_ms", U},
                                    {"snapshot_retention_count", U},
                                    {"membership_allowed_node_ids", V}};
        return t;
    }();
    return table;
}

constexpr const char* kIdentityParameters[] = {"name", "provider", "hostname", "region", "meta"};

unique_ptr<FunctionData> MurreIdentifyBind(ClientContext& context, TableFunctionBindInput& input,
                                           vector<LogicalType>& return_types, vector<string>& names) {
    auto& config = DBConfig::GetConfig(context);
    for (auto* parameter : kIdentityParameters) {
        auto it = input.named_parameters.find(parameter);
        if (it == input.named_parameters.end() || it->second.IsNull()) continue;
        config.SetOptionByName(std::string("whoami_") + parameter, it->second);
    }
    return_types.push_back(LogicalType::BOOLEAN);
    names.emplace_back("ok");
    return nullptr;
}

}  // namespace

TableFunction PlaceholderTableFunction(const std::string& name, vector<LogicalType> arguments) {
    TableFunction function(name, std::move(arguments), NoRows, nullptr);
    auto it = named_parameters().find(name);
    if (it != named_parameters().end()) {
        for (auto& [parameter, type] : it->second) function.named_parameters[parameter] = type;
    }
    return function;
}

TableFunction MurreIdentifyFunction() {
    TableFunction function("murre_identify", {}, NoRows, MurreIdentifyBind);
    for (auto* parameter : kIdentityParameters) function.named_parameters[parameter] = LogicalType::VARCHAR;
    return function;
}

}  // namespace duckdb::murre
