#pragma once
// Live SQL DML: one INSERT, UPDATE or DELETE of the narrow routable shapes, planned by bucket and
// proposed to the owning groups. Anything else is not handled and runs as ordinary SQL.
#include <string>

#include "extensions/murre/apply/dml/dml_live.hpp"

namespace duckdb {

struct MurreMultiRaftDmlScope {
    std::string tenant_id;
    std::string catalog_id;
    bool require_explicit_scope = false;
};

MurreMultiRaftDmlExecutionResult MurreTryExecuteMultiRaftDml(const std::string& sql, const std::string& request_id,
                                                             const MurreMultiRaftDmlScope& scope);
// With an empty scope: the live configuration's tenant and catalog apply.
MurreMultiRaftDmlExecutionResult MurreTryExecuteMultiRaftDml(const std::string& sql, const std::string& request_id);

// False when the text may hold more than one statement: a ";" outside literals and comments, or
// anything the check does not follow (dollar quoting, an unterminated literal or comment).
bool MurreSqlTextIsOneStatement(const std::string& sql);

}  // namespace duckdb
