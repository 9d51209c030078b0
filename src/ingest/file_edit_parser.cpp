/*
 * Reads file-history snapshots, named like "ab@v3", into FileEditRows. parse_snapshot takes the
 * hash and version from the name, compares the content with the version before it in the same
 * folder, and guesses the language from the text, since the name has no extension. changed_lines
 * and language_of also serve the rows made from edit calls, so a change to either affects both
 * sources.
 */
#include "src/ingest/file_edit_parser.hpp"

#include <sys/stat.h>

#include <charconv>
#include <unordered_set>

#include "common/utf8.hpp"
#include "src/ingest/parse_util.hpp"

namespace ingest::file_edit_parser {

namespace {

bool contains(std::string_view s, std::string_view what) {
    return s.find(what) != std::string_view::npos;
}

// Entries of `lines` that are not in `other` (every entry when `other` is empty).
std::int64_t count_missing(const std::vector<std::string_view>& lines,
                           const std::unordered_set<std::string_view>& other) {
    std::int64_t n = 0;
    // A line repeated in `lines` counts each time it occurs.
    for (auto l : lines) n += other.count(l) ? 0 : 1;
    return n;
}

}  // namespace

// Compares by membership and not by position, so moved lines count as unchanged. From lines a, b
// to b, c, c gives 2 added and 1 removed; repeating a line that was already there adds nothing.
LineChanges changed_lines(std::string_view before, std::string_view after) {
    auto old_lines = parse_util::split_lines(before);
    auto new_lines = parse_util::split_lines(after);
    std::unordered_set<std::string_view> old_set(old_lines.begin(), old_lines.end());
    std::unordered_set<std::string_view> new_set(new_lines.begin(), new_lines.end());
    return {count_missing(new_lines, old_set), count_missing(old_lines, new_set)};
}

// Expects the dot and lowercase letters: ".py" is found, "py" and ".PY" are not.
std::optional<std::string> language_of(std::string_view ext) {
    static constexpr std::pair<std::string_view, std::string_view> kLanguages[] = {
        {".rs", "Rust"},
        {".py", "Python"},
        {".ts", "TypeScript"},
        {".tsx", "TypeScript"},
        {".mts", "TypeScript"},
        {".cts", "TypeScript"},
        {".js", "JavaScript"},
        {".jsx", "JavaScript"},
        {".mjs", "JavaScript"},
        {".cjs", "JavaScript"},
        {".sh", "Shell"},
        {".bash", "Shell"},
        {".zsh", "Shell"},
        {".go", "Go"},
        {".java", "Java"},
        {".kt", "Kotlin"},
        {".swift", "Swift"},
        {".c", "C"},
        {".h", "C"},
        {".cc", "C++"},
        {".cpp", "C++"},
        {".cxx", "C++"},
        {".hpp", "C++"},
        {".hh", "C++"},
        {".cs", "C#"},
        {".rb", "Ruby"},
        {".php", "PHP"},
        {".md", "Markdown"},
        {".json", "JSON"},
        {".yaml", "YAML"},
        {".yml", "YAML"},
        {".toml", "TOML"},
        {".html", "HTML"},
        {".css", "CSS"},
        {".scss", "CSS"},
        {".sql", "SQL"},
        {".ipynb", "Jupyter Notebook"},
    };
    for (const auto& [e, language] : kLanguages)
        if (e == ext) return std::string(language);
    return std::nullopt;
}

std::optional<SnapshotName> parse_snapshot_name(std::string_view name) {
    std::size_t at = name.find('@');
    // The version needs at least one character after "@v", so "ab@v" is refused here.
    if (at == std::string_view::npos || at + 2 >= name.size() || name[at + 1] != 'v') return std::nullopt;
    std::string_view digits = name.substr(at + 2);
    // from_chars takes no plus sign, so one is dropped first: "ab@v+3" is version 3.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return SnapshotName{std::string(name.substr(0, at)), v};
}

std::optional<std::string> guess_extension(std::string_view text) {
    std::string_view first = text.substr(0, text.find('\n'));
    // A carriage return is dropped only when a newline follows it, as part of the line ending.
    if (text.find('\n') != std::string_view::npos && !first.empty() && first.back() == '\r') first.remove_suffix(1);
    if (first.size() <= 2) return std::nullopt;
    if (first.starts_with("#!/")) {
        // The names are looked for anywhere in the line, in this order; "sh" also matches
        // "#!/bin/zsh".
        if (contains(first, "python")) return ".py";
        if (contains(first, "node") || contains(first, "bun")) return ".js";
        if (contains(first, "bash") || contains(first, "sh")) return ".sh";
        return std::nullopt;
    }
    if (first.size() == 3) return first == "fn " ? std::optional<std::string>(".rs") : std::nullopt;
    if (first.starts_with("use ") || first.starts_with("mod ") || first.starts_with("fn ")) return ".rs";
    // Python and TypeScript both open with such lines, so the whole text decides: "def " or "class
    // " anywhere in it means Python.
    if (first.starts_with("import ") || first.starts_with("from ")) {
        return (contains(text, "def ") || contains(text, "class ")) ? ".py" : ".ts";
    }
    return std::nullopt;
}

// Gives nothing only when the name does not fit. A snapshot whose text cannot be read still gets a
// row, without added lines, extension or language.
std::optional<FileEditRow> parse_snapshot(const std::filesystem::path& path, const std::string& session_id,
                                          const std::string& user_id) {
    std::string name = path.filename().native();
    if (!qm::utf8::is_valid(name)) return std::nullopt;
    auto parsed = parse_snapshot_name(name);
    if (!parsed) return std::nullopt;

    FileEditRow row;
    row.session_id = session_id;
    row.ts = parse_util::modified_utc(path).value_or(parse_util::epoch());
    row.file_path = name;
    row.file_hash = parsed->hash;
    // Versions past the 32-bit column wrap, as the column cannot hold them.
    row.version = static_cast<std::int32_t>(parsed->version);
    // Taken from the file system and not from the text, so the size is known even when the content
    // cannot be read.
    if (struct stat st{}; ::stat(path.c_str(), &st) == 0) row.file_size_bytes = static_cast<std::int64_t>(st.st_size);
    row.user_id = user_id;

    auto current = parse_util::read_utf8_file(path);
    // Versions 0 and 1 have no predecessor: all their lines are added and none removed. This also
    // keeps the subtraction below from wrapping at 0.
    if (parsed->version <= 1) {
        if (current) row.lines_added = static_cast<std::int64_t>(parse_util::split_lines(*current).size());
        row.lines_removed = 0;
    } else if (current) {
        auto previous_path = path.parent_path() / (parsed->hash + "@v" + std::to_string(parsed->version - 1));
        // A missing predecessor reads as empty text, so the lines of "ab@v3" are compared with
        // nothing when "ab@v2" is gone.
        std::string previous = parse_util::read_utf8_file(previous_path).value_or("");
        auto changes = changed_lines(previous, *current);
        row.lines_added = changes.added;
        row.lines_removed = changes.removed;
    }
    if (current) {
        row.file_extension = guess_extension(*current);
        if (row.file_extension) row.language = language_of(*row.file_extension);
    }
    return row;
}

}  // namespace ingest::file_edit_parser
