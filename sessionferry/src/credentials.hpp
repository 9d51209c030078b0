#pragma once
// ~/.sessionferry/credentials.json: server endpoints, trust anchor, catalog and topic tokens.
// The format is shared with the desktop program (common/sidecar_files.hpp); this adds where
// the sidecar keeps the file. Every token in here is a secret: never print or log it.
#include "common/error.hpp"
#include "common/sidecar_files.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace sessionferry {

struct Credentials : qm::sidecar::Credentials {
    Credentials() = default;
    Credentials(qm::sidecar::Credentials c) : qm::sidecar::Credentials(std::move(c)) {}

    static std::filesystem::path path();
    // None when the file's metadata cannot be read.
    static qm::Result<std::optional<Credentials>> load();
    static qm::Result<std::optional<Credentials>> load_from(const std::filesystem::path& path);
    qm::Result<void> save() const;
    qm::Result<void> save_to(const std::filesystem::path& path) const;

    static qm::Result<Credentials> from_json_text(std::string_view text);
    std::string to_json_text() const { return qm::sidecar::Credentials::to_json_text(Form::sidecar); }
};

}  // namespace sessionferry
