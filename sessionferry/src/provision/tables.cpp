#include "sessionferry/src/provision/tables.hpp"

#include "sessionferry/src/records.hpp"
#include "sessionferry/src/schemas.hpp"

namespace sessionferry::provision {

namespace {

void replace_all(std::string& s, std::string_view from, std::string_view to) {
    for (std::size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size())
        s.replace(pos, from.size(), to);
}

}  // namespace

std::vector<std::pair<std::string, std::string>> all_table_ddl() {
    std::vector<std::pair<std::string, std::string>> out;
    for (auto topic : records::topics::all) {
        auto ddl = schemas::ddl_for_topic(topic);
        if (!ddl) continue;
        replace_all(*ddl, "CREATE TABLE ", "CREATE TABLE IF NOT EXISTS ");
        out.emplace_back(std::string(topic), std::move(*ddl));
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> all_tantivy_ddl() {
    std::vector<std::pair<std::string, std::string>> out;
    for (auto topic : records::topics::all) {
        std::string fields = schemas::searched_columns(topic);
        if (fields.empty()) continue;
        out.emplace_back(std::string(topic), "ALTER TABLE " + records::table_name(topic) +
                                                 " SET (tantivy_enabled = true, tantivy_text_fields = '" + fields +
                                                 "');");
    }
    return out;
}

}  // namespace sessionferry::provision
