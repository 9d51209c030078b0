/*
 * Defines a scalar function that turns a URI string and an SSL flag into one STRUCT by way of
 * MurreUri. The struct type given at registration and the value built at execution are written
 * separately, so their fields must agree in name, order and type.
 */
#include "duckdb/common/types/value.hpp"
#include "duckdb/function/scalar_function.hpp"
#include "extensions/murre/loader/murre_extension.hpp"
#include "extensions/murre/wire/murre_uri.hpp"

namespace duckdb {
namespace {

LogicalType UriStructType() {
    child_list_t<LogicalType> fields;
    fields.emplace_back("host", LogicalType::VARCHAR);
    fields.emplace_back("port", LogicalType::USMALLINT);
    fields.emplace_back("ipv6", LogicalType::BOOLEAN);
    fields.emplace_back("ssl", LogicalType::BOOLEAN);
    fields.emplace_back("url", LogicalType::VARCHAR);
    return LogicalType::STRUCT(std::move(fields));
}

void MurreUriParser(DataChunk& args, ExpressionState&, Vector& result) {
    // Only row 0 is read below, so a varying column is refused; otherwise its first row would
    // answer for the whole chunk.
    for (auto& column : args.data) {
        if (column.GetVectorType() != VectorType::CONSTANT_VECTOR) {
            throw InvalidInputException("murre_uri_parser expects all arguments to be constant");
        }
    }
    // One stored value stands for every row of the chunk.
    result.SetVectorType(VectorType::CONSTANT_VECTOR);
    auto uri_value = args.data[0].GetValue(0);
    auto ssl_value = args.data[1].GetValue(0);
    // A NULL in either argument makes the result NULL before MurreUri is constructed.
    if (uri_value.IsNull() || ssl_value.IsNull()) {
        ConstantVector::SetNull(result, true);
        return;
    }
    MurreUri uri(uri_value.GetValue<string>(), ssl_value.GetValue<bool>());
    child_list_t<Value> fields;
    fields.emplace_back("host", Value(uri.host));
    fields.emplace_back("port", Value::USMALLINT(uri.port));
    fields.emplace_back("ipv6", Value::BOOLEAN(uri.ipv6));
    fields.emplace_back("ssl", Value::BOOLEAN(uri.ssl));
    fields.emplace_back("url", Value(uri.Http()));
    result.SetValue(0, Value::STRUCT(std::move(fields)));
}

}  // namespace

ScalarFunction MurreUriParserFunction() {
    return ScalarFunction("murre_uri_parser", {LogicalType::VARCHAR, LogicalType::BOOLEAN}, UriStructType(),
                          MurreUriParser);
}

}  // namespace duckdb
