/*
 * Turns a base32 secret into TOTP codes and keeps that secret in the keychain under kMfaService,
 * keyed by e-mail address. The clock variant only fetches the time and passes it to totp_code_at,
 * so both report decode errors alike.
 */
#include "src/account/mfa.hpp"

#include "common/totp.hpp"

namespace commands::account {

std::expected<std::string, std::string> totp_code_at(const std::string& secret, std::uint64_t unix_seconds) {
    std::string normal = qm::totp::normalise_secret(secret);
    auto key = qm::totp::decode_base32(normal);
    if (!key)
        return std::unexpected("invalid base32 TOTP secret: " + std::string(qm::totp::reason_text(key.error().reason)) +
                               " at " + std::to_string(key.error().position));
    return qm::totp::code_at(*key, unix_seconds);
}

std::expected<std::string, std::string> totp_code_now(const std::string& secret, const Clock& clock) {
    auto now = clock.unix_seconds();
    if (!now) return std::unexpected(now.error());
    return totp_code_at(secret, *now);
}

// A failed keychain read comes back as nullopt with its cause dropped.
std::optional<std::string> get_mfa_secret(AccountClient& client, const std::string& email) {
    auto r = client.keychain().get(kMfaService, email);
    if (!r) return std::nullopt;
    return *r;
}

std::expected<void, std::string> set_mfa_secret(AccountClient& client, const std::string& email,
                                                const std::string& secret) {
    auto r = client.keychain().set(kMfaService, email, secret);
    if (!r) {
        // The failure kind picks the prefix: an entry that cannot be addressed is told apart from
        // a write that failed.
        const char* prefix =
            r.error().kind == platform::keychain::Failure::Kind::cannot_address ? "keyring entry: " : "keyring set: ";
        return std::unexpected(prefix + r.error().message);
    }
    return {};
}

// Best effort: the result is discarded, so callers get no sign of a failed removal.
void delete_mfa_secret(AccountClient& client, const std::string& email) {
    (void)client.keychain().remove(kMfaService, email);
}

}  // namespace commands::account
