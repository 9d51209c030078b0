/*
 * Wraps toml++ behind Document and Table, so that callers get typed values or an Error and never a
 * toml++ exception from a syntax error. Document::parse builds the tree, root gives the first
 * Table, and each nested Table carries its dotted path for use in messages. Optional keys that are
 * absent succeed and leave the output as it was; wrong types and out-of-range numbers fail with
 * the position of the value.
 */
#include "common/toml_text.hpp"

#include <fmt/format.h>

#include <toml++/toml.h>

#include "common/string_escape.hpp"

namespace qm::toml_text {

struct Parsed {
    toml::table root;
};

namespace {

// The cast is unchecked: a Table must be built only from a pointer to a toml::table, as root and
// table do.
const toml::table& tree(const void* t) {
    return *static_cast<const toml::table*>(t);
}

std::string where(const toml::source_position& b) {
    return fmt::format("TOML parse error at line {}, column {}", b.line, b.column);
}

std::string_view type_word(const toml::node& n) {
    switch (n.type()) {
        case toml::node_type::string:
            return "string";
        case toml::node_type::integer:
            return "integer";
        case toml::node_type::floating_point:
            return "float";
        case toml::node_type::boolean:
            return "boolean";
        case toml::node_type::array:
            return "sequence";
        case toml::node_type::table:
            return "map";
        // Dates, times and full date-times all share this word.
        default:
            return "date-time";
    }
}

std::string joined(std::string_view path, std::string_view key) {
    return path.empty() ? std::string(key) : fmt::format("{}.{}", path, key);
}

std::unexpected<Error> wrong_type(const toml::node& n, std::string_view path, std::string_view key,
                                  std::string_view expected) {
    return fail(fmt::format("{}: invalid type: {}, expected {} for key `{}`", where(n.source().begin), type_word(n),
                            expected, joined(path, key)));
}

}  // namespace

Result<void> Table::text(std::string_view key, std::string& out) const {
    const toml::node* n = tree(table_).get(key);
    if (!n) return {};
    if (!n->is_string()) return wrong_type(*n, path_, key, "a string");
    out = n->as_string()->get();
    return {};
}

Result<void> Table::text(std::string_view key, std::optional<std::string>& out) const {
    if (!contains(key)) return {};
    // Reads into a local first, so that a wrong type leaves the caller's optional unchanged.
    std::string v;
    if (auto r = text(key, v); !r) return r;
    out = std::move(v);
    return {};
}

Result<void> Table::required_text(std::string_view key, std::string& out) const {
    if (!contains(key)) {
        // With no value to point at, the position is the start of the enclosing table. The path is
        // added only below the root, where it is not empty.
        std::string msg = fmt::format("{}: missing field `{}`", where(tree(table_).source().begin), key);
        if (!path_.empty()) msg += fmt::format(" for key `{}`", path_);
        return fail(std::move(msg));
    }
    return text(key, out);
}

Result<void> Table::unsigned_up_to(std::string_view key, std::uint64_t max, std::string_view type_name,
                                   std::optional<std::uint64_t>& out) const {
    const toml::node* n = tree(table_).get(key);
    if (!n) return {};
    if (!n->is_integer()) return wrong_type(*n, path_, key, type_name);
    std::int64_t v = n->as_integer()->get();
    // The sign is tested before the cast, since -1 would turn into the largest 64-bit value and
    // pass if max were that large.
    if (v < 0 || static_cast<std::uint64_t>(v) > max)
        return fail(fmt::format("{}: invalid value: integer `{}`, expected {} for key `{}`", where(n->source().begin),
                                v, type_name, joined(path_, key)));
    out = static_cast<std::uint64_t>(v);
    return {};
}

Result<std::optional<Table>> Table::table(std::string_view key, std::string_view expected) const {
    const toml::node* n = tree(table_).get(key);
    if (!n) return std::optional<Table>();
    if (!n->is_table()) return wrong_type(*n, path_, key, expected);
    // The path grows by one key per level, so `port` inside `collector` is reported as
    // `collector.port`.
    return std::optional<Table>(Table(doc_, n->as_table(), joined(path_, key)));
}

bool Table::contains(std::string_view key) const {
    return tree(table_).get(key) != nullptr;
}

Result<Document> Document::parse(std::string_view text) {
    auto doc = std::make_shared<Parsed>();
    try {
        doc->root = toml::parse(text);
    } catch (const toml::parse_error& e) {
        return fail(fmt::format("{}: {}", where(e.source().begin), e.description()));
    }
    return Document(std::move(doc));
}

Table Document::root() const {
    // The address points into the separately allocated Parsed, so moving the Document does not
    // invalidate it.
    return Table(doc_, &doc_->root, "");
}

std::string basic_string(std::string_view s) {
    return string_escape::quoted(s, string_escape::toml_basic);
}

}  // namespace qm::toml_text
