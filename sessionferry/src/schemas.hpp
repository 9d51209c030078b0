#pragma once
// The one schema of each topic, and its CREATE TABLE text, from the record's column table.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "sessionferry/src/columnar.hpp"
#include "sessionferry/src/record_columns.hpp"

namespace sessionferry::schemas {

using columnar::SchemaRef;

columnar::DataType data_type(records::ColumnType type);

// Every column nullable, in table order.
template <class R>
const SchemaRef& schema_of() {
    static const SchemaRef schema = [] {
        auto s = std::make_shared<columnar::Schema>();
        records::for_each_column<R>([&](const auto& c) {
            s->fields.push_back({std::string(c.name), data_type(c.type), true});
        });
        return SchemaRef(std::move(s));
    }();
    return schema;
}

// Exact, case-sensitive topic match; empty for anything else.
std::optional<SchemaRef> schema_for_topic(std::string_view topic);
std::optional<std::string> ddl_for_topic(std::string_view topic);
// The topic's columns that full-text search covers, comma-separated; empty when none.
std::string searched_columns(std::string_view topic);
std::string sql_type(const columnar::DataType& type);

}  // namespace sessionferry::schemas
