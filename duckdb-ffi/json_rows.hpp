#pragma once
// Query rows as JSON text written straight from the Arrow arrays: the same text as the JSON
// values of JsonColumnReader serialised by QueryResult::serialize, without building them.
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "duckdb-ffi/arrow_reader.hpp"

namespace duckdb_ffi {

// A growing text buffer whose writers ask for room once per value and then write without
// further checks.
class TextBuffer {
   public:
    TextBuffer() = default;
    TextBuffer(TextBuffer&& other) noexcept;
    TextBuffer& operator=(TextBuffer&& other) noexcept;
    ~TextBuffer();

    void reserve(std::size_t more) {
        if (capacity_ - size_ < more) grow(more);
    }
    // Unchecked: only within room reserved before.
    void put(char c) { data_[size_++] = c; }
    void put(const char* text, std::size_t n) {
        std::memcpy(data_ + size_, text, n);
        size_ += n;
    }
    char* tail() { return data_ + size_; }
    void advance_to(const char* end) { size_ = static_cast<std::size_t>(end - data_); }
    // Checked.
    void append(std::string_view text) {
        reserve(text.size());
        put(text.data(), text.size());
    }
    void append(char c) {
        reserve(1);
        put(c);
    }

    const char* data() const { return data_; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    void clear() { size_ = 0; }  // keeps the room

   private:
    void grow(std::size_t more);
    char* data_ = nullptr;
    std::size_t size_ = 0, capacity_ = 0;
};

// Appends the batch's rows [begin, end) as "[v,...]", separated by commas (none before the
// first).
void append_json_rows(TextBuffer& out, const RecordBatch& batch, int64_t begin, int64_t end);

// The room append_json_rows takes at most for the common kinds of values (texts counted
// without escapes); other kinds are guessed.
std::size_t estimated_json_size(const RecordBatch& batch, int64_t begin, int64_t end);

// A JSON string of `text` as the JSON library writes it: control characters escaped, other
// UTF-8 as is, and invalid UTF-8 replaced.
void append_json_string(std::string& out, std::string_view text);

}  // namespace duckdb_ffi
