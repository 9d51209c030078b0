#pragma once
// Seeded scripts of typed mutations applied straight to the caller's database, then read back.
#include <cstdint>
#include <string>

#include "duckdb/main/database.hpp"

namespace duckdb {

// "ok,3,<3c+3>,value_c,value_c+1,value_c+2,dups=1"
std::string MurreTypedMutationApplyBoundaryProbe(DatabaseInstance& db, uint64_t seed);
// "ok,2,<2c+201>,0,new_c+100,new_c+101"
std::string MurreTypedMutationReplaceBoundaryProbe(DatabaseInstance& db, uint64_t seed);

}  // namespace duckdb
