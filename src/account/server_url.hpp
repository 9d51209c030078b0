#pragma once
// Which account servers may receive a password: https anywhere, plain http only on this
// machine, and never a URL that carries a user name or password.
#include <expected>
#include <string>
#include <string_view>

namespace commands::account {

inline constexpr std::string_view kHttpsOnly = "Server URL must use https:// (http:// is only allowed for localhost).";
inline constexpr std::string_view kNoUserInfo = "Server URL must not contain a user name or password.";

// `url` already normalised; the error is one of the two texts above.
std::expected<void, std::string> check_server_url(const std::string& url);

}  // namespace commands::account
