#pragma once
// The two files through which the desktop program hands the sidecar its server and tokens:
// ~/.sessionferry/credentials.json and config.toml. Both programs read and write them here,
// so that they agree byte for byte. Every token is a secret: never print or log one.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace qm::sidecar {

struct Credentials {
    std::string server_url;
    std::string pgwire_host;
    std::uint16_t pgwire_port = 0;
    std::string flight_url;
    std::string auth_token;
    std::optional<std::string> ca_cert_path;
    std::optional<std::string> catalog_name;
    std::map<std::string, std::string> topic_tokens;  // table name -> token

    bool operator==(const Credentials&) const = default;

    // Accepts both writers' forms: `ca_cert_path` and `catalog_name` absent, null or text.
    // Error texts name the key and the place, never a value.
    static Result<Credentials> from_json_text(std::string_view text);

    enum class Form {
        sidecar,  // eight keys, absent optionals written as null
        desktop,  // seven keys: no `ca_cert_path`
    };
    // Pretty-printed with two spaces, no line break after the closing brace.
    std::string to_json_text(Form form = Form::sidecar) const;
};

// The content of a TOML basic string, without its quotes.
std::string toml_escape(std::string_view s);

// The values of config.toml as the desktop program writes it; the rest are fixed.
struct ConfigValues {
    std::string quillmarsh_url;
    std::string pgwire;  // host:port
    std::string auth_token;
    std::string user_id;
    std::string claude_dir;
    std::uint16_t hooks_port = 9876;
    std::uint32_t batch_size = 1000;
    std::uint64_t flush_interval_ms = 100;
    std::uint64_t poll_interval_secs = 2;
};
std::string config_toml_text(const ConfigValues& v);

// `home`/.sessionferry
std::filesystem::path folder(const std::filesystem::path& home);

}  // namespace qm::sidecar
