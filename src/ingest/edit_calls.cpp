/*
 * Turns an edit tool's call, and the result recorded for it, into a FileEditRow. from_call reads
 * the call's input and counts lines as far as that input can tell; from_path makes a row with no
 * counts from a path alone. apply_result then replaces those counts with what the result recorded,
 * so it has to run after either of them. A count left unset means that nothing told it, which is
 * not the same as zero.
 */
#include "src/ingest/edit_calls.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

#include "common/fnv1a.hpp"
#include "src/ingest/file_edit_parser.hpp"
#include "src/ingest/parse_util.hpp"

namespace ingest::edit_calls {

namespace {

// Splits the way changed_lines does, so whole-text counts and edit counts agree on what a line is.
std::int64_t line_count(std::string_view text) {
    return static_cast<std::int64_t>(parse_util::split_lines(text).size());
}

// ".py" of "src/a.PY"; nothing for "Makefile" or ".bashrc".
std::optional<std::string> extension_of(std::string_view path) {
    // Without a slash find_last_of gives npos, and npos + 1 wraps to 0: the whole path is the
    // name.
    std::string_view name = path.substr(path.find_last_of('/') + 1);
    auto dot = name.find_last_of('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return std::nullopt;
    std::string ext(name.substr(dot));
    // ASCII only, whatever the locale; language_of compares with its lowercase keys exactly.
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return ext;
}

// The first key's text when that key is present, else the second's.
std::optional<std::string> path_field(JsonNode input, std::string_view first, std::string_view second) {
    if (input.member(first)) return input.member(first).string();
    return input.member(second).string();
}

// An unset total starts at 0, so the edits of one MultiEdit add up, while a call without edits
// leaves the total unset.
void add(std::optional<std::int64_t>& total, std::int64_t n) {
    total = parse_util::saturating_add(total.value_or(0), n);
}

}  // namespace

bool is_edit_tool(std::string_view name) {
    for (std::string_view t : {"Edit", "edit", "MultiEdit", "Write", "write", "NotebookEdit"})
        if (name == t) return true;
    return false;
}

FileEditRow from_path(std::string file_path) {
    FileEditRow row;
    // Hashes the path, not the file's content: 16 hex digits, padded with zeros.
    row.file_hash = fmt::format("{:016x}", qm::fnv1a64(file_path));
    row.file_extension = extension_of(file_path);
    if (row.file_extension) row.language = file_edit_parser::language_of(*row.file_extension);
    // Moved last, because the hash and the extension are read from file_path.
    row.file_path = std::move(file_path);
    return row;
}

std::optional<FileEditRow> from_call(std::string_view tool_name, JsonNode input) {
    if (!is_edit_tool(tool_name) || !input.is_object()) return std::nullopt;
    const bool notebook = tool_name == "NotebookEdit";
    auto path = notebook ? path_field(input, "notebook_path", "file_path") : path_field(input, "file_path", "path");
    if (!path || path->empty()) return std::nullopt;
    FileEditRow row = from_path(std::move(*path));

    auto replaced = [&](JsonNode edit) {
        auto before = edit.member("old_string").string().value_or("");
        auto after = edit.member("new_string").string().value_or("");
        // Each edit is compared on its own, so a line that two edits add counts twice.
        auto changes = file_edit_parser::changed_lines(before, after);
        add(row.lines_added, changes.added);
        add(row.lines_removed, changes.removed);
    };
    if (notebook) {
        // Without the cell as it was, only an inserted cell tells what was removed: nothing.
        auto mode = input.member("edit_mode").string().value_or("replace");
        auto source = input.member("new_source").string().value_or("");
        row.lines_added = mode == "delete" ? 0 : line_count(source);
        if (mode == "insert") row.lines_removed = 0;
    } else if (tool_name == "MultiEdit") {
        input.member("edits").each(replaced);
    } else if (tool_name == "Write" || tool_name == "write") {
        // Whether it replaced a file, and what that held, only the result tells.
        if (auto content = input.member("content").string()) {
            row.lines_added = line_count(*content);
            row.file_size_bytes = static_cast<std::int64_t>(content->size());
        }
    } else {
        replaced(input);
    }
    return row;
}

void apply_result(FileEditRow& row, JsonNode result) {
    // The paths must match as text; another spelling of the same file leaves the row as it was.
    if (!result.is_object() || result.member("filePath").string() != row.file_path) return;
    auto content = result.member("content").string();
    auto type = result.member("type").string();
    if (content && (type == "create" || type == "update"))
        row.file_size_bytes = static_cast<std::int64_t>(content->size());

    std::int64_t added = 0, removed = 0;
    bool patched = false;
    result.member("structuredPatch").each([&](JsonNode hunk) {
        hunk.member("lines").each([&](JsonNode line) {
            auto text = line.string();
            if (!text || text->empty()) return;
            // A context line counts as a patch too. The lines " a", "-b", "+c", "+d" give 2 added
            // and 1 removed, in place of the call's own counts.
            patched = true;
            if (text->front() == '+') added = parse_util::saturating_add(added, 1);
            if (text->front() == '-') removed = parse_util::saturating_add(removed, 1);
        });
    });
    if (patched) {
        row.lines_added = added;
        row.lines_removed = removed;
    } else if (type == "create" && content) {
        // A created file without patch lines is all additions. An update without them keeps the
        // counts it had.
        row.lines_added = line_count(*content);
        row.lines_removed = 0;
    }
}

}  // namespace ingest::edit_calls
