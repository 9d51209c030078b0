#include "sessionferry/src/schemas.hpp"

namespace sessionferry::schemas {

namespace {

using columnar::DataType;
using records::ColumnType;

// The topic list and the column tables name the kinds in the same order.
constexpr bool topics_match_tables() {
    bool same = true;
    std::size_t i = 0;
    records::for_each_kind(
        [&]<class R>(std::type_identity<R>) { same = same && records::topics::all[i++] == records::Table<R>::topic; });
    return same;
}
static_assert(topics_match_tables());

// Calls `f(type_identity<R>)` for the record kind of `topic`; false when there is none.
template <class F>
bool with_kind(std::string_view topic, F&& f) {
    bool found = false;
    records::for_each_kind([&]<class R>(std::type_identity<R> kind) {
        if (!found && topic == records::Table<R>::topic) {
            found = true;
            f(kind);
        }
    });
    return found;
}

}  // namespace

DataType data_type(ColumnType type) {
    switch (type) {
        case ColumnType::text:
            return DataType::utf8();
        case ColumnType::int32:
            return DataType::int32();
        case ColumnType::int64:
            return DataType::int64();
        case ColumnType::float64:
            return DataType::float64();
        case ColumnType::boolean:
            return DataType::boolean();
        case ColumnType::timestamp:
            return DataType::timestamp_us();
    }
    return DataType::utf8();
}

std::optional<SchemaRef> schema_for_topic(std::string_view topic) {
    std::optional<SchemaRef> out;
    with_kind(topic, [&]<class R>(std::type_identity<R>) { out = schema_of<R>(); });
    return out;
}

std::string sql_type(const columnar::DataType& type) {
    switch (type.id) {
        case columnar::TypeId::Boolean:
            return "BOOLEAN";
        case columnar::TypeId::Int32:
            return "INTEGER";
        case columnar::TypeId::Int64:
            return "BIGINT";
        case columnar::TypeId::Float64:
            return "DOUBLE";
        case columnar::TypeId::Timestamp:
            return "TIMESTAMP";
        default:
            return "VARCHAR";
    }
}

std::optional<std::string> ddl_for_topic(std::string_view topic) {
    auto schema = schema_for_topic(topic);
    if (!schema) return std::nullopt;
    std::string out = "CREATE TABLE " + records::table_name(topic) + " (\n";
    const auto& fields = (*schema)->fields;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i) out += ",\n";
        out += "    " + fields[i].name + " " + sql_type(fields[i].type);
    }
    out += "\n);";
    return out;
}

std::string searched_columns(std::string_view topic) {
    std::string out;
    with_kind(topic, [&]<class R>(std::type_identity<R>) {
        records::for_each_column<R>([&](const auto& c) {
            if (!c.searched) return;
            if (!out.empty()) out += ',';
            out += c.name;
        });
    });
    return out;
}

}  // namespace sessionferry::schemas
