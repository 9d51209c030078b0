#pragma once
// The export's derived tables, built by a script run in an engine of the sidecar's own.
#include "common/error.hpp"

#include <filesystem>
#include <string>

namespace sessionferry::analytics {

// Number of analytical tables made (3), or why none were.
qm::Result<std::size_t> materialize_analytics(const std::filesystem::path& dir);

// The script for the Parquet files in `dir`.
std::string analytics_script(const std::filesystem::path& dir);

// Lists the Parquet files of `dir` in manifest.json; returns how many there are. Never fails.
std::size_t write_export_manifest(const std::filesystem::path& dir);

}  // namespace sessionferry::analytics
