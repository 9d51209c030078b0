/*
 * Converts the sidecar's credentials between JSON text and a Credentials value, and writes the
 * text of config.toml. Reading is one parse, whose callback watches for repeated top-level keys,
 * followed by field checks in a fixed order that stop at the first failure. Writing fills an
 * ordered JSON object, so the keys appear in the order of the assignments. The TOML side only
 * writes, passing each string through toml_escape. Nothing here opens a file or keeps state
 * between calls.
 */
#include "common/sidecar_files.hpp"

#include <limits>
#include <set>

#include "common/json_reply.hpp"
#include "common/toml_text.hpp"

namespace qm::sidecar {

namespace {

using Json = nlohmann::json;
using Ordered = nlohmann::ordered_json;

}  // namespace

// Unknown keys are ignored unless repeated. A failure returns only the error, so a caller never
// sees a half-filled value, and of several bad fields the first one checked is reported.
Result<Credentials> Credentials::from_json_text(std::string_view text) {
    // A member given twice at the top is refused; inside `topic_tokens` the later one wins,
    // as the sidecar has always read it.
    if (json::nesting_exceeds(text)) return fail("nesting deeper than " + std::to_string(json::kMaxDepth) + " levels");
    // Counts open objects, so a key met at depth 1 belongs to the outermost one. In {"a":{"b":1}}
    // the key a arrives at depth 1 and b at depth 2.
    int depth = 0;
    std::set<std::string> seen;
    std::optional<std::string> duplicate;
    Json::parser_callback_t cb = [&](int, Json::parse_event_t ev, Json& parsed) {
        if (ev == Json::parse_event_t::object_start)
            ++depth;
        else if (ev == Json::parse_event_t::object_end)
            --depth;
        else if (ev == Json::parse_event_t::key && depth == 1 && !duplicate) {
            // Only the first repeated key is remembered, and the parse runs on to the end.
            auto k = parsed.get<std::string>();
            if (!seen.insert(k).second) duplicate = k;
        }
        // True keeps the parsed value; false would make the parser discard it from the result.
        return true;
    };
    Json j;
    try {
        j = Json::parse(text.begin(), text.end(), cb);
    } catch (const Json::exception& e) {
        // The parser's message can quote the text it last read, which here may be part of a token.
        return fail(json::without_quoted_input(e.what()));
    }
    // Tested only once the parse has succeeded, so malformed text is reported as such even if it
    // also repeats a key.
    if (duplicate) return fail("duplicate field `" + *duplicate + "`");
    if (!j.is_object())
        return fail("invalid type: " + std::string(json::type_name(j)) + ", expected struct Credentials");

    Credentials c;
    auto wrong = [](const Json& v, std::string_view expected, std::string_view key) {
        return fail("invalid type: " + std::string(json::type_name(v)) + ", expected " + std::string(expected) +
                    " for `" + std::string(key) + "`");
    };
    auto req_string = [&](const char* key, std::string& out) -> Result<void> {
        auto it = j.find(key);
        if (it == j.end()) return fail(std::string("missing field `") + key + "`");
        if (!it->is_string()) return wrong(*it, "a string", key);
        out = it->get<std::string>();
        return {};
    };
    // An absent or null member leaves `out` untouched, here nullopt; an empty string still counts
    // as present.
    auto opt_string = [&](const char* key, std::optional<std::string>& out) -> Result<void> {
        auto it = j.find(key);
        if (it == j.end() || it->is_null()) return {};
        if (!it->is_string()) return wrong(*it, "a string", key);
        out = it->get<std::string>();
        return {};
    };
    if (auto r = req_string("server_url", c.server_url); !r) return std::unexpected(r.error());
    if (auto r = req_string("pgwire_host", c.pgwire_host); !r) return std::unexpected(r.error());
    {
        auto it = j.find("pgwire_port");
        if (it == j.end()) return fail("missing field `pgwire_port`");
        // A number written with a fraction, such as 5432.0, is stored as a float and stops here as
        // a wrong type.
        if (!it->is_number_integer()) return wrong(*it, "u16", "pgwire_port");
        // The parser stores integers without a minus sign as unsigned, so -1 fails the first test
        // and 65536 the second. The sign must be tested first, as a negative number would wrap in
        // the conversion to uint64_t.
        if (!it->is_number_unsigned() || it->get<std::uint64_t>() > std::numeric_limits<std::uint16_t>::max())
            return fail("invalid value: integer `" + it->dump() + "`, expected u16 for `pgwire_port`");
        c.pgwire_port = static_cast<std::uint16_t>(it->get<std::uint64_t>());
    }
    if (auto r = req_string("flight_url", c.flight_url); !r) return std::unexpected(r.error());
    if (auto r = req_string("auth_token", c.auth_token); !r) return std::unexpected(r.error());
    if (auto r = opt_string("ca_cert_path", c.ca_cert_path); !r) return std::unexpected(r.error());
    if (auto r = opt_string("catalog_name", c.catalog_name); !r) return std::unexpected(r.error());
    // An absent map leaves `topic_tokens` empty, but null is refused, unlike for the optional
    // strings.
    if (auto it = j.find("topic_tokens"); it != j.end()) {
        if (!it->is_object()) return wrong(*it, "a map", "topic_tokens");
        for (auto& [k, v] : it->items()) {
            if (!v.is_string())
                return fail("invalid type: " + std::string(json::type_name(v)) +
                            ", expected a string in `topic_tokens`");
            c.topic_tokens[k] = v.get<std::string>();
        }
    }
    return c;
}

std::string Credentials::to_json_text(Form form) const {
    Ordered o = Ordered::object();
    o["server_url"] = server_url;
    o["pgwire_host"] = pgwire_host;
    o["pgwire_port"] = pgwire_port;
    o["flight_url"] = flight_url;
    o["auth_token"] = auth_token;
    // The desktop form leaves the key out even when a path is set, so reading that text back
    // yields no `ca_cert_path`.
    if (form == Form::sidecar) o["ca_cert_path"] = ca_cert_path ? Ordered(*ca_cert_path) : Ordered(nullptr);
    o["catalog_name"] = catalog_name ? Ordered(*catalog_name) : Ordered(nullptr);
    Ordered tokens = Ordered::object();
    // The source is a std::map, so the tokens are written sorted by key and equal credentials give
    // equal text.
    for (const auto& [k, v] : topic_tokens) tokens[k] = v;
    o["topic_tokens"] = std::move(tokens);
    // With the replace handler, invalid UTF-8 becomes U+FFFD instead of making dump() throw; such
    // a value does not read back unchanged.
    return o.dump(2, ' ', false, Ordered::error_handler_t::replace);
}

// Relies on basic_string putting one quote at each end: a result of 4 characters, "ab" with its
// quotes, is cut to the 2 between them.
std::string toml_escape(std::string_view s) {
    std::string quoted = toml_text::basic_string(s);
    return quoted.substr(1, quoted.size() - 2);
}

// In TOML a key belongs to the last table header above it, so moving a line past a header changes
// its meaning.
std::string config_toml_text(const ConfigValues& v) {
    auto q = [](std::string_view s) { return "\"" + toml_escape(s) + "\""; };
    std::string out;
    out += "[server]\n";
    out += "quillmarsh_url = " + q(v.quillmarsh_url) + "\n";
    out += "pgwire = " + q(v.pgwire) + "\n";
    out += "auth_token = " + q(v.auth_token) + "\n";
    out += "\n[collector]\n";
    out += "hooks_port = " + std::to_string(v.hooks_port) + "\n";
    out += "batch_size = " + std::to_string(v.batch_size) + "\n";
    out += "flush_interval_ms = " + std::to_string(v.flush_interval_ms) + "\n";
    out += "\n[user]\n";
    out += "user_id = " + q(v.user_id) + "\n";
    out += "\n[watcher]\n";
    out += "claude_dir = " + q(v.claude_dir) + "\n";
    out += "poll_interval_secs = " + std::to_string(v.poll_interval_secs) + "\n";
    return out;
}

std::filesystem::path folder(const std::filesystem::path& home) {
    return home / ".sessionferry";
}

}  // namespace qm::sidecar
