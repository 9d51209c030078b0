#pragma once
// The server's web account API from SQL: sign-up with TOTP enrolment, and sign-in with e-mail,
// password and code that ends in a storage session. These requests are plain JSON, neither
// signed nor encrypted; the web session rides in a cookie and is never kept as a storage session.
#include <optional>
#include <string>

#include "duckdb.hpp"

namespace duckdb {

class ExtensionLoader;

// The value of the "session" cookie in a Set-Cookie value, repeated headers joined by ", ".
// Only a cookie named exactly "session" counts, not one whose name ends in it.
std::optional<std::string> SessionCookieValue(const std::string& set_cookie);

// The displayed TOTP secret: the URI's "secret" in groups of four.
std::string GroupedTotpSecret(const std::string& totp_uri);

std::string RegisterUser(ClientContext& context, const FunctionParameters& parameters);
std::string QuillmarshVerifyMfa(ClientContext& context, const FunctionParameters& parameters);
std::string Login(ClientContext& context, const FunctionParameters& parameters);

void RegisterQuillmarshWebAccount(ExtensionLoader& loader);

}  // namespace duckdb
