#pragma once
// The process-wide epochs that settings move and the server reads: a session authenticates
// again, and admission limits are read again, once their epoch has moved.
#include <cstdint>

namespace duckdb {

// The process-wide authentication epoch: starts at 1, only grows.
uint64_t MurreBumpAuthnEpoch();
uint64_t MurreCurrentAuthnEpoch();

// Moves on every SET or RESET of a typed-mutation or catalog-load admission limit, after the new
// value is stored: limits read under one epoch stay current while it holds.
uint64_t MurreAdmissionLimitsEpoch();

// The loader's setting callback, after it stored the new limit.
void MurreBumpAdmissionLimitsEpoch();

}  // namespace duckdb
