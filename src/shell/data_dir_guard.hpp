#pragma once
// The guard every deletion in the data directory passes, and the database reset that a
// marker file asks for at the next start.
#include <expected>
#include <filesystem>
#include <string>

namespace config {

// Creates the data directory and hands back its canonical form, unless it is "/" or the
// home directory, or holds none of the entries that mark it as ours.
std::expected<std::filesystem::path, std::string> ensure_data_dir();

// Deletes every quillmarsh.duckdb* entry of `canonical_dir` when the reset marker is there,
// then the marker. Must run before the database worker opens anything.
void apply_pending_db_reset(const std::filesystem::path& canonical_dir);

// Makes what the data directory holds (every prompt and tool output) the owner's alone: the
// folders below it 0700 and the files 0600. Links are left alone, and so is what they name.
void make_data_private(const std::filesystem::path& dir);

// Writes the marker after the guard passed.
std::expected<void, std::string> request_database_reset();

}  // namespace config
