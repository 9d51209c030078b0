#include "sessionferry/src/config.hpp"

#include "common/local_user.hpp"
#include "common/toml_text.hpp"
#include "common/owner_only_file.hpp"
#include "common/sidecar_files.hpp"
#include "common/utf8.hpp"
#include "sessionferry/src/credentials.hpp"
#include "sessionferry/src/fs_util.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>

namespace sessionferry {

namespace {

#define SF_TRY(expr) \
    if (auto e = (expr); !e) return std::unexpected(e.error())

qm::Result<Config> parse_config(const std::string& text) {
    auto doc = qm::toml_text::Document::parse(text);
    if (!doc) return std::unexpected(doc.error());
    auto root = doc->root();
    Config c;
    auto s = root.table("server", "struct ServerConfig");
    if (!s) return std::unexpected(s.error());
    if (*s) {
        SF_TRY((*s)->text("quillmarsh_url", c.server.quillmarsh_url));
        SF_TRY((*s)->text("pgwire", c.server.pgwire));
        SF_TRY((*s)->text("auth_token", c.server.auth_token));
    }
    auto col = root.table("collector", "struct CollectorConfig");
    if (!col) return std::unexpected(col.error());
    if (*col) {
        SF_TRY((*col)->unsigned_int("hooks_port", c.collector.hooks_port, "u16"));
        SF_TRY((*col)->unsigned_int("batch_size", c.collector.batch_size, "u64"));
        SF_TRY((*col)->unsigned_int("flush_interval_ms", c.collector.flush_interval_ms, "u64"));
    }
    auto u = root.table("user", "struct UserConfig");
    if (!u) return std::unexpected(u.error());
    if (*u) {
        SF_TRY((*u)->text("user_id", c.user.user_id));
        SF_TRY((*u)->text("team", c.user.team));
        SF_TRY((*u)->text("department", c.user.department));
    }
    auto w = root.table("watcher", "struct WatcherConfig");
    if (!w) return std::unexpected(w.error());
    if (*w) {
        SF_TRY((*w)->text("claude_dir", c.watcher.claude_dir));
        SF_TRY((*w)->unsigned_int("poll_interval_secs", c.watcher.poll_interval_secs, "u64"));
    }
    return c;
}

#undef SF_TRY

}  // namespace

std::string default_quillmarsh_url() {
    return "grpc://localhost:50051";
}
std::string default_pgwire() {
    return "localhost:5432";
}

std::string default_user_id() {
    if (auto u = qm::local_user::env_text("USER")) return *u;
    if (auto u = qm::local_user::env_text("USERNAME")) return *u;
    return "unknown";
}

std::string default_claude_dir() {
    auto home = qm::local_user::home_dir();
    if (!home) return "~/.claude";
    return qm::utf8::lossy((*home / ".claude").string());
}

std::filesystem::path claude_root(const Config& config) {
    return qm::local_user::expand_tilde(config.watcher.claude_dir);
}

qm::Result<Config> Config::load() {
    auto home = qm::local_user::home_dir();
    if (!home) return load_from({});
    return load_from(*home / ".sessionferry" / "config.toml");
}

qm::Result<Config> Config::load_from(const std::filesystem::path& path) {
    std::error_code ec;
    auto st = std::filesystem::status(path, ec);
    if (ec || !std::filesystem::exists(st)) return Config{};
    auto text = fs_util::read_text(path);
    if (!text) return std::unexpected(text.error());
    auto parsed = parse_config(*text);
    if (!parsed) return qm::fail("Invalid configuration in " + path.string(), parsed.error().message);
    return parsed;
}

std::filesystem::path config_path() {
    auto home = qm::local_user::home_dir();
    return home ? *home / ".sessionferry" / "config.toml" : std::filesystem::path(".sessionferry") / "config.toml";
}

qm::Result<void> write_config_toml(const Credentials& creds) {
    auto path = config_path();
    std::error_code ec;
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return qm::fail("Failed to create " + path.parent_path().string(), ec.message());

    std::string user = qm::local_user::env_text("USER").value_or("unknown");
    auto home = qm::local_user::home_dir();
    std::string claude = home ? qm::utf8::lossy((*home / ".claude").string()) : "~/.claude";

    qm::sidecar::ConfigValues v;
    v.quillmarsh_url = creds.flight_url;
    v.pgwire = creds.pgwire_host + ":" + std::to_string(creds.pgwire_port);
    v.auth_token = creds.auth_token;
    v.user_id = user;
    v.claude_dir = claude;
    // Owner-only from the first byte, and renamed into place so that two writers never mix.
    if (auto w = qm::write_owner_only_atomic(path, qm::sidecar::config_toml_text(v)); !w)
        return qm::fail("Failed to write " + path.string(), w.error().message);
    return {};
}

}  // namespace sessionferry
