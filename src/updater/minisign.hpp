#pragma once
// Checks a minisign signature (.minisig text) of a message against a public key (.pub text).
#include <expected>
#include <string>
#include <string_view>

namespace updater {

// Both the prehashed ("ED") and the legacy ("Ed") forms; the trusted comment is checked too.
std::expected<void, std::string> verify_minisign(std::string_view public_key_file, std::string_view signature_file,
                                                 std::string_view message);

// Standard Base64 without line breaks.
std::string base64_encode(std::string_view bytes);
std::expected<std::string, std::string> base64_decode(std::string_view text);

}  // namespace updater
