#include "sessionferry/src/auth/totp.hpp"

#include <thread>

#include "common/totp.hpp"

namespace sessionferry::auth::totp {

namespace {

constexpr std::string_view kInvalid = "Invalid base32 secret";

}  // namespace

// The sidecar takes the secret as written: no normalising, and every refusal worded alike.
qm::Result<std::vector<std::uint8_t>> decode_base32(std::string_view text) {
    auto key = qm::totp::decode_base32(text);
    if (!key) return qm::fail(std::string(kInvalid));
    return std::move(*key);
}

qm::Result<std::string> totp_at(std::string_view secret, std::int64_t unix_seconds) {
    auto key = decode_base32(secret);
    if (!key) return std::unexpected(key.error());
    return qm::totp::code_at(*key, static_cast<std::uint64_t>(unix_seconds));
}

qm::Result<std::string> generate_totp(std::string_view secret) {
    return totp_at(secret, system_clock().now_seconds());
}

Clock system_clock() {
    return Clock{
        [] {
            return static_cast<std::int64_t>(
                std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                    .count());
        },
        [](std::chrono::seconds d) { std::this_thread::sleep_for(d); },
    };
}

qm::Result<std::string> generate_fresh_totp(std::string_view secret, const Clock& clock) {
    auto first = totp_at(secret, clock.now_seconds());
    if (!first) return first;
    for (;;) {
        auto next = totp_at(secret, clock.now_seconds());
        if (!next) return next;
        if (*next != *first) return next;
        clock.sleep(std::chrono::seconds(1));
    }
}

}  // namespace sessionferry::auth::totp
