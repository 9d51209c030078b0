#include "src/config.hpp"

#include <pwd.h>
#include <unistd.h>

#include <toml++/toml.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/utf8.hpp"

namespace config {

std::optional<std::string> home_dir() {
    if (const char* h = std::getenv("HOME"); h && *h) return std::string(h);
    if (const passwd* pw = getpwuid(geteuid()); pw && pw->pw_dir && *pw->pw_dir) return std::string(pw->pw_dir);
    return std::nullopt;
}

std::string data_dir() {
    if (const char* d = std::getenv("QUILLMARSH_DATA_DIR"); d && qm::utf8::is_valid(d)) return std::string(d);
    if (auto home = home_dir()) return *home + "/.quillmarsh";
    return ".quillmarsh";
}

std::string database_path() {
    if (const char* p = std::getenv("DUCKDB_PATH"); p && *p) return p;
    return (std::filesystem::path(data_dir()) / "quillmarsh.duckdb").string();
}

std::string expand_tilde(const std::string& path) {
    if (path != "~" && path.rfind("~/", 0) != 0) return path;
    auto home = home_dir();
    if (!home || !qm::utf8::is_valid(*home)) return path;
    return *home + path.substr(1);
}

namespace {

// A table may also be written inline; both come through as tables.
const toml::table* as_table(const toml::node* n) {
    return n ? n->as_table() : nullptr;
}

bool read_string(const toml::table& t, const char* key, std::string& out) {
    const toml::node* n = t.get(key);
    if (!n) return true;
    if (!n->is_string()) return false;
    out = n->as_string()->get();
    return true;
}

}  // namespace

std::optional<AppConfig> parse_config(const std::string& text) {
    toml::table root;
    try {
        root = toml::parse(text);
    } catch (const toml::parse_error&) {
        return std::nullopt;
    }
    AppConfig cfg;
    if (const toml::node* ln = root.get("local")) {
        const toml::table* local = as_table(ln);
        if (!local) return std::nullopt;
        if (!read_string(*local, "claude_dir", cfg.local.claude_dir)) return std::nullopt;
        if (!read_string(*local, "codex_dir", cfg.local.codex_dir)) return std::nullopt;
        if (const toml::node* n = local->get("auto_sync_interval")) {
            if (!n->is_integer()) return std::nullopt;
            std::int64_t v = n->as_integer()->get();
            if (v < 0) return std::nullopt;
            cfg.local.auto_sync_interval = static_cast<std::uint64_t>(v);
        }
    }
    if (const toml::node* sn = root.get("server")) {
        const toml::table* server = as_table(sn);
        if (!server) return std::nullopt;
        ServerConfig s;
        const toml::node* url = server->get("url");
        if (!url || !url->is_string()) return std::nullopt;
        s.url = url->as_string()->get();
        if (!read_string(*server, "catalog", s.catalog)) return std::nullopt;
        cfg.server = std::move(s);
    }
    return cfg;
}

AppConfig load_config() {
    std::ifstream in(std::filesystem::path(data_dir()) / "config.toml", std::ios::binary);
    if (!in) return AppConfig{};
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return AppConfig{};
    std::string text = ss.str();
    if (!qm::utf8::is_valid(text)) return AppConfig{};
    return parse_config(text).value_or(AppConfig{});
}

}  // namespace config
