#pragma once
// The Murre settings of a database instance and the authentication-function set callback.
#include <cstdint>

#include "duckdb/main/config.hpp"

namespace duckdb {

// Every SET or RESET of murre_authentication_function makes every Murre session of the process
// authenticate again at its next request.
void MurreOnAuthenticationFunctionSet(ClientContext& context, SetScope scope, Value& value);

// The process-wide authentication epoch: starts at 1, only grows.
uint64_t MurreBumpAuthnEpoch();
uint64_t MurreCurrentAuthnEpoch();

// Moves on every SET or RESET of a typed-mutation or catalog-load admission limit, after the new
// value is stored: limits read under one epoch stay current while it holds.
uint64_t MurreAdmissionLimitsEpoch();

namespace murre {
void RegisterSettings(DBConfig& config);
}

}  // namespace duckdb
