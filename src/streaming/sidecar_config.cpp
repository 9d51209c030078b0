/*
 * Gathers what the sidecar needs to stream for the signed-in account and writes it out as two
 * files. write_sidecar_config asks the server for a desktop token, reads the topic list, mints a
 * token for each topic it keeps and derives the endpoints from the server's URL; only then does it
 * touch the disk. A failing step returns its text at once, so a failed request leaves existing
 * files as they were. The helpers before it check the topic reply and take the URL apart.
 */
#include "src/streaming/sidecar_config.hpp"

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <vector>

#include "common/json_reply.hpp"
#include "common/local_user.hpp"
#include "common/owner_only_file.hpp"
#include "common/sidecar_files.hpp"
#include "common/utf8.hpp"
#include "src/account/account_client.hpp"
#include "src/streaming/web_tokens.hpp"

namespace commands::streaming {

namespace {

using Json = nlohmann::json;

// One entry of the topic list. An empty database means that the reply left it out or sent null.
struct TopicInfo {
    std::uint32_t topic_id = 0;
    std::string table_name;
    std::optional<std::string> database;
};

// Reads the reply strictly: one bad entry fails the whole list, so the caller never works with
// part of it. Fields not looked up here are passed over.
std::expected<std::vector<TopicInfo>, std::string> parse_topics(const std::string& body) {
    auto j = qm::json::parse_reply(body);
    if (!j) return std::unexpected(j.error().message);
    if (!j->is_array())
        return std::unexpected("invalid type: " + std::string(qm::json::type_name(*j)) + ", expected a sequence");
    std::vector<TopicInfo> out;
    for (const auto& t : *j) {
        if (!t.is_object())
            return std::unexpected("invalid type: " + std::string(qm::json::type_name(t)) +
                                   ", expected struct TopicInfo");
        TopicInfo info;
        auto id = t.find("topic_id");
        if (id == t.end()) return std::unexpected("missing field `topic_id`");
        // The JSON library stores a whole number without a minus sign as unsigned, so -1 and 7.0
        // fail the first test and 4294967296 the second. The range must be tested before the cast
        // below, which would turn that last number into 0.
        if (!id->is_number_unsigned() || id->get<std::uint64_t>() > UINT32_MAX)
            return std::unexpected("invalid value for `topic_id`, expected u32");
        info.topic_id = static_cast<std::uint32_t>(id->get<std::uint64_t>());
        auto name = t.find("table_name");
        if (name == t.end()) return std::unexpected("missing field `table_name`");
        if (!name->is_string()) return std::unexpected("invalid type for `table_name`, expected a string");
        info.table_name = name->get<std::string>();
        if (auto db = t.find("database"); db != t.end() && !db->is_null()) {
            if (!db->is_string()) return std::unexpected("invalid type for `database`, expected a string");
            info.database = db->get<std::string>();
        }
        out.push_back(std::move(info));
    }
    return out;
}

std::string cut_at(std::string s, char c) {
    if (auto p = s.find(c); p != std::string::npos) s.erase(p);
    return s;
}

// The host a URL with a scheme names, as a real parser sees it ("[::1]" stays whole).
std::optional<std::string> parsed_host(const std::string& url) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
    // The flag lets curl parse a URL whose scheme it has no protocol for, so that its host can
    // still be read.
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return std::nullopt;
    char* host = nullptr;
    if (curl_url_get(u.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) return std::nullopt;
    // curl allocated the host apart from the handle, so it is copied and then released with
    // curl_free; the unique_ptr frees only the handle.
    std::string out(host);
    curl_free(host);
    return out;
}

std::string user_name() {
    if (auto u = qm::local_user::env_text("USER")) return *u;
    if (auto u = qm::local_user::env_text("USERNAME")) return *u;
    return "unknown";
}

}  // namespace

std::optional<std::pair<std::string, std::string>> split_url_scheme(const std::string& text) {
    auto p = text.find("://");
    if (p == std::string::npos) return std::nullopt;
    return std::pair{text.substr(0, p), text.substr(p + 3)};
}

// Only the host of the base URL survives; its port and path are dropped. An https URL for host box
// with port 8443 gives the pgwire host box and a grpc+tls URL for box with port 50051. A text
// without a scheme counts as TLS.
SidecarEndpoints endpoints_of(const std::string& base_url) {
    std::string trimmed = base_url;
    while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
    std::string host;
    std::string scheme = "grpc+tls";
    if (auto split = split_url_scheme(trimmed)) {
        // Any letter case of "https" keeps TLS; only plain http goes without.
        if (account::ascii_lower(split->first) != "https") scheme = "grpc";
        auto parsed = parsed_host(trimmed);
        // The plain cuts are the fallback for a URL that curl refuses. They stop at the first
        // colon, so they would break an IPv6 host in brackets, which the parser keeps whole.
        host = parsed ? *parsed : cut_at(cut_at(split->second, '/'), ':');
    } else {
        host = cut_at(cut_at(trimmed, '/'), ':');
    }
    return {host, scheme + "://" + host + ":50051"};
}

std::expected<std::filesystem::path, std::string> sidecar_config_path() {
    auto home = qm::local_user::home_dir();
    if (!home) return std::unexpected("Could not resolve $HOME");
    return qm::sidecar::folder(*home) / "config.toml";
}

std::expected<std::string, std::string> write_sidecar_config(account::AccountClient& c) {
    auto base = c.server_url();
    if (!base) return std::unexpected("Not signed in.");
    auto home = qm::local_user::home_dir();
    // The fallback text never reaches a file, because without a home folder the function fails
    // before it writes.
    std::string claude_dir = home ? qm::utf8::lossy((*home / ".claude").string()) : "~/.claude";
    std::string user = user_name();

    // This one token goes into both files as auth_token. The tokens per topic are minted further
    // down.
    auto desktop = request_web_token(c, *base, "secrets", "quillmarsh-intelligence-desktop", 0, 8760);
    if (!desktop) return std::unexpected(desktop.error());

    qm::http::Request get;
    get.url = *base + "/auth/api/topics";
    auto r = c.http().send(get);
    if (!r) return std::unexpected("topics request failed: " + r.error().message);
    if (!r->ok()) {
        // A body with a read error counts as empty, so neither the marker nor the quoted text is
        // taken from part of a reply.
        std::string body = r->body_error ? std::string() : r->body;
        std::string suffix;
        if (auto m = account::mfa_marker(body); m == account::MfaMarker::enrolment)
            suffix = " — mfa_enrollment_required";
        else if (m == account::MfaMarker::verification)
            suffix = " — mfa_required";
        return std::unexpected("Topics request failed (HTTP " + account::status_text(r->status) + suffix +
                               "). Server said: " + account::quote_body(body));
    }
    // The status can be good although reading the body failed, so this has to be tested before the
    // body is parsed.
    if (r->body_error) return std::unexpected("topics parse: " + *r->body_error);
    auto topics = parse_topics(r->body);
    if (!topics) return std::unexpected("topics parse: " + topics.error());

    // These pointers lead into topics, which must stay alive and unchanged until the token loop is
    // done. A topic with id 0 is left out even when its name fits.
    std::vector<const TopicInfo*> kept;
    for (const auto& t : *topics)
        if (t.table_name.starts_with("claude_") && t.topic_id != 0) kept.push_back(&t);
    if (kept.empty())
        return std::unexpected("Your account has access to " + std::to_string(topics->size()) +
                               " topics but none are claude_* tables — streaming targets aren't provisioned yet. Ask "
                               "an admin to run `sessionferry provision` against this server, then accept the "
                               "catalog-access invite they send you.");

    qm::sidecar::Credentials creds;
    for (const TopicInfo* t : kept) {
        // The first kept topic that names a database decides the catalog for all of them; later
        // ones are not compared with it. When none does, the fixed name after the loop is used.
        if (!creds.catalog_name && t->database) creds.catalog_name = t->database;
        auto token = request_web_token(c, *base, "ingest", "qmi-" + t->table_name, t->topic_id, 8760);
        // One refused token gives up the whole run, so the files never hold tokens for only some
        // of the kept topics.
        if (!token) return std::unexpected(token.error());
        creds.topic_tokens[t->table_name] = *token;
    }
    if (!creds.catalog_name) creds.catalog_name = "tallyglass";

    auto ends = endpoints_of(*base);
    creds.server_url = *base;
    creds.pgwire_host = ends.pgwire_host;
    // The same port stands as text in cfg.pgwire below; the two must change together.
    creds.pgwire_port = 5432;
    creds.flight_url = ends.flight_url;
    creds.auth_token = *desktop;

    qm::sidecar::ConfigValues cfg;
    // This takes the flight URL, not the base URL that creds.server_url holds.
    cfg.quillmarsh_url = ends.flight_url;
    cfg.pgwire = ends.pgwire_host + ":5432";
    cfg.auth_token = *desktop;
    cfg.user_id = user;
    cfg.claude_dir = claude_dir;

    if (!home) return std::unexpected("Could not resolve $HOME");
    auto dir = qm::sidecar::folder(*home);
    std::error_code ec;
    // A folder that already exists is no error, so the command can be run again.
    std::filesystem::create_directories(dir, ec);
    if (ec) return std::unexpected("mkdir " + dir.string() + ": " + ec.message());
    auto creds_path = dir / "credentials.json";
    // Written before config.toml: if this fails, an existing config.toml stays as it was. If the
    // second write fails, the new credentials are already in place.
    if (auto w = qm::write_owner_only_atomic(creds_path, creds.to_json_text(qm::sidecar::Credentials::Form::desktop));
        !w)
        return std::unexpected("write " + creds_path.string() + ": " + w.error().message);
    auto config_path = sidecar_config_path();
    if (!config_path) return std::unexpected(config_path.error());
    if (auto w = qm::write_owner_only_atomic(*config_path, qm::sidecar::config_toml_text(cfg)); !w)
        return std::unexpected("write " + config_path->string() + ": " + w.error().message);
    return qm::utf8::lossy(creds_path.string());
}

}  // namespace commands::streaming
