#include "src/account/account_client.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "common/json_reply.hpp"
#include "common/utf8.hpp"
#include "common/white_space.hpp"
#include "src/account/mfa.hpp"

namespace commands::account {

namespace {

using Json = nlohmann::json;
using Ordered = nlohmann::ordered_json;

std::string compact(const Ordered& o) {
    return o.dump(-1, ' ', false, Ordered::error_handler_t::replace);
}

qm::Result<qm::http::Response> post_json(AccountClient& c, const std::string& url, std::optional<std::string> body) {
    qm::http::Request r;
    r.method = "POST";
    r.url = url;
    if (body) r.content_type = "application/json";
    r.body = std::move(body);
    return c.http().send(r);
}

// A body read up to the limit counts as unreadable when the limit struck part-way.
qm::Result<std::string> whole_body(const qm::http::Response& r) {
    if (r.body_error) return qm::fail(*r.body_error);
    return r.body;
}

std::string body_or_empty(const qm::http::Response& r) {
    return r.body_error ? std::string() : r.body;
}

Reply<std::optional<std::string>> opt_text(const Json& v, const char* key) {
    if (v.is_null()) return std::optional<std::string>{};
    if (!v.is_string())
        return std::unexpected("invalid type: " + std::string(qm::json::type_name(v)) + ", expected a string for `" +
                               key + "`");
    return std::optional<std::string>(v.get<std::string>());
}

Reply<std::optional<bool>> opt_flag(const Json& v, const char* key) {
    if (v.is_null()) return std::optional<bool>{};
    if (!v.is_boolean())
        return std::unexpected("invalid type: " + std::string(qm::json::type_name(v)) + ", expected a boolean for `" +
                               key + "`");
    return std::optional<bool>(v.get<bool>());
}

Reply<AuthResponse> parse_or_prefix(std::string_view text, const std::string& prefix) {
    auto r = AuthResponse::parse(text);
    if (!r) return std::unexpected(prefix + r.error());
    return r;
}

// The text of a refusal: its "error" (else "message") when the body is a JSON object that
// names one, so that a reply such as {"error":"Invalid code"} reads as Invalid code.
std::string error_text(const std::string& body) {
    if (auto j = qm::json::parse_reply(body); j && j->is_object())
        for (const char* key : {"error", "message"})
            if (auto it = j->find(key); it != j->end() && it->is_string() && !it->get_ref<const std::string&>().empty())
                return it->get<std::string>();
    return body;
}

std::string totp_body(const std::string& code) {
    Ordered o;
    o["code"] = code;
    return compact(o);
}

}  // namespace

Reply<AuthResponse> AuthResponse::parse(std::string_view text) {
    auto parsed = qm::json::parse_reply(text);
    if (!parsed) return std::unexpected(parsed.error().message);
    const Json& j = *parsed;
    static const char* keys[] = {"success", "error", "code", "mfa_required", "message"};
    Json fields[5];
    if (j.is_array()) {
        if (j.size() != 5)
            return std::unexpected("invalid length " + std::to_string(j.size()) + ", expected 5 elements");
        for (std::size_t i = 0; i < 5; ++i) fields[i] = j[i];
    } else if (j.is_object()) {
        auto s = j.find("success");
        if (s == j.end()) return std::unexpected("missing field `success`");
        for (std::size_t i = 0; i < 5; ++i)
            if (auto it = j.find(keys[i]); it != j.end()) fields[i] = *it;
    } else {
        return std::unexpected("invalid type: " + std::string(qm::json::type_name(j)) +
                               ", expected struct AuthResponse");
    }
    AuthResponse out;
    if (!fields[0].is_boolean())
        return std::unexpected("invalid type: " + std::string(qm::json::type_name(fields[0])) +
                               ", expected a boolean for `success`");
    out.success = fields[0].get<bool>();
    auto e = opt_text(fields[1], keys[1]);
    if (!e) return std::unexpected(e.error());
    auto code = opt_text(fields[2], keys[2]);
    if (!code) return std::unexpected(code.error());
    auto mfa = opt_flag(fields[3], keys[3]);
    if (!mfa) return std::unexpected(mfa.error());
    auto msg = opt_text(fields[4], keys[4]);
    if (!msg) return std::unexpected(msg.error());
    out.error = *e;
    out.code = *code;
    out.mfa_required = *mfa;
    out.message = *msg;
    return out;
}

Ordered AuthResponse::to_json() const {
    Ordered o;
    o["success"] = success;
    if (error) o["error"] = *error;
    if (code) o["code"] = *code;
    if (mfa_required) o["mfa_required"] = *mfa_required;
    if (message) o["message"] = *message;
    return o;
}

std::string status_text(long status) {
    auto phrase = qm::http::reason_phrase(status);
    return std::to_string(status) + " " + (phrase.empty() ? std::string("<unknown status code>") : std::string(phrase));
}

std::string quote_body(std::string_view body) {
    std::string repaired = qm::utf8::lossy(body);
    return std::string(qm::utf8::truncate_chars(repaired, 200));
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& ch : out)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    return out;
}

MfaMarker mfa_marker(std::string_view body) {
    std::string lower = ascii_lower(body);
    auto has = [&](const char* w) { return lower.find(w) != std::string::npos; };
    if (has("mfa_enrollment_required") || has("mfa enrollment required")) return MfaMarker::enrolment;
    if (has("mfa_required") || has("mfa verification required")) return MfaMarker::verification;
    return MfaMarker::none;
}

Reply<std::string> fetch_csrf(AccountClient& c, const std::string& base) {
    qm::http::Request get;
    get.url = base + "/auth/csrf";
    auto r = c.http().send(get);
    if (!r) return std::unexpected("CSRF request failed: " + r.error().message);
    if (!r->ok()) return std::unexpected("CSRF request failed with status " + status_text(r->status));
    auto body = whole_body(*r);
    if (!body) return std::unexpected("CSRF response parse: " + body.error().message);
    auto j = qm::json::parse_reply(*body);
    if (!j) return std::unexpected("CSRF response parse: " + j.error().message);
    if (!j->is_object())
        return std::unexpected("CSRF response parse: invalid type: " + std::string(qm::json::type_name(*j)) +
                               ", expected struct CsrfPayload");
    std::optional<std::string> csrf, token;
    for (auto [key, out] : {std::pair{"csrf_token", &csrf}, std::pair{"token", &token}}) {
        auto it = j->find(key);
        if (it == j->end()) continue;
        auto v = opt_text(*it, key);
        if (!v) return std::unexpected("CSRF response parse: " + v.error());
        *out = *v;
    }
    if (csrf) return *csrf;
    if (token) return *token;
    return std::unexpected("CSRF response missing token field");
}

Reply<AuthResponse> post_credentials(AccountClient& c, const std::string& base, const std::string& path,
                                     const std::string& email, const std::string& password, const std::string& csrf) {
    Ordered o;
    o["email"] = email;
    o["password"] = password;
    o["csrf_token"] = csrf;
    o["turnstile_token"] = nullptr;
    auto r = post_json(c, base + path, compact(o));
    if (!r) return std::unexpected(path + " request failed: " + r.error().message);
    auto body = whole_body(*r);
    if (!body) return std::unexpected(path + " response parse: " + body.error().message);
    return parse_or_prefix(*body, path + " response parse: ");
}

Reply<AuthResponse> verify_email_code(AccountClient& c, const std::string& base, const std::string& email,
                                      const std::string& code, const std::string& csrf) {
    Ordered o;
    o["email"] = email;
    o["code"] = code;
    o["csrf_token"] = csrf;
    auto r = post_json(c, base + "/auth/email/verify", compact(o));
    if (!r) return std::unexpected("verify request failed: " + r.error().message);
    auto body = whole_body(*r);
    if (!body) return std::unexpected("verify response parse: " + body.error().message);
    return parse_or_prefix(*body, "verify response parse: ");
}

Reply<AuthResponse> resend_verification(AccountClient& c, const std::string& base, const std::string& email,
                                        const std::string& csrf) {
    Ordered o;
    o["email"] = email;
    o["csrf_token"] = csrf;
    auto r = post_json(c, base + "/auth/email/resend", compact(o));
    if (!r) return std::unexpected("resend request failed: " + r.error().message);
    auto body = whole_body(*r);
    if (!body) return std::unexpected("resend response parse: " + body.error().message);
    return parse_or_prefix(*body, "resend response parse: ");
}

Reply<AuthResponse> submit_mfa_code(AccountClient& c, const std::string& base, const std::string& code) {
    auto r = post_json(c, base + "/auth/api/mfa/verify/totp", totp_body(std::string(qm::text::trim(code))));
    if (!r) return std::unexpected("MFA verify request failed: " + r.error().message);
    // A reply cut at the limit is no verdict, whatever its status said.
    if (r->body_error) return std::unexpected("MFA verify response parse: " + *r->body_error);
    const std::string& body = r->body;
    if (auto parsed = AuthResponse::parse(body)) return *parsed;
    AuthResponse built;
    built.success = r->ok();
    if (!built.success) built.error = body.empty() ? "HTTP " + status_text(r->status) : error_text(body);
    return built;
}

Reply<bool> verify_totp_code(AccountClient& c, const std::string& base, const std::string& code) {
    auto r = post_json(c, base + "/auth/api/mfa/verify/totp", totp_body(code));
    if (!r) return std::unexpected("MFA verify request failed: " + r.error().message);
    return r->ok();
}

namespace {

// A code from a later time step than the one current now, or why there is none.
Reply<std::string> wait_for_fresh_code(AccountClient& c, const std::string& secret) {
    const char* skip = std::getenv("QMI_TEST_NO_FRESH_TOTP_WAIT");
    if (skip && qm::utf8::is_valid(skip)) return totp_code_now(secret, c.clock());
    auto first = totp_code_now(secret, c.clock());
    if (!first) return first;
    auto start = c.clock().monotonic();
    for (;;) {
        c.clock().sleep(std::chrono::seconds(1));
        auto next = totp_code_now(secret, c.clock());
        if (!next) return next;
        if (*next != *first) return next;
        if (c.clock().monotonic() - start >= std::chrono::seconds(31))
            return std::unexpected("Timed out waiting for fresh TOTP code");
    }
}

}  // namespace

Reply<void> enrol_totp(AccountClient& c, const std::string& base, const std::string& email) {
    auto r = post_json(c, base + "/auth/api/mfa/enroll/totp", std::nullopt);
    if (!r) return std::unexpected("enrol request failed: " + r.error().message);
    if (!r->ok()) return std::unexpected("enrol HTTP " + status_text(r->status) + ": " + quote_body(body_or_empty(*r)));
    auto body = whole_body(*r);
    if (!body) return std::unexpected("enrol response parse: " + body.error().message);
    auto j = qm::json::parse_reply(*body);
    if (!j) return std::unexpected("enrol response parse: " + j.error().message);
    if (!j->is_object())
        return std::unexpected("enrol response parse: invalid type: " + std::string(qm::json::type_name(*j)) +
                               ", expected struct EnrolResp");
    std::optional<std::string> secret;
    if (auto it = j->find("secret"); it != j->end()) {
        auto v = opt_text(*it, "secret");
        if (!v) return std::unexpected("enrol response parse: " + v.error());
        secret = *v;
    }
    if (!secret) return std::unexpected("enrol response missing secret");

    auto code = totp_code_now(*secret, c.clock());
    if (!code) return std::unexpected(code.error());

    // The secret is kept before the server is told, so that MFA never ends up on with
    // nobody holding the secret; a refused confirmation puts the earlier entry back.
    auto previous = c.keychain().get(kMfaService, email);
    if (auto stored = set_mfa_secret(c, email, *secret); !stored) return stored;
    auto restore = [&] {
        if (previous && *previous)
            (void)set_mfa_secret(c, email, **previous);
        else
            delete_mfa_secret(c, email);
    };

    Ordered confirm;
    confirm["code"] = *code;
    confirm["method_type"] = "totp";
    confirm["secret"] = *secret;
    auto v = post_json(c, base + "/auth/api/mfa/verify-enrollment", compact(confirm));
    // A lost reply may hide an accepted confirmation: keep the new secret then.
    if (!v) return std::unexpected("verify-enrolment request failed: " + v.error().message);
    if (!v->ok()) {
        restore();
        return std::unexpected("verify-enrolment HTTP " + status_text(v->status) + ": " +
                               quote_body(body_or_empty(*v)));
    }

    if (auto fresh = wait_for_fresh_code(c, *secret)) (void)verify_totp_code(c, base, *fresh);
    return {};
}

Reply<bool> silent_mfa_verify(AccountClient& c, const std::string& base, const std::string& email) {
    auto secret = get_mfa_secret(c, email);
    if (!secret) return false;
    std::vector<std::string> codes;
    std::optional<std::string> unusable;
    if (auto now = c.clock().unix_seconds(); !now) {
        unusable = now.error();
    } else {
        std::vector<std::uint64_t> times{*now};
        if (*now >= 30) times.push_back(*now - 30);
        if (*now <= UINT64_MAX - 30) times.push_back(*now + 30);
        for (auto t : times) {
            auto code = totp_code_at(*secret, t);
            if (!code) {
                unusable = code.error();
                break;
            }
            if (std::find(codes.begin(), codes.end(), *code) == codes.end()) codes.push_back(*code);
        }
    }
    if (unusable) {
        c.write_stderr_line("[account] keychain TOTP secret unusable, removing: " + *unusable);
        delete_mfa_secret(c, email);
        return false;
    }
    for (const auto& code : codes) {
        auto ok = verify_totp_code(c, base, code);
        if (!ok) return ok;
        if (*ok) return true;
    }
    return false;
}

}  // namespace commands::account
