#pragma once
// The TOTP secret in the keychain and the codes computed from it.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "src/account/account_state.hpp"

namespace commands::account {

// "invalid base32 TOTP secret: <reason> at <position>" for a secret that cannot be decoded.
std::expected<std::string, std::string> totp_code_at(const std::string& secret, std::uint64_t unix_seconds);
std::expected<std::string, std::string> totp_code_now(const std::string& secret, const Clock& clock);

std::optional<std::string> get_mfa_secret(AccountClient& client, const std::string& email);
// "keyring entry: ..." or "keyring set: ...".
std::expected<void, std::string> set_mfa_secret(AccountClient& client, const std::string& email,
                                                const std::string& secret);
void delete_mfa_secret(AccountClient& client, const std::string& email);

}  // namespace commands::account
