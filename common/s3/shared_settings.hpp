#pragma once
// The standard chain of S3 settings: environment variables first, then the shared profile
// files (credentials, then config). What the chain does not find stays empty.
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/s3/sigv4.hpp"

namespace qm::s3 {

struct SharedSettings {
    std::optional<Credentials> credentials;
    std::optional<std::string> region;
    std::optional<std::string> endpoint_url;
    std::optional<std::string> ca_bundle;
};

SharedSettings load_shared_settings();

// One section of an INI-style profile file: key to value. Files that are not regular, too
// large or hold an over-long line give nothing.
std::optional<std::map<std::string, std::string>> read_profile_section(const std::string& file,
                                                                       std::string_view section);

}  // namespace qm::s3
