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

// Writes the marker after the guard passed.
std::expected<void, std::string> request_database_reset();

}  // namespace config
