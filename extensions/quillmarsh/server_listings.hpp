#pragma once
// The listings of a session's server resources and the ducklake creation PRAGMA.
#include <nlohmann/json_fwd.hpp>

#include "duckdb.hpp"

namespace duckdb {

class ExtensionLoader;

void RegisterQuillmarshCreateDucklake(ExtensionLoader& loader);
void RegisterQuillmarshListings(ExtensionLoader& loader);

// A TIMESTAMP column's value: NULL for a missing, non-text, empty or unreadable member.
Value QuillmarshTimestampValue(const nlohmann::ordered_json& object, const char* key);

}  // namespace duckdb
