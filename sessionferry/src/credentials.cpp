#include "sessionferry/src/credentials.hpp"

#include "common/json_strict.hpp"
#include "common/local_user.hpp"
#include "sessionferry/src/config.hpp"
#include "sessionferry/src/fs_util.hpp"
#include "sessionferry/src/json_out.hpp"

#include <nlohmann/json.hpp>

#include <limits>
#include <set>
#include <vector>

namespace sessionferry {

namespace {

using nlohmann::json;

std::string at(std::string_view text, std::size_t pos) {
    std::size_t line = 1, col = 1;
    for (std::size_t i = 0; i < pos && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++line;
            col = 1;
        } else {
            ++col;
        }
    }
    return " at line " + std::to_string(line) + " column " + std::to_string(col);
}

}  // namespace

std::filesystem::path Credentials::path() {
    auto home = qm::local_user::home_dir();
    return (home ? *home / ".sessionferry" : std::filesystem::path(".sessionferry")) / "credentials.json";
}

qm::Result<Credentials> Credentials::from_json_text(std::string_view text) {
    // Duplicate members of the top-level object are refused; nested ones keep the later value.
    auto parsed = qm::json::parse_reporting(text, {qm::json::Repeats::Scope::top_level, {}});
    if (!parsed) {
        std::string m = parsed.error().message;
        if (auto p = m.find("parse error"); p != std::string::npos) m = m.substr(p);
        auto byte = parsed.error().byte;
        return qm::fail(m + at(text, byte > 0 ? byte - 1 : 0));
    }
    json& j = parsed->value;
    auto end = at(text, text.size());
    if (parsed->repeated_key) return qm::fail("duplicate field `" + *parsed->repeated_key + "`" + end);
    if (!j.is_object())
        return qm::fail(std::string("invalid type: ") + json_out::type_name(j) + ", expected struct Credentials" + end);

    Credentials c;
    auto req_string = [&](const char* key, std::string& out) -> qm::Result<void> {
        auto it = j.find(key);
        if (it == j.end()) return qm::fail(std::string("missing field `") + key + "`" + end);
        if (!it->is_string())
            return qm::fail(std::string("invalid type: ") + json_out::type_name(*it) + ", expected a string for `" +
                            key + "`" + end);
        out = it->get<std::string>();
        return {};
    };
    auto opt_string = [&](const char* key, std::optional<std::string>& out) -> qm::Result<void> {
        auto it = j.find(key);
        if (it == j.end() || it->is_null()) return {};
        if (!it->is_string())
            return qm::fail(std::string("invalid type: ") + json_out::type_name(*it) + ", expected a string for `" +
                            key + "`" + end);
        out = it->get<std::string>();
        return {};
    };
    if (auto r = req_string("server_url", c.server_url); !r) return std::unexpected(r.error());
    if (auto r = req_string("pgwire_host", c.pgwire_host); !r) return std::unexpected(r.error());
    {
        auto it = j.find("pgwire_port");
        if (it == j.end()) return qm::fail("missing field `pgwire_port`" + end);
        if (!it->is_number_integer())
            return qm::fail(std::string("invalid type: ") + json_out::type_name(*it) +
                            ", expected u16 for `pgwire_port`" + end);
        bool neg = it->is_number_integer() && !it->is_number_unsigned() && it->get<std::int64_t>() < 0;
        if (neg || it->get<std::uint64_t>() > std::numeric_limits<std::uint16_t>::max())
            return qm::fail("invalid value: integer `" + it->dump() + "`, expected u16 for `pgwire_port`" + end);
        c.pgwire_port = static_cast<std::uint16_t>(it->get<std::uint64_t>());
    }
    if (auto r = req_string("flight_url", c.flight_url); !r) return std::unexpected(r.error());
    if (auto r = req_string("auth_token", c.auth_token); !r) return std::unexpected(r.error());
    if (auto r = opt_string("ca_cert_path", c.ca_cert_path); !r) return std::unexpected(r.error());
    if (auto r = opt_string("catalog_name", c.catalog_name); !r) return std::unexpected(r.error());
    if (auto it = j.find("topic_tokens"); it != j.end()) {
        if (!it->is_object())
            return qm::fail(std::string("invalid type: ") + json_out::type_name(*it) +
                            ", expected a map for `topic_tokens`" + end);
        for (auto& [k, v] : it->items()) {
            if (!v.is_string())
                return qm::fail(std::string("invalid type: ") + json_out::type_name(v) +
                                ", expected a string in `topic_tokens`" + end);
            c.topic_tokens[k] = v.get<std::string>();
        }
    }
    return c;
}

std::string Credentials::to_json_text() const {
    json_out::Object o;
    o.add("server_url", json(server_url));
    o.add("pgwire_host", json(pgwire_host));
    o.add("pgwire_port", json(pgwire_port));
    o.add("flight_url", json(flight_url));
    o.add("auth_token", json(auth_token));
    o.add("ca_cert_path", ca_cert_path ? json(*ca_cert_path) : json(nullptr));
    o.add("catalog_name", catalog_name ? json(*catalog_name) : json(nullptr));
    o.add("topic_tokens", json(topic_tokens));
    return o.pretty();
}

qm::Result<std::optional<Credentials>> Credentials::load() {
    return load_from(path());
}

qm::Result<std::optional<Credentials>> Credentials::load_from(const std::filesystem::path& p) {
    std::error_code ec;
    auto st = std::filesystem::status(p, ec);
    if (ec || !std::filesystem::exists(st)) return std::optional<Credentials>{};
    auto text = fs_util::read_text(p);
    if (!text) return std::unexpected(text.error());
    auto c = from_json_text(*text);
    if (!c) return std::unexpected(c.error());
    return std::optional<Credentials>(std::move(*c));
}

qm::Result<void> Credentials::save() const {
    return save_to(path());
}

qm::Result<void> Credentials::save_to(const std::filesystem::path& p) const {
    std::error_code ec;
    if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path(), ec);
    if (ec) return qm::fail("Failed to create " + p.parent_path().string(), ec.message());
    return fs_util::write_owner_only(p, to_json_text());
}

}  // namespace sessionferry
