#include "extensions/murre/seams/murre_table_surface.hpp"

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace duckdb::murre {
namespace {

const LogicalType kListOfText = LogicalType::LIST(LogicalType::VARCHAR);

using NamedParameters = std::vector<std::pair<const char*, LogicalType>>;

const std::map<std::string, NamedParameters>& named_parameters() {
    // The lambda runs once, on the first call, and the language makes concurrent first callers
    // wait for it. Afterwards the map is const and can be read without a lock.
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

}  // namespace

// DuckDB takes an empty chunk from a table function as the end of its rows, so a scan that reaches
// this finishes at once.
void MurreNoRows(ClientContext&, TableFunctionInput&, DataChunk& output) {
    output.SetCardinality(0);
}

TableFunction PlaceholderTableFunction(const std::string& name, vector<LogicalType> arguments) {
    // The nullptr is the bind callback, so whoever uses the result must supply a bind before a
    // query can bind it.
    TableFunction function(name, std::move(arguments), MurreNoRows, nullptr);
    // The match is exact, including case. For murre_serve this finds seven parameters; a name that
    // isn't listed still gives a valid function that takes positional arguments alone.
    auto it = named_parameters().find(name);
    if (it != named_parameters().end()) {
        for (auto& [parameter, type] : it->second) function.named_parameters[parameter] = type;
    }
    return function;
}

}  // namespace duckdb::murre
