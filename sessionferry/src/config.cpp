#include "sessionferry/src/config.hpp"

#include "common/local_user.hpp"
#include "common/owner_only_file.hpp"
#include "common/sidecar_files.hpp"
#include "common/utf8.hpp"
#include "sessionferry/src/credentials.hpp"
#include "sessionferry/src/fs_util.hpp"

#include <pwd.h>
#include <unistd.h>

#include <fmt/format.h>
#include <toml++/toml.h>

#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>

namespace sessionferry {

namespace {

std::optional<std::string> env_text(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !qm::utf8::is_valid(v)) return std::nullopt;
    return std::string(v);
}

std::string where(const toml::node& n) {
    const auto& b = n.source().begin;
    return "TOML parse error at line " + std::to_string(b.line) + ", column " + std::to_string(b.column);
}

std::string type_word(const toml::node& n) {
    switch (n.type()) {
        case toml::node_type::string:
            return "string";
        case toml::node_type::integer:
            return "integer";
        case toml::node_type::floating_point:
            return "float";
        case toml::node_type::boolean:
            return "boolean";
        case toml::node_type::array:
            return "sequence";
        case toml::node_type::table:
            return "map";
        default:
            return "date-time";
    }
}

// Reads one section's keys; keys the section does not know are skipped.
class SectionReader {
   public:
    SectionReader(const toml::table& t, std::string_view section) : t_(t), section_(section) {}

    qm::Result<void> text(std::string_view key, std::string& out) {
        const auto* n = t_.get(key);
        if (!n) return {};
        if (auto v = n->value<std::string>(); v && n->is_string()) {
            out = *v;
            return {};
        }
        return refuse(*n, key, "a string");
    }
    qm::Result<void> opt_text(std::string_view key, std::optional<std::string>& out) {
        std::string v;
        const auto* n = t_.get(key);
        if (!n) return {};
        if (auto r = text(key, v); !r) return r;
        out = std::move(v);
        return {};
    }
    template <class U>
    qm::Result<void> unsigned_int(std::string_view key, U& out, std::string_view type_name) {
        const auto* n = t_.get(key);
        if (!n) return {};
        if (!n->is_integer()) return refuse(*n, key, type_name);
        std::int64_t v = n->as_integer()->get();
        if (v < 0 || static_cast<std::uint64_t>(v) > std::numeric_limits<U>::max())
            return qm::fail(where(*n) + ": invalid value: integer `" + std::to_string(v) + "`, expected " +
                            std::string(type_name) + " for key `" + std::string(section_) + "." + std::string(key) +
                            "`");
        out = static_cast<U>(v);
        return {};
    }

   private:
    qm::Result<void> refuse(const toml::node& n, std::string_view key, std::string_view expected) {
        return qm::fail(where(n) + ": invalid type: " + type_word(n) + ", expected " + std::string(expected) +
                        " for key `" + std::string(section_) + "." + std::string(key) + "`");
    }
    const toml::table& t_;
    std::string_view section_;
};

qm::Result<const toml::table*> section(const toml::table& doc, std::string_view name, std::string_view expect) {
    const auto* n = doc.get(name);
    if (!n) return nullptr;
    if (!n->is_table())
        return qm::fail(where(*n) + ": invalid type: " + type_word(*n) + ", expected " + std::string(expect) +
                        " for key `" + std::string(name) + "`");
    return n->as_table();
}

qm::Result<Config> parse_config(const std::string& text, const std::filesystem::path& path) {
    toml::table doc;
    try {
        doc = toml::parse(text, path.string());
    } catch (const toml::parse_error& e) {
        const auto& b = e.source().begin;
        return qm::fail("TOML parse error at line " + std::to_string(b.line) + ", column " + std::to_string(b.column) +
                        ": " + std::string(e.description()));
    }
    Config c;
    auto s = section(doc, "server", "struct ServerConfig");
    if (!s) return std::unexpected(s.error());
    if (*s) {
        SectionReader r(**s, "server");
        if (auto e = r.text("quillmarsh_url", c.server.quillmarsh_url); !e) return std::unexpected(e.error());
        if (auto e = r.text("pgwire", c.server.pgwire); !e) return std::unexpected(e.error());
        if (auto e = r.text("auth_token", c.server.auth_token); !e) return std::unexpected(e.error());
    }
    auto col = section(doc, "collector", "struct CollectorConfig");
    if (!col) return std::unexpected(col.error());
    if (*col) {
        SectionReader r(**col, "collector");
        if (auto e = r.unsigned_int("hooks_port", c.collector.hooks_port, "u16"); !e) return std::unexpected(e.error());
        if (auto e = r.unsigned_int("batch_size", c.collector.batch_size, "u64"); !e) return std::unexpected(e.error());
        if (auto e = r.unsigned_int("flush_interval_ms", c.collector.flush_interval_ms, "u64"); !e)
            return std::unexpected(e.error());
    }
    auto u = section(doc, "user", "struct UserConfig");
    if (!u) return std::unexpected(u.error());
    if (*u) {
        SectionReader r(**u, "user");
        if (auto e = r.text("user_id", c.user.user_id); !e) return std::unexpected(e.error());
        if (auto e = r.opt_text("team", c.user.team); !e) return std::unexpected(e.error());
        if (auto e = r.opt_text("department", c.user.department); !e) return std::unexpected(e.error());
    }
    auto w = section(doc, "watcher", "struct WatcherConfig");
    if (!w) return std::unexpected(w.error());
    if (*w) {
        SectionReader r(**w, "watcher");
        if (auto e = r.text("claude_dir", c.watcher.claude_dir); !e) return std::unexpected(e.error());
        if (auto e = r.unsigned_int("poll_interval_secs", c.watcher.poll_interval_secs, "u64"); !e)
            return std::unexpected(e.error());
    }
    return c;
}

}  // namespace

std::string default_quillmarsh_url() {
    return "grpc://localhost:50051";
}
std::string default_pgwire() {
    return "localhost:5432";
}

std::string default_user_id() {
    if (auto u = env_text("USER")) return *u;
    if (auto u = env_text("USERNAME")) return *u;
    return "unknown";
}

// The desktop program's rule, so that a sidecar it starts finds the files it wrote.
std::optional<std::filesystem::path> home_dir() {
    return qm::local_user::home_dir();
}

std::string default_claude_dir() {
    auto home = home_dir();
    if (!home) return "~/.claude";
    return qm::utf8::lossy((*home / ".claude").string());
}

std::filesystem::path expand_tilde(std::string_view path) {
    if (path == "~" || path.starts_with("~/")) {
        if (auto home = home_dir()) {
            if (path.size() <= 2) return *home;
            return *home / std::filesystem::path(path.substr(2));
        }
    }
    return std::filesystem::path(path);
}

std::filesystem::path claude_root(const Config& config) {
    return expand_tilde(config.watcher.claude_dir);
}

qm::Result<Config> Config::load() {
    auto home = home_dir();
    if (!home) return load_from({});
    return load_from(*home / ".sessionferry" / "config.toml");
}

qm::Result<Config> Config::load_from(const std::filesystem::path& path) {
    std::error_code ec;
    auto st = std::filesystem::status(path, ec);
    if (ec || !std::filesystem::exists(st)) return Config{};
    auto text = fs_util::read_text(path);
    if (!text) return std::unexpected(text.error());
    auto parsed = parse_config(*text, path);
    if (!parsed) return qm::fail("Invalid configuration in " + path.string(), parsed.error().message);
    return parsed;
}

std::filesystem::path config_path() {
    auto home = home_dir();
    return home ? *home / ".sessionferry" / "config.toml" : std::filesystem::path(".sessionferry") / "config.toml";
}

qm::Result<void> write_config_toml(const Credentials& creds) {
    auto path = config_path();
    std::error_code ec;
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return qm::fail("Failed to create " + path.parent_path().string(), ec.message());

    std::string user = env_text("USER").value_or("unknown");
    auto home = home_dir();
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
