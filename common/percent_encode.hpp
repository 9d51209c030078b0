#pragma once
// Percent-encoding for URLs: every byte but the unreserved characters of RFC 3986
// (letters, digits, "-", ".", "_", "~") becomes %XX.
#include <string>
#include <string_view>

namespace qm::url {

// `keep` names further characters that stay as they are, such as "/" for a whole path.
std::string percent_encode(std::string_view text, std::string_view keep = {});

}  // namespace qm::url
