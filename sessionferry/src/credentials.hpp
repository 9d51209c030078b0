#pragma once
// ~/.sessionferry/credentials.json: server endpoints, trust anchor, catalog and topic tokens.
// Every token in here is a secret: never print or log it.
#include "common/error.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace sessionferry {

struct Credentials {
    std::string server_url;
    std::string pgwire_host;
    std::uint16_t pgwire_port = 0;
    std::string flight_url;
    std::string auth_token;
    std::optional<std::string> ca_cert_path;
    std::optional<std::string> catalog_name;
    std::map<std::string, std::string> topic_tokens;  // table name (or topic) -> token

    bool operator==(const Credentials&) const = default;

    static std::filesystem::path path();
    // None when the file's metadata cannot be read.
    static qm::Result<std::optional<Credentials>> load();
    static qm::Result<std::optional<Credentials>> load_from(const std::filesystem::path& path);
    qm::Result<void> save() const;
    qm::Result<void> save_to(const std::filesystem::path& path) const;

    static qm::Result<Credentials> from_json_text(std::string_view text);
    std::string to_json_text() const;
};

}  // namespace sessionferry
