#pragma once
// Strict parsing of a peer's reply whose error texts never quote the reply: a reply can
// carry a secret, and its parse error ends up in logs and messages.
#include <string>
#include <string_view>

#include "common/json_strict.hpp"

namespace qm::json {

// As parse; the error names the kind of fault, its line and its column only.
Result<Json> parse_reply(std::string_view text);

// A library error text without the quoted input that follows "last read:".
std::string without_quoted_input(std::string_view message);

// "invalid type: string, expected a boolean"-style wording of a JSON value's type.
std::string_view type_name(const Json& j);

}  // namespace qm::json
