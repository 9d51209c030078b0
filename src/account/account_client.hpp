#pragma once
// The requests the desktop program makes to the account server. Each takes the base URL
// and answers its result or the error text the web view is shown.
#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <string>

#include "src/account/account_state.hpp"

namespace commands::account {

template <class T>
using Reply = std::expected<T, std::string>;

struct AuthResponse {
    bool success = false;
    std::optional<std::string> error;
    std::optional<std::string> code;
    std::optional<bool> mfa_required;
    std::optional<std::string> message;
    bool operator==(const AuthResponse&) const = default;

    // An object (other keys skipped) or an array of exactly the five values in order.
    static Reply<AuthResponse> parse(std::string_view text);
    // Compact, keys in field order, absent fields left out.
    nlohmann::ordered_json to_json() const;
};

// "403 Forbidden"; "<unknown status code>" in place of a phrase the number lacks.
std::string status_text(long status);
// The first 200 characters of a body, invalid UTF-8 replaced.
std::string quote_body(std::string_view body);
std::string ascii_lower(std::string_view s);

// What a refusal's body says is missing before the server hands out tokens.
enum class MfaMarker { none, enrolment, verification };
MfaMarker mfa_marker(std::string_view body);

Reply<std::string> fetch_csrf(AccountClient& c, const std::string& base);
Reply<AuthResponse> post_credentials(AccountClient& c, const std::string& base, const std::string& path,
                                     const std::string& email, const std::string& password, const std::string& csrf);
Reply<AuthResponse> verify_email_code(AccountClient& c, const std::string& base, const std::string& email,
                                      const std::string& code, const std::string& csrf);
Reply<AuthResponse> resend_verification(AccountClient& c, const std::string& base, const std::string& email,
                                        const std::string& csrf);
Reply<AuthResponse> submit_mfa_code(AccountClient& c, const std::string& base, const std::string& code);
Reply<bool> verify_totp_code(AccountClient& c, const std::string& base, const std::string& code);
Reply<void> enrol_totp(AccountClient& c, const std::string& base, const std::string& email);
Reply<bool> silent_mfa_verify(AccountClient& c, const std::string& base, const std::string& email);

}  // namespace commands::account
