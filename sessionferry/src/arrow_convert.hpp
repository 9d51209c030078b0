#pragma once
// Records of one kind into one record batch of their topic's schema, column by column as the
// record's column table lists them.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "sessionferry/src/columnar.hpp"
#include "sessionferry/src/record_columns.hpp"
#include "sessionferry/src/schemas.hpp"

namespace sessionferry::arrow_convert {

// Microseconds since the epoch; sub-microsecond digits are dropped (floor).
inline std::int64_t to_micros(records::UtcTime t) {
    return std::chrono::floor<std::chrono::microseconds>(t.time_since_epoch()).count();
}

// About how many bytes `record` adds to the columns of its batch: text bytes plus their
// offsets, eight bytes for every other value.
std::size_t column_bytes(const records::ParsedRecord& record);

namespace detail {

template <records::ColumnType T>
using BuilderFor = std::conditional_t<
    T == records::ColumnType::text, columnar::StringBuilder,
    std::conditional_t<T == records::ColumnType::int32, columnar::Int32Builder,
                       std::conditional_t<T == records::ColumnType::float64, columnar::Float64Builder,
                                          std::conditional_t<T == records::ColumnType::boolean,
                                                             columnar::BooleanBuilder, columnar::Int64Builder>>>>;

// A builder sized for `rows` rows of the column.
template <class C>
auto make_builder(const C& c, std::size_t rows) {
    using B = BuilderFor<C::type>;
    auto n = static_cast<std::int64_t>(rows);
    if constexpr (C::type == records::ColumnType::text)
        return B(std::max<std::int64_t>(n, 1), c.usual_bytes ? c.usual_bytes * rows : 1024);
    else if constexpr (C::type == records::ColumnType::boolean)
        return B(n);
    else
        return B(schemas::data_type(C::type), n);
}

template <class B, class M>
void append(B& b, const M& v) {
    if constexpr (std::is_same_v<M, records::UtcTime>)
        b.append(to_micros(v));
    else if constexpr (std::is_same_v<M, std::string> || std::is_arithmetic_v<M>)
        b.append(v);
    else
        b.append_opt(v);
}

}  // namespace detail

// The rows of `rows` (a range) as R through `row_of`, into one batch of R's schema.
template <class R, class Rows, class RowOf>
qm::Result<columnar::RecordBatch> to_batch_by(const Rows& rows, RowOf&& row_of) {
    return std::apply(
        [&](const auto&... c) {
            auto builders = std::tuple{detail::make_builder(c, rows.size())...};
            for (const auto& any : rows) {
                const R& r = row_of(any);
                std::apply([&](auto&... b) { (detail::append(b, r.*(c.member)), ...); }, builders);
            }
            std::vector<columnar::Array> arrays;
            arrays.reserve(sizeof...(c));
            std::apply([&](auto&... b) { (arrays.push_back(b.finish()), ...); }, builders);
            return columnar::RecordBatch::make(schemas::schema_of<R>(), std::move(arrays));
        },
        records::Table<R>::columns);
}

template <class R>
qm::Result<columnar::RecordBatch> to_batch(std::span<const R> rows) {
    return to_batch_by<R>(rows, [](const R& r) -> const R& { return r; });
}

}  // namespace sessionferry::arrow_convert
