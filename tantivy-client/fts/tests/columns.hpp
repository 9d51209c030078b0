/*
 * Builds small in-memory columns from vectors of optionals, for tests that need a ColumnView
 * without an Arrow library behind it. Each builder lays out the value buffer, points the view at
 * it and finishes with set_validity, which adds a null bitmap. The view holds raw pointers into
 * buffers that the Column shares, so a copied view must not outlive the last Column holding them.
 */
#pragma once
// Arrow-shaped test columns that own their buffers.
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tantivy-client/fts/column_view.hpp"

namespace fts_test {

using tantivy_client::fts::ArrowType;
using tantivy_client::fts::ColumnView;

struct Column {
    std::shared_ptr<std::vector<std::uint8_t>> validity, values;
    std::shared_ptr<std::vector<std::int32_t>> offsets;
    ColumnView view;
};

// Bits run from the lowest up, a set bit meaning present: row 10 is bit 2 of byte 1. Without a
// null row no bitmap is made and the view's validity stays untouched, so tests cover both forms.
inline void set_validity(Column& c, const std::vector<bool>& valid) {
    bool any_null = false;
    for (bool v : valid) any_null |= !v;
    if (!any_null) return;
    c.validity = std::make_shared<std::vector<std::uint8_t>>((valid.size() + 7) / 8, 0);
    for (std::size_t i = 0; i < valid.size(); ++i)
        if (valid[i]) (*c.validity)[i / 8] |= static_cast<std::uint8_t>(1 << (i % 8));
    c.view.validity = c.validity->data();
}

template <class T>
Column primitive(ArrowType type, std::string name, const std::vector<std::optional<T>>& rows) {
    Column c;
    // The spare byte keeps the buffer non-empty, so data() points at real storage even for a
    // column of no rows.
    c.values = std::make_shared<std::vector<std::uint8_t>>(rows.size() * sizeof(T) + 1);
    std::vector<bool> valid;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // A null row still takes its slot, filled with a zero value, so row i stays at i *
        // sizeof(T).
        T v = rows[i].value_or(T{});
        std::memcpy(c.values->data() + i * sizeof(T), &v, sizeof(T));
        valid.push_back(rows[i].has_value());
    }
    c.view.type = type;
    c.view.type_name = std::move(name);
    c.view.length = static_cast<std::int64_t>(rows.size());
    c.view.values = c.values->data();
    set_validity(c, valid);
    return c;
}

// Rows "ab", null, "c" give the offsets 0, 2, 2, 3 over the bytes "abc": a null takes no bytes,
// and only the bitmap tells it from an empty text.
inline Column utf8(const std::vector<std::optional<std::string>>& rows, ArrowType type = ArrowType::Utf8) {
    Column c;
    c.values = std::make_shared<std::vector<std::uint8_t>>(1);
    c.offsets = std::make_shared<std::vector<std::int32_t>>(1, 0);
    std::vector<bool> valid;
    for (const auto& r : rows) {
        // Text goes in before the spare last byte, which is why the end offset below is the size
        // less one. Inserting may move the buffer, so the view takes its pointers after the loop.
        if (r) c.values->insert(c.values->end() - 1, r->begin(), r->end());
        c.offsets->push_back(static_cast<std::int32_t>(c.values->size() - 1));
        valid.push_back(r.has_value());
    }
    c.view.type = type;
    c.view.type_name = type == ArrowType::Utf8 ? "Utf8" : "LargeUtf8";
    c.view.length = static_cast<std::int64_t>(rows.size());
    c.view.values = c.values->data();
    c.view.offsets = c.offsets->data();
    set_validity(c, valid);
    return c;
}

inline Column booleans(const std::vector<std::optional<bool>>& rows) {
    Column c;
    c.values = std::make_shared<std::vector<std::uint8_t>>((rows.size() + 7) / 8 + 1, 0);
    std::vector<bool> valid;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].value_or(false)) (*c.values)[i / 8] |= static_cast<std::uint8_t>(1 << (i % 8));
        valid.push_back(rows[i].has_value());
    }
    c.view.type = ArrowType::Boolean;
    c.view.type_name = "Boolean";
    c.view.length = static_cast<std::int64_t>(rows.size());
    c.view.values = c.values->data();
    set_validity(c, valid);
    return c;
}

inline Column u64s(const std::vector<std::optional<std::uint64_t>>& rows) {
    return primitive<std::uint64_t>(ArrowType::UInt64, "UInt64", rows);
}
inline Column i64s(const std::vector<std::optional<std::int64_t>>& rows) {
    return primitive<std::int64_t>(ArrowType::Int64, "Int64", rows);
}
inline Column timestamps(ArrowType unit, const std::vector<std::optional<std::int64_t>>& rows) {
    return primitive<std::int64_t>(unit, "Timestamp", rows);
}

}  // namespace fts_test
