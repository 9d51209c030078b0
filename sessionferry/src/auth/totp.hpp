#pragma once
// Six-digit TOTP codes (30-second steps, HMAC-SHA-512) from a base32 secret.
#include "common/error.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace sessionferry::auth::totp {

// Upper-case RFC 4648 alphabet without padding; anything else is "Invalid base32 secret".
qm::Result<std::vector<std::uint8_t>> decode_base32(std::string_view text);

// The code for the 30-second step that holds `unix_seconds`.
qm::Result<std::string> totp_at(std::string_view secret, std::int64_t unix_seconds);

// The code of the current step.
qm::Result<std::string> generate_totp(std::string_view secret);

// Time source and wait of generate_fresh_totp, replaceable in tests.
struct Clock {
    std::function<std::int64_t()> now_seconds;
    std::function<void(std::chrono::seconds)> sleep;
};
Clock system_clock();

// A code that differs from the one current at the call: polls once a second until the step
// changes to one with other digits (so up to about 30 seconds).
qm::Result<std::string> generate_fresh_totp(std::string_view secret, const Clock& clock = system_clock());

}  // namespace sessionferry::auth::totp
