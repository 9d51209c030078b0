#include "sessionferry/src/auth/user_management.hpp"

#include <nlohmann/json.hpp>

#include <cctype>
#include <iostream>
#include <thread>

#include "common/json_strict.hpp"
#include "common/percent_encode.hpp"
#include "common/sql_quote.hpp"
#include "sessionferry/src/auth/password.hpp"
#include "sessionferry/src/auth/totp.hpp"

namespace sessionferry::auth::user_management {

namespace {

using nlohmann::json;

bool contains(std::string_view hay, std::string_view needle) {
    return hay.find(needle) != std::string_view::npos;
}

qm::Result<std::string> fetch_csrf(HttpClient& client, const std::string& base_url) {
    auto resp = client.get(base_url + "/auth/csrf");
    if (!resp) return std::unexpected(resp.error());
    auto body = decode(*resp);  // the status is not looked at
    if (!body) return std::unexpected(body.error());
    if (!body->is_object() || !(*body)["csrf_token"].is_string()) return qm::fail("Missing csrf_token");
    return (*body)["csrf_token"].get<std::string>();
}

// CSRF token, then the e-mail form of login or sign-up; both rely on the cookie store alone.
qm::Result<HttpResponse> post_email_form(HttpClient& client, const std::string& base_url, const char* path,
                                         const std::string& email, const std::string& password) {
    auto csrf = fetch_csrf(client, base_url);
    if (!csrf) return std::unexpected(csrf.error());
    json j = {{"email", email}, {"password", password}, {"csrf_token", *csrf}, {"turnstile_token", nullptr}};
    return client.post(base_url + path, j.dump());
}

bool cookie_bytes_ok(std::string_view v) {
    for (unsigned char c : v)
        if (c != '\t' && (c < 32 || c > 126)) return false;
    return true;
}

bool retryable(std::string_view message) {
    return contains(message, "rate") || contains(message, "Too many") || contains(message, "No session cookie") ||
           contains(message, "429");
}

}  // namespace

qm::Result<nlohmann::json> decode(const HttpResponse& resp) {
    auto parsed = qm::json::parse_reporting(resp.body, {qm::json::Repeats::Scope::none, {}});
    if (!parsed) return qm::fail("error decoding response body", parsed.error().message);
    return std::move(parsed->value);
}

void sleep_backoff(std::chrono::seconds wait) {
    std::this_thread::sleep_for(wait);
}

qm::Result<LoginResponse> login_user_once(HttpClient& client, const std::string& base_url, const std::string& email,
                                          const std::string& password) {
    auto resp = post_email_form(client, base_url, "/auth/email/login", email, password);
    if (!resp) return std::unexpected(resp.error());
    // Looked at before the status, so a refused login without a cookie counts as retryable.
    auto cookie = resp->header("set-cookie");
    if (!cookie || !cookie_bytes_ok(*cookie)) return qm::fail("No session cookie in login response");
    if (!resp->ok()) return qm::fail("Login failed: " + resp->body);
    auto body = decode(*resp);
    if (!body) return std::unexpected(body.error());
    if (body->is_object() && (*body)["success"] == json(true)) return LoginResponse{email, *cookie};
    std::string why = body->is_object() && (*body)["error"].is_string() ? (*body)["error"].get<std::string>()
                                                                        : std::string("Unknown error");
    return qm::fail("Login failed: " + why);
}

qm::Result<LoginResponse> login_user(HttpClient& client, const std::string& base_url, const std::string& email,
                                     const std::string& password, const Backoff& backoff) {
    qm::Error last;
    for (int attempt = 0; attempt < 4; ++attempt) {
        if (attempt > 0) {
            std::chrono::seconds wait(1 << attempt);
            std::cerr << "   ⏳ Login retry " << attempt << " for " << email << " (backoff " << wait.count() << "s)"
                      << std::endl;
            backoff(wait);
        }
        auto r = login_user_once(client, base_url, email, password);
        if (r) return r;
        if (!retryable(r.error().message)) return r;
        last = r.error();
    }
    return std::unexpected(last);
}

qm::Result<void> register_user(HttpClient& client, const std::string& base_url, const std::string& email,
                               const std::string& password) {
    auto resp = post_email_form(client, base_url, "/auth/email/signup", email, password);
    if (!resp) return std::unexpected(resp.error());
    if (!resp->ok()) return qm::fail("Registration failed: " + resp->body);
    auto body = decode(*resp);
    if (!body) return std::unexpected(body.error());
    if (body->is_object() && (*body)["success"] == json(true)) return {};
    return qm::fail("Registration failed: " + body->dump());
}

qm::Result<std::string> enroll_totp_mfa(HttpClient& client, const std::string& base_url, const std::string& cookie) {
    auto resp = client.post(base_url + "/auth/api/mfa/enroll/totp", std::nullopt, cookie);
    if (!resp) return std::unexpected(resp.error());
    if (!resp->ok()) return qm::fail("TOTP enrollment failed: " + resp->body);
    auto body = decode(*resp);
    if (!body) return std::unexpected(body.error());
    if (!body->is_object() || !(*body)["secret"].is_string()) return qm::fail("No secret in TOTP enrollment response");
    return (*body)["secret"].get<std::string>();
}

qm::Result<void> verify_totp_enrollment(HttpClient& client, const std::string& base_url, const std::string& cookie,
                                        const std::string& secret) {
    auto code = totp::generate_totp(secret);
    if (!code) return std::unexpected(code.error());
    json req = {{"method_type", "totp"}, {"code", *code}, {"secret", secret}};
    auto resp = client.post(base_url + "/auth/api/mfa/verify-enrollment", req.dump(), cookie);
    if (!resp) return std::unexpected(resp.error());
    if (!resp->ok())
        return qm::fail("TOTP enrollment verification failed (status " + resp->status_text() + "): " + resp->body);
    return {};
}

qm::Result<void> verify_totp_login(HttpClient& client, const std::string& base_url, const std::string& cookie,
                                   const std::string& code) {
    json req = {{"code", code}};
    auto resp = client.post(base_url + "/auth/api/mfa/verify/totp", req.dump(), cookie);
    if (!resp) return std::unexpected(resp.error());
    if (!resp->ok()) return qm::fail("TOTP login verification failed: " + resp->body);
    return {};
}

qm::Result<UserState> setup_user(HttpClient& client, const std::string& base_url, const std::string& email,
                                 const Backoff& backoff) {
    auto saved = load_user_state(email);
    if (!saved) return std::unexpected(saved.error());
    auto& out = std::cout;

    if (*saved) {
        UserState state = std::move(**saved);
        out << "  User already registered (loaded from disk)\n"
            << "  Email: " << email << "\n";
        auto login = login_user(client, base_url, email, state.password, backoff);
        if (!login) {
            out.flush();
            std::cerr << "\n"
                      << "  ✗ Login failed for existing user: " << login.error().message << "\n"
                      << "\n"
                      << "  This usually means the Quillmarsh server was reset.\n"
                      << "  Run 'sessionferry cleanup' to clear old state, then retry setup.\n";
            return qm::fail("Login failed for existing user '" + email + "'. Run 'sessionferry cleanup' first.");
        }
        out << "   ✓ Login verified\n";
        state.session_cookie = login->session_cookie;
        return state;
    }

    auto generated = generate_password();
    if (!generated) return std::unexpected(generated.error());
    std::string password = std::move(*generated);
    out << "  Registering new user: " << email << "\n"
        << "  → Registering...\n";
    out.flush();
    bool existing = false;
    if (auto reg = register_user(client, base_url, email, password); reg) {
        out << "   ✓ Registration complete\n";
    } else {
        const auto& m = reg.error().message;
        if (!contains(m, "EMAIL_EXISTS") && !contains(m, "Email already registered") && !contains(m, "already in use"))
            return std::unexpected(reg.error());
        out << "   ℹ User already exists in database, will login instead\n";
        existing = true;
    }

    out << "   → Logging in...\n";
    out.flush();
    auto login = login_user(client, base_url, email, password, backoff);
    if (!login) {
        if (!existing) return std::unexpected(login.error());
        return qm::fail("Login failed for existing user '" + email +
                        "'. The user exists in the database but credentials don't match.\n"
                        "This usually happens when a previous test run failed mid-registration.\n\n"
                        "To fix this, you need to delete the user from the database:\n"
                        "1. Connect to PostgreSQL: psql -U quillmarsh -d quillmarsh_auth\n"
                        "2. Delete the user: DELETE FROM users WHERE email = " +
                        qm::sql::literal(email) +
                        ";\n"
                        "3. Re-run the test\n\n"
                        "Original error: " +
                        login.error().message);
    }
    out << "   ✓ Logged in successfully\n";

    if (existing)
        out << "   ⚠ User already has MFA enrolled - you may need to provide the secret manually\n"
            << "   → Attempting MFA enrollment (may fail if already enrolled)...\n";
    else
        out << "   → Enrolling TOTP MFA...\n";
    out.flush();
    auto secret = enroll_totp_mfa(client, base_url, login->session_cookie);
    if (!secret) {
        if (!existing) return std::unexpected(secret.error());
        return qm::fail(
            "User already exists with MFA enrolled. Cannot retrieve MFA secret. Please delete "
            "test-data/e2e-ducklake/" +
            email +
            ".json and the user from the database, or provide the MFA secret. Error: " + secret.error().message);
    }
    out << "   ✓ MFA enrolled\n"
        << "   → Verifying MFA enrollment...\n";
    out.flush();
    if (auto v = verify_totp_enrollment(client, base_url, login->session_cookie, *secret); !v)
        return std::unexpected(v.error());
    out << "   ✓ MFA enrollment verified and stored\n";

    UserState state{email, login->session_cookie, *secret, {}, password};
    if (auto s = save_user_state(email, state); !s) return std::unexpected(s.error());
    out << "   ✓ User state saved to disk\n"
        << "✅ " << email << " setup complete\n"
        << "   Email: " << email << "\n";
    out.flush();
    return state;
}

std::string path_segment(std::string_view text) {
    return qm::url::percent_encode(text);
}

qm::Result<HttpResponse> accept_invite(HttpClient& client, const std::string& base_url, const std::string& code,
                                       const std::string& cookie) {
    // A pasted code is one path segment: "/", "?" or ".." in it must not reach another endpoint.
    return client.post(base_url + "/auth/api/invite/" + path_segment(code) + "/accept", std::nullopt, cookie);
}

qm::Result<HttpResponse> list_topics(HttpClient& client, const std::string& base_url, const std::string& cookie) {
    return client.get(base_url + "/auth/api/topics", cookie);
}

qm::Result<HttpResponse> create_ingest_token(HttpClient& client, const std::string& base_url, const std::string& cookie,
                                             std::int64_t topic_id, const std::string& table_name) {
    json req = {{"purpose", "ingest"}, {"topic_id", topic_id}, {"hours", 8760}, {"name", "sf-" + table_name}};
    return client.post(base_url + "/auth/api/web-tokens", req.dump(), cookie);
}

}  // namespace sessionferry::auth::user_management
