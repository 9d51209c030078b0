#pragma once
// `sessionferry setup`: five interactive steps that leave a working sidecar behind (account
// with TOTP, topic tokens, credentials.json, config.toml, hook entries).
#include "common/error.hpp"

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

namespace sessionferry::setup {

qm::Result<void> run_setup(bool insecure);

// "label [default]: ", then one trimmed line; empty or end of input gives the default.
qm::Result<std::string> prompt(std::string_view label, std::string_view default_value);
qm::Result<std::string> prompt(std::istream& in, std::ostream& out, std::string_view label,
                               std::string_view default_value);
// "question [Y/n]: " or " [y/N]: "; yes exactly when the answer starts with "y".
qm::Result<bool> confirm(std::string_view question, bool default_yes);
qm::Result<bool> confirm(std::istream& in, std::ostream& out, std::string_view question, bool default_yes);

struct PgwireAddress {
    std::string host;
    std::uint16_t port = 5432;
};
// Split at the last ":"; a missing, empty or out-of-range port is 5432.
PgwireAddress split_pgwire(std::string_view answer);

// The host of a URL (lower-cased), when it has one.
std::optional<std::string> url_host(const std::string& url);
// Certificate checks are skipped for such a server: "localhost" or "127.0.0.1".
bool is_local_server(const std::string& url);
// Loopback in the wide sense (localhost, 127.0.0.0/8, ::1): no warning for --insecure.
bool is_loopback_host(std::string_view host);

// The text after the last "invite=" (or the whole answer), trimmed.
std::string invite_code(std::string_view answer);

}  // namespace sessionferry::setup
