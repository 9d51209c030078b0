#pragma once
// The data directory and the desktop configuration file `config.toml` inside it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace config {

struct LocalConfig {
    std::string claude_dir = "~/.claude";
    std::string codex_dir = "~/.codex";
    std::uint64_t auto_sync_interval = 300;  // seconds; 0 turns periodic sync off
};

struct ServerConfig {
    std::string url;
    std::string catalog = "tallyglass__stream";
};

struct AppConfig {
    LocalConfig local;
    std::optional<ServerConfig> server;

    // "server" when a [server] table is present, else "local".
    const char* mode() const { return server ? "server" : "local"; }
};

// QUILLMARSH_DATA_DIR, else ~/.quillmarsh, else the relative ".quillmarsh". Creates nothing.
std::string data_dir();

// The database file: DUCKDB_PATH when set and not empty, else quillmarsh.duckdb in data_dir().
std::string database_path();

// Reads data_dir()/config.toml afresh. A missing file yields the default; so does a file
// that cannot be read or is not a valid configuration, after a warning naming the file and
// the error (which names the key).
AppConfig load_config();

// Parses the text of a config.toml. The error names the line, the column and the key.
qm::Result<AppConfig> parse_config(std::string_view text);

// A configured folder with "~" and "~/..." expanded. It stays as written when the result is
// not UTF-8: the folders end up in SQL texts and log lines.
std::string configured_folder(const std::string& path);

}  // namespace config
