#pragma once
// Typed reading of TOML files with errors that name the line, the column and the key, and
// the one TOML value both programs write. The TOML library stays behind this header.
#include <concepts>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace qm::toml_text {

struct Parsed;

// One table of a parsed document. Every reader leaves `out` alone when the key is absent and
// skips keys it is not asked for; a present key of the wrong type or range is an error:
// "TOML parse error at line 3, column 8: invalid type: integer, expected a string for key `server.url`".
class Table {
   public:
    Result<void> text(std::string_view key, std::string& out) const;
    Result<void> text(std::string_view key, std::optional<std::string>& out) const;
    // Absent is an error too: "...: missing field `url` for key `server`".
    Result<void> required_text(std::string_view key, std::string& out) const;

    // `type_name` is what the error says was expected ("u16").
    template <std::unsigned_integral U>
    Result<void> unsigned_int(std::string_view key, U& out, std::string_view type_name) const {
        std::optional<std::uint64_t> v;
        if (auto r = unsigned_up_to(key, std::numeric_limits<U>::max(), type_name, v); !r) return r;
        if (v) out = static_cast<U>(*v);
        return {};
    }

    // A table below this one, inline or not; empty when absent. `expected` names it in the
    // error when the key holds something else ("struct ServerConfig").
    Result<std::optional<Table>> table(std::string_view key, std::string_view expected) const;

    bool contains(std::string_view key) const;
    // The dotted key of this table; empty for the document itself.
    const std::string& key_path() const { return path_; }

   private:
    friend class Document;
    Table(std::shared_ptr<const Parsed> doc, const void* table, std::string path)
        : doc_(std::move(doc)), table_(table), path_(std::move(path)) {}
    Result<void> unsigned_up_to(std::string_view key, std::uint64_t max, std::string_view type_name,
                                std::optional<std::uint64_t>& out) const;

    std::shared_ptr<const Parsed> doc_;  // keeps the tree alive
    const void* table_;
    std::string path_;
};

class Document {
   public:
    // "TOML parse error at line 1, column 8: <what the parser says>" when the text is not TOML.
    static Result<Document> parse(std::string_view text);
    Table root() const;

   private:
    explicit Document(std::shared_ptr<const Parsed> doc) : doc_(std::move(doc)) {}
    std::shared_ptr<const Parsed> doc_;
};

// A TOML basic string: double quotes, with backslash, quote and control characters escaped.
std::string basic_string(std::string_view s);

}  // namespace qm::toml_text
