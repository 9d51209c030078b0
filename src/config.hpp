#pragma once
// The data directory and the desktop configuration file `config.toml` inside it.
#include <cstdint>
#include <optional>
#include <string>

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

// The user's home directory: HOME when set and not empty, else the user database.
std::optional<std::string> home_dir();

// Reads data_dir()/config.toml afresh; any failure yields the whole default.
AppConfig load_config();

// Parses the text of a config.toml; empty on any error.
std::optional<AppConfig> parse_config(const std::string& text);

// "~" and "~/..." become the home directory; anything else stays as written.
std::string expand_tilde(const std::string& path);

}  // namespace config
