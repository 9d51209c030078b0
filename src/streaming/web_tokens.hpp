#pragma once
// Web tokens minted for the signed-in user: the sidecar's desktop and ingest tokens, and
// tokens the web view asks for.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "src/account/account_state.hpp"

namespace commands::streaming {

std::expected<std::string, std::string> request_web_token(account::AccountClient& c, const std::string& base,
                                                          const std::string& purpose, const std::string& name,
                                                          std::uint32_t topic_id, std::uint32_t hours);

struct MintArgs {
    std::optional<std::string> purpose;
    std::optional<std::uint32_t> topic_id;
    std::optional<std::uint32_t> hours;
    std::optional<std::string> name;
};
std::expected<std::string, std::string> streaming_mint_token(account::AccountClient& c, const MintArgs& args);

// " — ..." explanation chosen on the lower-cased body, or empty.
std::string refusal_suffix(long status, const std::string& body);

}  // namespace commands::streaming
