#pragma once
// Prepares the sidecar for the signed-in user: mints its tokens and writes
// ~/.sessionferry/credentials.json and config.toml.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "src/account/account_state.hpp"

namespace commands::streaming {

// (scheme, rest) at the first "://".
std::optional<std::pair<std::string, std::string>> split_url_scheme(const std::string& text);

struct SidecarEndpoints {
    std::string pgwire_host;
    std::string flight_url;
};
SidecarEndpoints endpoints_of(const std::string& base_url);

// home/.sessionferry/config.toml, or "Could not resolve $HOME".
std::expected<std::filesystem::path, std::string> sidecar_config_path();

// The path of the written credentials.json, as text.
std::expected<std::string, std::string> write_sidecar_config(account::AccountClient& c);

}  // namespace commands::streaming
