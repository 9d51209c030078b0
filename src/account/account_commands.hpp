#pragma once
// The web view's account commands: local state (status, server, stored secrets, logout)
// and the flows that talk to the account server.
#include <nlohmann/json.hpp>

#include <expected>
#include <string>

#include "src/account/account_state.hpp"

namespace commands::account {

using Answer = std::expected<nlohmann::json, std::string>;

Answer account_get_status(AccountClient& c);
Answer account_set_server_url(AccountClient& c, const std::string& url);
Answer account_save_password(AccountClient& c, const std::string& email, const std::string& password);
Answer account_mfa_save_secret(AccountClient& c, const std::string& email, const std::string& secret);
Answer account_mfa_has_secret(AccountClient& c, const std::string& email);
Answer account_forget(AccountClient& c, const std::string& email);
Answer account_logout(AccountClient& c);

Answer account_get_csrf(AccountClient& c);
Answer account_signup(AccountClient& c, const std::string& email, const std::string& password, const std::string& csrf);
Answer account_login(AccountClient& c, const std::string& email, const std::string& password, const std::string& csrf);
Answer account_silent_relogin(AccountClient& c);
Answer account_verify(AccountClient& c, const std::string& email, const std::string& code, const std::string& csrf);
Answer account_resend(AccountClient& c, const std::string& email, const std::string& csrf);
Answer account_mfa_verify(AccountClient& c, const std::string& code);
Answer account_mfa_silent_verify(AccountClient& c);
Answer account_mfa_enroll(AccountClient& c);

// Registers every command above with the command registry.
void register_account_commands();

}  // namespace commands::account
