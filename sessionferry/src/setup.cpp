#include "sessionferry/src/setup.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <filesystem>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <vector>

#include "common/utf8.hpp"
#include "common/white_space.hpp"
#include "sessionferry/src/auth/http_client.hpp"
#include "sessionferry/src/auth/totp.hpp"
#include "sessionferry/src/auth/user_management.hpp"
#include "sessionferry/src/config.hpp"
#include "sessionferry/src/console.hpp"
#include "sessionferry/src/credentials.hpp"
#include "sessionferry/src/hooks/installer.hpp"

namespace sessionferry::setup {

namespace fs = std::filesystem;
namespace um = auth::user_management;
using nlohmann::json;

namespace {

constexpr auto trim = qm::text::trim_ascii;

// Styles beyond the console module's five; same on/off rule.
std::string sgr(std::string_view text, const char* code) {
    if (!console::styles_enabled()) return std::string(text);
    return std::string("\x1b[") + code + "m" + std::string(text) + "\x1b[0m";
}
std::string bold(std::string_view t) {
    return sgr(t, "1");
}
std::string dim(std::string_view t) {
    return sgr(t, "2");
}
std::string green(std::string_view t) {
    return sgr(t, "32");
}
std::string yellow(std::string_view t) {
    return sgr(t, "33");
}
std::string red(std::string_view t) {
    return sgr(t, "31");
}
std::string cyan(std::string_view t) {
    return sgr(t, "36");
}

qm::Result<void> flushed(std::ostream& out) {
    out.flush();
    if (!out) return qm::fail("Failed to write to standard output");
    return {};
}

// Writes and flushes; a failed write ends the set-up.
qm::Result<void> say(std::string_view text) {
    std::cout << text;
    return flushed(std::cout);
}

qm::Result<void> header(std::string_view title) {
    return say("\n" + bold(title) + "\n");
}

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

#define TRY(expr)                                                      \
    do {                                                               \
        if (auto _r = (expr); !_r) return std::unexpected(_r.error()); \
    } while (0)

std::optional<std::string> found_local_certificate() {
    for (const char* candidate :
         {"certs/server.crt", "../ingestion-agent/certs/server.crt", "../../ingestion-agent/certs/server.crt"}) {
        std::error_code ec;
        if (!fs::exists(candidate, ec)) continue;
        fs::path abs = fs::canonical(candidate, ec);
        return ec ? std::string(candidate) : abs.string();
    }
    return std::nullopt;
}

// The verification at step 4 and after an invite: the current code, then once a fresh one.
qm::Result<void> verify_totp(auth::HttpClient& client, const std::string& base, const um::UserState& state,
                             bool say_waiting) {
    auto code = auth::totp::generate_totp(state.mfa_secret);
    if (!code) return std::unexpected(code.error());
    if (um::verify_totp_login(client, base, state.session_cookie, *code)) return {};
    if (say_waiting) TRY(say(" waiting for fresh code..."));
    auto fresh = auth::totp::generate_fresh_totp(state.mfa_secret);
    if (!fresh) return std::unexpected(fresh.error());
    return um::verify_totp_login(client, base, state.session_cookie, *fresh);
}

std::string body_or_empty(const auth::HttpResponse& r) {
    return qm::utf8::lossy(r.body);
}

qm::Result<void> accept_invite_step(auth::HttpClient& client, const std::string& base, const std::string& email,
                                    um::UserState& state) {
    auto answer = prompt("\n  Invite link (Enter to skip)", "");
    if (!answer) return std::unexpected(answer.error());
    std::string code = invite_code(*answer);
    if (code.empty()) return {};
    TRY(say("  Accepting invite..."));
    auto resp = um::accept_invite(client, base, code, state.session_cookie);
    if (!resp) return say(" " + red("✗") + " " + resp.error().message + "\n");
    if (!resp->ok()) return say(" " + red("✗") + " " + body_or_empty(*resp) + "\n");
    TRY(say(" " + green("✓ Accepted") + "\n"));
    TRY(say("  Refreshing session..."));
    auto login = um::login_user(client, base, email, state.password);
    if (!login) return std::unexpected(login.error());
    state.session_cookie = login->session_cookie;
    TRY(um::save_user_state(email, state));
    TRY(verify_totp(client, base, state, /*say_waiting=*/false));
    return say(" " + green("✓ Refreshed") + "\n");
}

struct Tokens {
    std::string auth_token;
    std::optional<std::string> catalog;
    std::map<std::string, std::string> by_table;
};

// The topics whose table name starts with "claude_", in list order; none when the list was
// refused (reported on the line, setup goes on).
qm::Result<std::vector<json>> discover_topics(auth::HttpClient& client, const std::string& base,
                                              const um::UserState& state, Tokens& tokens) {
    TRY(say("  Discovering topics..."));
    auto resp = um::list_topics(client, base, state.session_cookie);
    if (!resp) return std::unexpected(resp.error());
    if (!resp->ok()) {
        TRY(say(" " + red("failed") + " (" + resp->status_text() + ")\n"));
        return std::vector<json>{};
    }
    auto decoded = um::decode(*resp);
    if (!decoded) return std::unexpected(decoded.error());
    json& topics = *decoded;
    if (!topics.is_array()) return qm::fail("error decoding response body", "expected a JSON array of topics");

    std::vector<json> kept;
    for (const auto& t : topics)
        if (t.is_object() && t.contains("table_name") && t["table_name"].is_string() &&
            t["table_name"].get<std::string>().starts_with("claude_"))
            kept.push_back(t);
    std::string counts = " " + std::to_string(topics.size()) + " topics (" + std::to_string(kept.size()) + " claude)";
    if (!kept.empty() && kept[0].contains("database") && kept[0]["database"].is_string()) {
        tokens.catalog = kept[0]["database"].get<std::string>();
        TRY(say(counts + ", catalog: " + std::string(qm::utf8::truncate_chars(*tokens.catalog, 8)) + "\n"));
    } else {
        TRY(say(counts + ".\n"));
    }
    return kept;
}

qm::Result<void> mint_token(auth::HttpClient& client, const std::string& base, const um::UserState& state,
                            const json& topic, Tokens& tokens) {
    const json id = topic.contains("topic_id") ? topic["topic_id"] : json();
    bool positive = (id.is_number_unsigned() && id.get<std::uint64_t>() > 0) ||
                    (id.is_number_integer() && id.get<std::int64_t>() > 0);
    if (!positive) return {};
    std::string table = topic["table_name"].get<std::string>();
    TRY(say("  Creating token for " + cyan(table) + "..."));
    auto r = um::create_ingest_token(client, base, state.session_cookie, id.get<std::int64_t>(), table);
    if (!r) return say(" " + red("✗") + " " + r.error().message + "\n");
    if (!r->ok()) return say(" " + red("✗") + " " + body_or_empty(*r) + "\n");
    auto decoded = um::decode(*r);
    if (!decoded) return std::unexpected(decoded.error());
    const json& reply = *decoded;
    std::optional<std::string> token;
    if (reply.is_object() && reply.contains("token") && reply["token"].is_string())
        token = reply["token"].get<std::string>();
    else if (reply.is_object() && reply.contains("token_hex") && reply["token_hex"].is_string())
        token = reply["token_hex"].get<std::string>();
    if (!token) return {};
    if (tokens.auth_token.empty()) tokens.auth_token = *token;
    tokens.by_table[table] = *token;
    return say(" " + green("✓") + "\n");
}

qm::Result<void> token_step(auth::HttpClient& client, const std::string& base, const um::UserState& state,
                            Tokens& tokens) {
    TRY(header("Step 5/5: Ingestion Tokens"));
    auto kept = discover_topics(client, base, state, tokens);
    if (!kept) return std::unexpected(kept.error());
    for (const auto& topic : *kept) TRY(mint_token(client, base, state, topic, tokens));

    if (!tokens.by_table.empty()) {
        return say("\n  " + green("✓") + " " + std::to_string(tokens.by_table.size()) +
                   " ingestion tokens created (valid 1 year).\n");
    }
    return say("\n  " + yellow("⚠") + " " + yellow("No tokens created.") + "\n" + "  Ensure:\n" +
               "    1. Admin has run: " + cyan("sessionferry provision") + " (creates topics)\n" +
               "    2. Admin shared catalog access with your account (invite)\n" +
               "    3. Re-run: " + cyan("sessionferry setup") + "\n");
}

}  // namespace

qm::Result<std::string> prompt(std::istream& in, std::ostream& out, std::string_view label,
                               std::string_view default_value) {
    out << label << " [" << default_value << "]: ";
    TRY(flushed(out));
    std::string line;
    if (!std::getline(in, line)) {
        if (in.bad()) return qm::fail("Failed to read standard input");
        return std::string(default_value);
    }
    auto answer = trim(line);
    return std::string(answer.empty() ? default_value : answer);
}

qm::Result<std::string> prompt(std::string_view label, std::string_view default_value) {
    return prompt(std::cin, std::cout, label, default_value);
}

qm::Result<bool> confirm(std::istream& in, std::ostream& out, std::string_view question, bool default_yes) {
    out << question << (default_yes ? " [Y/n]: " : " [y/N]: ");
    TRY(flushed(out));
    std::string line;
    if (!std::getline(in, line)) {
        if (in.bad()) return qm::fail("Failed to read standard input");
        return default_yes;
    }
    std::string answer = lower(std::string(trim(line)));
    if (answer.empty()) return default_yes;
    return answer.front() == 'y';
}

qm::Result<bool> confirm(std::string_view question, bool default_yes) {
    return confirm(std::cin, std::cout, question, default_yes);
}

PgwireAddress split_pgwire(std::string_view answer) {
    auto colon = answer.rfind(':');
    if (colon == std::string_view::npos) return {std::string(answer), 5432};
    PgwireAddress a{std::string(answer.substr(0, colon)), 5432};
    std::string_view port = answer.substr(colon + 1);
    std::uint16_t value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (!port.empty() && ec == std::errc() && end == port.data() + port.size()) a.port = value;
    return a;
}

std::optional<std::string> url_host(const std::string& url) {
    CURLU* u = curl_url();
    if (!u) return std::nullopt;
    std::optional<std::string> host;
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
        char* h = nullptr;
        if (curl_url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK && h) {
            host = lower(h);
            curl_free(h);
        }
    }
    curl_url_cleanup(u);
    return host;
}

bool is_local_server(const std::string& url) {
    auto host = url_host(url);
    return host && (*host == "localhost" || *host == "127.0.0.1");
}

bool is_loopback_host(std::string_view host) {
    if (host == "localhost") return true;
    std::string h(host);
    if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    in_addr v4{};
    if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
    return false;
}

std::string invite_code(std::string_view answer) {
    constexpr std::string_view key = "invite=";
    auto pos = answer.rfind(key);
    if (pos != std::string_view::npos) answer = answer.substr(pos + key.size());
    return std::string(trim(answer));
}

qm::Result<void> run_setup(bool insecure) {
    TRY(say(bold("\n━━━ sessionferry setup ━━━\n") + "\n" + bold("Step 1/5: Server Configuration") + "\n"));
    auto server_url = prompt("  Quillmarsh server URL", "https://localhost:443");
    if (!server_url) return std::unexpected(server_url.error());
    auto pgwire = prompt("  PGWire URL", "localhost:5432");
    if (!pgwire) return std::unexpected(pgwire.error());
    auto flight_url = prompt("  FlightRPC URL", "grpc://localhost:50051");
    if (!flight_url) return std::unexpected(flight_url.error());
    PgwireAddress pg = split_pgwire(*pgwire);

    TRY(header("Step 2/5: TLS Certificate"));
    const bool local = is_local_server(*server_url);
    std::optional<std::string> ca_cert;
    if (local) {
        auto found = found_local_certificate();
        if (found && !found->empty()) TRY(say("  " + green("Found:") + " " + *found + "\n"));
        auto answer = prompt("  CA cert path (Enter for system certs)", found.value_or(""));
        if (!answer) return std::unexpected(answer.error());
        if (!answer->empty()) ca_cert = *answer;
    } else if (insecure) {
        // The password and TOTP secret are about to cross this link unverified.
        std::string host = url_host(*server_url).value_or(*server_url);
        if (!is_loopback_host(host))
            std::cerr << "  " << yellow("⚠") << " --insecure: TLS certificate checks are OFF for " << host
                      << ", which is not a loopback address. The account password and TOTP secret will be sent "
                         "to a server whose identity is not verified.\n"
                      << std::flush;
        auto answer = prompt("  CA cert path (Enter for system certs)", "");
        if (!answer) return std::unexpected(answer.error());
        if (!answer->empty()) ca_cert = *answer;
    }

    TRY(header("Step 3/5: Account Setup"));
    TRY(say("  Password auto-generated. You don't need to remember it.\n\n"));
    auto email = prompt("  Email address", "");
    if (!email) return std::unexpected(email.error());
    if (email->empty()) return qm::fail("Email is required");
    auto client = auth::HttpClient::create({.verify_tls = !(local || insecure)});
    if (!client) return std::unexpected(client.error());
    auto state = um::setup_user(*client, *server_url, *email);
    if (!state) return std::unexpected(state.error());
    TRY(say("  " + green("✓") + " Credentials → " + um::state_dir().string() + "\n"));

    TRY(header("Step 4/5: MFA Verification"));
    TRY(say("  Verifying TOTP..."));
    TRY(verify_totp(*client, *server_url, *state, /*say_waiting=*/true));
    TRY(say(" " + green("✓") + "\n"));
    TRY(accept_invite_step(*client, *server_url, *email, *state));

    Tokens tokens;
    TRY(token_step(*client, *server_url, *state, tokens));

    Credentials creds;
    creds.server_url = *server_url;
    creds.pgwire_host = pg.host;
    creds.pgwire_port = pg.port;
    creds.flight_url = *flight_url;
    creds.auth_token = tokens.auth_token;
    creds.ca_cert_path = ca_cert;
    creds.catalog_name = tokens.catalog.value_or("tallyglass");
    creds.topic_tokens = tokens.by_table;

    TRY(say("\n" + dim("Saving configuration...") + "\n"));
    TRY(creds.save());
    TRY(say("  " + dim("→") + " " + Credentials::path().string() + "\n"));
    TRY(write_config_toml(creds));
    TRY(say("  " + dim("→") + " " + config_path().string() + "\n"));

    auto install = confirm("\nInstall Claude Code hooks?", true);
    if (!install) return std::unexpected(install.error());
    if (*install) {
        TRY(hooks::install_hooks(9876));
        TRY(say("  " + green("✓") + " Hooks installed (port 9876).\n"));
    } else {
        TRY(say("  " + dim("→") + " Run " + cyan("sessionferry install") + " later.\n"));
    }

    TRY(say("\n" + bold("━━━ Setup complete ━━━") + "\n\n"));
    if (!tokens.by_table.empty())
        TRY(say("  " + green("✓") + " Ready to stream data!\n"));
    else
        TRY(say("  " + yellow("⚠") + " No ingestion tokens yet. See steps above.\n"));
    return say("\n  " + cyan("▶") + "  sessionferry start\n" + "  " + dim("ℹ") + "  sessionferry status\n" + "  " +
               dim("🧪") + "  sessionferry --dry-run backfill\n\n");
}

}  // namespace sessionferry::setup
