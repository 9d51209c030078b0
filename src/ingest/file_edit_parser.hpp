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

}  // namespace ingest::file_edit_parser
