#pragma once
// The statements that create the topic tables and switch on their full-text indexing.
#include <string>
#include <utility>
#include <vector>

namespace sessionferry::provision {

struct ProvisionReport {
    std::vector<std::string> tables_created;
    std::vector<std::string> tables_skipped;
    std::vector<std::string> fulltext_enabled;
    std::vector<std::pair<std::string, std::string>> errors;  // (name, error text)
};

// (topic, statement) pairs in provisioning order.
std::vector<std::pair<std::string, std::string>> all_table_ddl();
std::vector<std::pair<std::string, std::string>> all_tantivy_ddl();

}  // namespace sessionferry::provision
