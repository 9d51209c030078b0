#pragma once
// File-history snapshots {hash}@v{version}: one edit row per stored version of a file.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "src/ingest/parsed_row.hpp"

namespace ingest::file_edit_parser {

// The row of one snapshot, or nothing when its name is not of the {hash}@v{version} form.
std::optional<FileEditRow> parse_snapshot(const std::filesystem::path& path, const std::string& session_id,
                                          const std::string& user_id);

// Pieces exposed for tests.
struct SnapshotName {
    std::string hash;
    std::uint64_t version;
};
std::optional<SnapshotName> parse_snapshot_name(std::string_view name);
std::optional<std::string> guess_extension(std::string_view text);

// Lines of `after` not among the lines of `before`, and the other way round: a set comparison,
// so that a moved line counts as neither.
struct LineChanges {
    std::int64_t added = 0;
    std::int64_t removed = 0;
};
LineChanges changed_lines(std::string_view before, std::string_view after);

// The language of a lower-case extension with its dot (".rs"), or nothing.
std::optional<std::string> language_of(std::string_view extension);

}  // namespace ingest::file_edit_parser
