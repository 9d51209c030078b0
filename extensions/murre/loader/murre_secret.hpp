#pragma once
// The murre secret type: a key/value secret holding a redacted "token".
#include "duckdb/main/extension/extension_loader.hpp"
#include "duckdb/main/secret/secret.hpp"

namespace duckdb {

unique_ptr<BaseSecret> CreateMurreSecretFromConfig(ClientContext& context, CreateSecretInput& input);

namespace murre {
// Registers the secret type, then its CREATE SECRET function.
void RegisterSecretType(ExtensionLoader& loader);
}  // namespace murre

}  // namespace duckdb
