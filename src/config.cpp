/*
 * Resolves the application's paths from the environment and turns TOML text into an AppConfig,
 * whose member initialisers supply the defaults. parse_config hands its errors back, while
 * load_config turns them into a warning and default settings, so its callers need no error path.
 * Nothing is cached here: each call looks at the environment or the file again.
 */
#include "src/config.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/local_user.hpp"
#include "common/logging.hpp"
#include "common/toml_text.hpp"
#include "common/utf8.hpp"

namespace config {

std::string data_dir() {
    // A value that is not UTF-8 counts as unset, and the home folder is tried next.
    if (const char* d = std::getenv("QUILLMARSH_DATA_DIR"); d && qm::utf8::is_valid(d)) return std::string(d);
    if (auto home = qm::local_user::home_dir()) return home->string() + "/.quillmarsh";
    return ".quillmarsh";
}

std::string database_path() {
    if (const char* p = std::getenv("DUCKDB_PATH"); p && *p) return p;
    return (std::filesystem::path(data_dir()) / "quillmarsh.duckdb").string();
}

std::string configured_folder(const std::string& path) {
    std::string expanded = qm::local_user::expand_tilde(path).string();
    return qm::utf8::is_valid(expanded) ? expanded : path;
}

qm::Result<AppConfig> parse_config(std::string_view text) {
    auto doc = qm::toml_text::Document::parse(text);
    if (!doc) return std::unexpected(doc.error());
    const qm::toml_text::Table root = doc->root();
    AppConfig cfg;
    auto local = root.table("local", "struct LocalConfig");
    if (!local) return std::unexpected(local.error());
    // Two layers: the outer result carries an error, the inner one tells whether the table is
    // there.
    if (*local) {
        const qm::toml_text::Table& t = **local;
        // The braced list makes all three reads before the loop checks the first. With both
        // claude_dir and auto_sync_interval wrong, the error returned is the one for claude_dir.
        for (auto r : {t.text("claude_dir", cfg.local.claude_dir), t.text("codex_dir", cfg.local.codex_dir),
                       t.unsigned_int("auto_sync_interval", cfg.local.auto_sync_interval, "u64")})
            if (!r) return std::unexpected(r.error());
    }
    auto server = root.table("server", "struct ServerConfig");
    if (!server) return std::unexpected(server.error());
    if (*server) {
        const qm::toml_text::Table& t = **server;
        // Filled apart and moved into cfg once both reads succeed, since a set `server` is what
        // switches mode() to "server". An error here rejects the whole text, including a good
        // [local] table.
        ServerConfig sc;
        for (auto r : {t.required_text("url", sc.url), t.text("catalog", sc.catalog)})
            if (!r) return std::unexpected(r.error());
        cfg.server = std::move(sc);
    }
    return cfg;
}

AppConfig load_config() {
    const std::filesystem::path file = std::filesystem::path(data_dir()) / "config.toml";
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) return AppConfig{};
    // A file the user wrote but we cannot use is worth a word: otherwise their settings
    // vanish without a trace.
    auto ignored = [&](std::string_view why) {
        qm::log::warn("quillmarsh_desktop::config", "config.toml ignored; using the default configuration",
                      {{"file", file.string()}, {"error", why}});
        return AppConfig{};
    };
    std::ifstream in(file, std::ios::binary);
    if (!in) return ignored("cannot be opened");
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return ignored("cannot be read");
    // An empty file sets the fail bit on `ss`, not on `in`, so it reaches parse_config as empty
    // text.
    std::string text = ss.str();
    if (!qm::utf8::is_valid(text)) return ignored("not valid UTF-8");
    auto cfg = parse_config(text);
    if (!cfg) return ignored(cfg.error().message);
    return *std::move(cfg);
}

}  // namespace config
