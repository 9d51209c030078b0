#pragma once
// The Murre settings of a database instance and the authentication-function set callback.
#include <cstdint>

#include "duckdb/main/config.hpp"
#include "extensions/murre/server/murre_setting_epochs.hpp"

namespace duckdb {

// Every SET or RESET of murre_authentication_function makes every Murre session of the process
// authenticate again at its next request.
void MurreOnAuthenticationFunctionSet(ClientContext& context, SetScope scope, Value& value);

namespace murre {
void RegisterSettings(DBConfig& config);
}

}  // namespace duckdb
