#pragma once
// `_file_registry`: what each source looked like when it was last read, and the rules that
// decide whether a source is skipped, resumed at its saved offset or read from its start.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/error.hpp"
#include "duckdb-ffi/connection.hpp"
#include "src/ingest/discovery.hpp"

namespace ingest::orchestrator {

inline constexpr std::uint64_t kHeadBytes = 4096;

struct RegistryEntry {
    std::uint64_t file_size = 0;
    std::string last_modified;
    std::uint64_t byte_offset = 0;
    std::optional<std::string> head_fp;
};

using FileRegistry = std::unordered_map<std::string, RegistryEntry>;

qm::Result<FileRegistry> load_file_registry(duckdb_ffi::Connection& conn);

// FNV-1a 64 of the first `n` bytes; nothing when the file cannot be opened or is shorter.
std::optional<std::uint64_t> head_fingerprint(const std::filesystem::path& path, std::uint64_t n);

// "<n>:<16 hex digits>" of the file as it is now, n = min(size, 4096); nothing for an empty
// or unreadable file.
std::optional<std::string> head_fingerprint_text(const std::filesystem::path& path);

// The registry row's statement; the fingerprint describes the file at this moment.
std::string upsert_file_registry(std::string_view path, std::uint64_t file_size, std::string_view modified_text,
                                 std::uint64_t byte_offset);
// The same row as a VALUES tuple, and the statement that writes several such rows at once:
// the engine plans and checks an upsert at a cost that dwarfs a few rows more.
std::string file_registry_values(std::string_view path, std::uint64_t file_size, std::string_view modified_text,
                                 std::uint64_t byte_offset);
std::string upsert_file_registry_rows(std::span<const std::string> values);

// A registry row for a source that has none, as the statements above would write it.
struct NewRegistryRow {
    std::string path;
    std::uint64_t file_size = 0;
    Timestamp modified;  // kept to the second, as format_modified_time gives it
    std::uint64_t byte_offset = 0;
    std::optional<std::string> head_fp;
};
NewRegistryRow new_registry_row(std::string_view path, std::uint64_t file_size, Timestamp modified,
                                std::uint64_t byte_offset);
// With the head fingerprint taken already.
NewRegistryRow new_registry_row(std::string_view path, std::uint64_t file_size, Timestamp modified,
                                std::uint64_t byte_offset, std::optional<std::string> head_fp);
// The rows straight into the open transaction's registry: a statement of thousands of rows
// costs the engine more to plan than the sources cost to read. A row whose path is there
// already fails the whole append.
qm::Result<void> append_file_registry_rows(duckdb_ffi::Connection& conn, std::span<const NewRegistryRow> rows);
// As upsert_file_registry for a source that has a row: an update of it in place, which costs
// the engine a fraction of the upsert's conflict handling. Where the row turns out to be
// gone, the upsert writes it.
qm::Result<void> update_file_registry(duckdb_ffi::Connection& conn, std::string_view path, std::uint64_t file_size,
                                      std::string_view modified_text, std::uint64_t byte_offset);

qm::Result<void> record_file_registry(duckdb_ffi::Connection& conn, std::string_view path, std::uint64_t file_size,
                                      std::string_view modified_text);

struct ReadPlan {
    enum class Action { Skip, Read } action = Action::Read;
    bool is_new = false;
    bool replace = false;  // a whole-file source whose earlier rows go first
    std::uint64_t start_offset = 0;
};

// Compares a source with its registry row. Logs the warnings of a shrunk or replaced
// append-only file, which is then read from its start.
ReadPlan plan_read(const SourceFile& source, const RegistryEntry* entry, std::string_view modified_text);

}  // namespace ingest::orchestrator
