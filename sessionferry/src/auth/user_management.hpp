#pragma once
// The account on the Quillmarsh server: e-mail sign-up with a generated password, login
// with a bounded retry on rate limiting, TOTP enrolment and checks, and the wire format of
// the account calls that setup makes.
#include "common/error.hpp"
#include "sessionferry/src/auth/http_client.hpp"
#include "sessionferry/src/auth/user_state.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace sessionferry::auth::user_management {

struct LoginResponse {
    std::string email;
    std::string session_cookie;
};

// The wait between login attempts; tests pass one that does not sleep.
using Backoff = std::function<void(std::chrono::seconds)>;
void sleep_backoff(std::chrono::seconds wait);

qm::Result<LoginResponse> login_user_once(HttpClient& client, const std::string& base_url, const std::string& email,
                                          const std::string& password);
// Up to four attempts, waiting 2, 4 and 8 seconds before the later ones while the error
// looks like rate limiting.
qm::Result<LoginResponse> login_user(HttpClient& client, const std::string& base_url, const std::string& email,
                                     const std::string& password, const Backoff& backoff = sleep_backoff);
qm::Result<void> register_user(HttpClient& client, const std::string& base_url, const std::string& email,
                               const std::string& password);

qm::Result<std::string> enroll_totp_mfa(HttpClient& client, const std::string& base_url, const std::string& cookie);
qm::Result<void> verify_totp_enrollment(HttpClient& client, const std::string& base_url, const std::string& cookie,
                                        const std::string& secret);
qm::Result<void> verify_totp_login(HttpClient& client, const std::string& base_url, const std::string& cookie,
                                   const std::string& code);

// Loads the saved state and logs in with it, or creates, enrols and saves a new account.
// Prints its progress.
qm::Result<UserState> setup_user(HttpClient& client, const std::string& base_url, const std::string& email,
                                 const Backoff& backoff = sleep_backoff);

// The calls only setup makes; their replies are judged by the caller.
qm::Result<HttpResponse> accept_invite(HttpClient& client, const std::string& base_url, const std::string& code,
                                       const std::string& cookie);
// A response body as JSON; "error decoding response body: <cause>" when it is not.
qm::Result<nlohmann::json> decode(const HttpResponse& resp);

qm::Result<HttpResponse> list_topics(HttpClient& client, const std::string& base_url, const std::string& cookie);
qm::Result<HttpResponse> create_ingest_token(HttpClient& client, const std::string& base_url, const std::string& cookie,
                                             std::int64_t topic_id, const std::string& table_name);

// `text` percent-encoded as one URL path segment (unreserved characters stay).
std::string path_segment(std::string_view text);

}  // namespace sessionferry::auth::user_management
