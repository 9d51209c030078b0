#pragma once
// A query result: column names and rows of one JSON value per column. A result read from the
// engine holds its JSON text, which callers that forward the rows pass on as it is; the values
// are parsed from it only when a caller first reads them.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace duckdb_ffi {

class JsonRows {
   public:
    using Row = std::vector<nlohmann::json>;
    using value_type = Row;
    using const_iterator = std::vector<Row>::const_iterator;
    using iterator = const_iterator;

    JsonRows() = default;
    JsonRows(std::vector<Row> values);
    JsonRows(std::initializer_list<Row> values) : JsonRows(std::vector<Row>(values)) {}
    // `count` rows that are the JSON array document[rows_begin, rows_end). Their integers read
    // as signed numbers, as the engine's signed columns give them, except in the columns
    // flagged in `unsigned_columns`.
    static JsonRows from_text(std::string document, std::size_t rows_begin, std::size_t rows_end, std::size_t count,
                              std::vector<bool> unsigned_columns);

    JsonRows(const JsonRows& other);
    JsonRows& operator=(const JsonRows& other);
    JsonRows(JsonRows&&) noexcept = default;
    JsonRows& operator=(JsonRows&&) noexcept = default;

    std::size_t size() const { return from_text_ ? count_ : values().size(); }
    bool empty() const { return size() == 0; }
    const Row& operator[](std::size_t i) const { return values()[i]; }
    const Row& front() const { return values().front(); }
    const Row& back() const { return values().back(); }
    auto begin() const { return values().begin(); }
    auto end() const { return values().end(); }
    // Parsed on first use; safe to call from several threads.
    const std::vector<Row>& values() const;

    friend bool operator==(const JsonRows& a, const std::vector<Row>& b) { return a.values() == b; }

    // The text the rows came with, or null when they were given as values.
    const std::string* document() const { return from_text_ ? &document_ : nullptr; }
    // Moves the text out and leaves no rows.
    std::string take_document();

   private:
    struct Parsed {
        std::once_flag once;
        std::vector<Row> rows;
    };
    bool from_text_ = false;
    std::string document_;
    std::size_t rows_begin_ = 0, rows_end_ = 0, count_ = 0;
    std::vector<bool> unsigned_columns_;
    std::unique_ptr<Parsed> parsed_;
};

struct QueryResult {
    std::vector<std::string> columns;
    JsonRows rows;

    // {"columns":[...],"rows":[[...],...]}, compact.
    std::string serialize() const&;
    std::string serialize() &&;
};

}  // namespace duckdb_ffi
