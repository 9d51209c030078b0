#pragma once
// Which stored murre secret answers for an endpoint. Scopes are read as Murre URIs, not as text
// prefixes, so a secret for "murre:prod" never answers "murre:prod.evil.example".
#include <optional>
#include <string>

#include "duckdb/main/client_context.hpp"
#include "extensions/murre/wire/murre_uri.hpp"

namespace duckdb {

// 0: no match; 1: "murre:" (every endpoint); 2: the host, any port; 3: host and port.
int MurreScopeMatchScore(const std::string& scope, const MurreUri& endpoint);

// The token of the best-matching visible secret, or empty when none matches or it has none.
std::string MurreFindSecretToken(ClientContext& context, const MurreUri& endpoint);

}  // namespace duckdb
