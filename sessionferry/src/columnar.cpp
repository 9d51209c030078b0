#include "sessionferry/src/columnar.hpp"

namespace sessionferry::columnar {

std::string DataType::to_string() const {
    switch (id) {
        case TypeId::Utf8:
            return "Utf8";
        case TypeId::Int32:
            return "Int32";
        case TypeId::Int64:
            return "Int64";
        case TypeId::Float64:
            return "Float64";
        case TypeId::Boolean:
            return "Boolean";
        case TypeId::Timestamp: {
            const char* u = unit == TimeUnit::Second        ? "Second"
                            : unit == TimeUnit::Millisecond ? "Millisecond"
                            : unit == TimeUnit::Microsecond ? "Microsecond"
                                                            : "Nanosecond";
            return std::string("Timestamp(") + u + ", " + (timezone ? "\"" + *timezone + "\"" : "None") + ")";
        }
    }
    return "?";
}

void BuilderBase::start(DataType t, std::int64_t n) {
    a_.type = std::move(t);
    cap_ = n;
    a_.validity.reserve(static_cast<std::size_t>((n + 7) / 8));
}

void BuilderBase::push_valid_bit(bool valid) {
    auto i = a_.length++;
    if ((i & 7) == 0) a_.validity.push_back(0);
    if (valid)
        a_.validity.back() |= static_cast<std::uint8_t>(1u << (i & 7));
    else
        ++a_.null_count;
}

Array BuilderBase::take() {
    if (a_.null_count == 0) a_.validity.clear();
    Array out = std::move(a_);
    a_ = Array{};
    a_.type = out.type;
    return out;
}

StringBuilder::StringBuilder(std::int64_t rows, std::size_t bytes) {
    start(DataType::utf8(), rows);
    a_.offsets.reserve(static_cast<std::size_t>(rows) + 1);
    a_.offsets.push_back(0);
    a_.values.reserve(bytes);
}

void StringBuilder::append(std::string_view s) {
    push_valid_bit(true);
    a_.values.insert(a_.values.end(), s.begin(), s.end());
    a_.offsets.push_back(static_cast<std::int32_t>(a_.values.size()));
}

void StringBuilder::append_null() {
    push_valid_bit(false);
    a_.offsets.push_back(static_cast<std::int32_t>(a_.values.size()));
}

Array StringBuilder::finish() {
    Array out = take();
    a_.offsets.push_back(0);
    return out;
}

BooleanBuilder::BooleanBuilder(std::int64_t rows) {
    start(DataType::boolean(), rows);
    a_.values.reserve(static_cast<std::size_t>((rows + 7) / 8));
}

void BooleanBuilder::append(bool v) {
    auto i = a_.length;
    push_valid_bit(true);
    if ((i & 7) == 0) a_.values.push_back(0);
    if (v) a_.values.back() |= static_cast<std::uint8_t>(1u << (i & 7));
}

void BooleanBuilder::append_null() {
    auto i = a_.length;
    push_valid_bit(false);
    if ((i & 7) == 0) a_.values.push_back(0);
}

Array BooleanBuilder::finish() {
    return take();
}

qm::Result<RecordBatch> RecordBatch::make(SchemaRef schema, std::vector<Array> columns) {
    if (!schema) return qm::fail("Invalid argument", "record batch without a schema");
    if (schema->fields.size() != columns.size())
        return qm::fail("Invalid argument", "number of columns (" + std::to_string(columns.size()) +
                                                ") does not match the schema (" +
                                                std::to_string(schema->fields.size()) + ")");
    std::int64_t rows = columns.empty() ? 0 : columns.front().length;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        const auto& c = columns[i];
        const auto& f = schema->fields[i];
        if (c.length != rows)
            return qm::fail("Invalid argument", "column " + f.name + " has " + std::to_string(c.length) +
                                                    " rows, expected " + std::to_string(rows));
        if (!(c.type == f.type))
            return qm::fail("Invalid argument", "column " + f.name + " has type " + c.type.to_string() +
                                                    ", the schema says " + f.type.to_string());
        if (c.null_count > 0 && !f.nullable)
            return qm::fail("Invalid argument", "column " + f.name + " is not nullable but holds nulls");
    }
    RecordBatch b;
    b.schema_ = std::move(schema);
    b.num_rows_ = rows;
    b.columns_ = std::move(columns);
    return b;
}

}  // namespace sessionferry::columnar
