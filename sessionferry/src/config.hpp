#pragma once
// The sidecar's settings from ~/.sessionferry/config.toml. Every key is optional.
#include "common/error.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace sessionferry {

struct Credentials;

std::string default_quillmarsh_url();
std::string default_pgwire();
std::string default_user_id();
std::string default_claude_dir();

struct ServerConfig {
    std::string quillmarsh_url = default_quillmarsh_url();
    std::string pgwire = default_pgwire();
    std::string auth_token;
    bool operator==(const ServerConfig&) const = default;
};

struct CollectorConfig {
    std::uint16_t hooks_port = 9876;
    std::uint64_t batch_size = 1000;
    std::uint64_t flush_interval_ms = 100;
    bool operator==(const CollectorConfig&) const = default;
};

struct UserConfig {
    std::string user_id = default_user_id();
    std::optional<std::string> team;        // reserved: kept, never put on records
    std::optional<std::string> department;  // reserved in the same way
    bool operator==(const UserConfig&) const = default;
};

struct WatcherConfig {
    std::string claude_dir = default_claude_dir();  // as configured; see claude_root()
    std::uint64_t poll_interval_secs = 2;           // reserved: the watcher is event-driven
    bool operator==(const WatcherConfig&) const = default;
};

struct Config {
    ServerConfig server;
    CollectorConfig collector;
    UserConfig user;
    WatcherConfig watcher;

    bool operator==(const Config&) const = default;

    // ~/.sessionferry/config.toml; defaults without a home directory.
    static qm::Result<Config> load();
    // Defaults when the path's metadata cannot be read (missing file, empty path).
    static qm::Result<Config> load_from(const std::filesystem::path& path);
};

// `claude_dir` as a path to read from: a leading "~/" (or a lone "~") means the home folder.
std::filesystem::path claude_root(const Config& config);

// ~/.sessionferry/config.toml, or .sessionferry/config.toml below the working directory.
std::filesystem::path config_path();

// Writes a complete config.toml for `creds` at config_path(), owner-only.
qm::Result<void> write_config_toml(const Credentials& creds);

}  // namespace sessionferry
