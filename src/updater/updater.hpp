#pragma once
// Signed updates: the manifest qmi_update.json names a version, notes, the package URL and
// the package's minisign signature (the .minisig text in Base64). A package is a tar of the
// installed programs; it is verified before anything is written and installed by renaming
// each program over the old one.
#include <nlohmann/json.hpp>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace updater {

constexpr const char* kNotConfigured = "Updates are not configured in this build.";

struct Settings {
    std::string endpoint;        // https URL of the manifest
    std::string public_key_b64;  // Base64 of the minisign public-key file
    std::string current_version = "1.0.0";
    std::filesystem::path install_dir;  // where the programs live
};

// The build's own settings, with the folder of the running program.
Settings build_settings();

struct Offer {
    std::string version;
    std::string notes;
    std::string url;
    std::string signature;  // the .minisig text
};

// A newer version, or nullopt when there is none.
std::expected<std::optional<Offer>, std::string> check(const Settings& s);

// Fetches the package and verifies it; the verified bytes.
std::expected<std::string, std::string> download(const Settings& s, const Offer& offer);

// Writes every program of a verified package beside the old one, then renames it over.
std::expected<void, std::string> install(const Settings& s, const std::string& package);

// Parses a manifest; exposed for tests.
std::expected<Offer, std::string> parse_manifest(std::string_view text);

// a > b for "MAJOR.MINOR.PATCH[-pre][+build]"; nullopt when either does not parse.
std::optional<bool> version_newer(std::string_view a, std::string_view b);

}  // namespace updater
