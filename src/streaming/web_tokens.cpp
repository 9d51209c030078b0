/*
 * Mints web tokens by posting a small JSON request to the server and turning the reply into either
 * a token or one readable error text. A mint call starts with the signed-in server address and
 * fills in the absent arguments, then the request function sends the body and sorts the outcome. A
 * success goes through a strict check of the reply, while a refusal gets advice picked from its
 * body and status. Failures travel back as the unexpected string, and nothing is kept between
 * calls.
 */
#include "src/streaming/web_tokens.hpp"

#include <nlohmann/json.hpp>

#include "common/json_reply.hpp"
#include "src/account/account_client.hpp"

namespace commands::streaming {

namespace {

std::expected<std::string, std::string> parse_token_reply(const std::string& body) {
    auto j = qm::json::parse_reply(body);
    if (!j) return std::unexpected(j.error().message);
    if (!j->is_object())
        return std::unexpected("invalid type: " + std::string(qm::json::type_name(*j)) +
                               ", expected struct WebTokenResponse");
    auto it = j->find("token");
    // An absent token and a null one give different errors: `{}` stops here, `{"token":null}` at
    // the type check below. An empty string passes both and is refused by request_web_token.
    if (it == j->end()) return std::unexpected("missing field `token`");
    if (!it->is_string())
        return std::unexpected("invalid type: " + std::string(qm::json::type_name(*it)) +
                               ", expected a string for `token`");
    // The other members are checked for type only; null is refused like any other misfit.
    for (const char* key : {"topic_name", "usage_url", "domain"})
        if (auto m = j->find(key); m != j->end() && !m->is_string())
            return std::unexpected("invalid type: " + std::string(qm::json::type_name(*m)) +
                                   ", expected a string for `" + key + "`");
    if (auto m = j->find("expires_at"); m != j->end()) {
        // A non-negative integer can be held as unsigned, so being an integer is not enough to fit
        // i64: 9223372036854775808 is one above INT64_MAX and is refused. A float such as 300.0
        // fails the first test.
        bool fits = m->is_number_integer() &&
                    (!m->is_number_unsigned() || m->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX));
        if (!fits)
            return std::unexpected("invalid type: " + std::string(qm::json::type_name(*m)) +
                                   ", expected i64 for `expires_at`");
    }
    return it->get<std::string>();
}

}  // namespace

std::string refusal_suffix(long status, const std::string& body) {
    // The marker in the body goes before the status, so a 403 that asks for two-factor enrolment
    // does not get the advice about provisioning.
    switch (account::mfa_marker(body)) {
        case account::MfaMarker::enrolment:
            return " — two-factor enrolment required.";
        case account::MfaMarker::verification:
            return " — two-factor verification required.";
        case account::MfaMarker::none:
            break;
    }
    if (status == 403)
        return " — your account may not have streaming topics provisioned yet. Run `sessionferry setup` once against "
               "this server, or ask an admin to grant catalog access.";
    if (status == 401) return " — session expired. Sign out and sign in again.";
    return {};
}

std::expected<std::string, std::string> request_web_token(account::AccountClient& c, const std::string& base,
                                                          const std::string& purpose, const std::string& name,
                                                          std::uint32_t topic_id, std::uint32_t hours) {
    nlohmann::ordered_json o;
    o["purpose"] = purpose;
    o["topic_id"] = topic_id;
    o["hours"] = hours;
    o["name"] = name;
    qm::http::Request req;
    req.method = "POST";
    req.url = base + "/auth/api/web-tokens";
    // With the replace handler, bytes that are not UTF-8 in the name or purpose become U+FFFD. The
    // default handler would throw out of this function.
    req.body = o.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    req.content_type = "application/json";
    auto r = c.http().send(req);
    if (!r) return std::unexpected("web-tokens request failed: " + r.error().message);
    if (r->ok()) {
        if (r->body_error) return std::unexpected("web-tokens response parse: " + *r->body_error);
        auto token = parse_token_reply(r->body);
        if (!token) return std::unexpected("web-tokens response parse: " + token.error());
        if (token->empty()) return std::unexpected("web-tokens response missing token field");
        return token;
    }
    // On a refusal an unusable body counts as empty, so the status alone picks the advice and the
    // HTTP error is still reported.
    std::string body = r->body_error ? std::string() : r->body;
    return std::unexpected("Token request failed (HTTP " + account::status_text(r->status) +
                           refusal_suffix(r->status, body) + "). Server said: " + account::quote_body(body));
}

std::expected<std::string, std::string> streaming_mint_token(account::AccountClient& c, const MintArgs& args) {
    auto base = c.server_url();
    if (!base) return std::unexpected("Not signed in. Sign in via Settings → Account first.");
    std::string purpose = args.purpose.value_or("secrets");
    // The purpose has to be settled first, because the default lifetime hangs on it: "stream" gets
    // 24 hours, anything else, the default "secrets" included, gets 8760, which is 365 days.
    std::uint32_t hours = args.hours.value_or(purpose == "stream" ? 24u : 8760u);
    return request_web_token(c, *base, purpose, args.name.value_or("quillmarsh-intelligence-desktop"),
                             args.topic_id.value_or(0), hours);
}

}  // namespace commands::streaming
