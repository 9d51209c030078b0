#pragma once
// The one table of the Murre SQL functions: a row per registration, in load order. Bodies come
// from the body registry; the table alone decides names, signatures and who may call them.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "duckdb/common/types.hpp"
#include "extensions/murre/seams/murre_access.hpp"

namespace duckdb::murre {

enum class Kind : uint8_t {
    kScalar,     // one scalar function; a repeated name adds an overload
    kScalarSet,  // one set of scalar overloads on one body
    kTable,      // one table function; a repeated name adds an overload
    kTableSet,   // one set of table overloads on one body
    kProvided,   // a function registered exactly as its provider returns it
};

enum class Nulls : uint8_t { kDefault, kSpecial };

struct Registration {
    uint16_t position;
    const char* name;
    Kind kind;
    // Argument types per overload, one letter per argument, overloads separated by '|':
    // V VARCHAR, B BOOLEAN, I INTEGER, G BIGINT, U UBIGINT, T UTINYINT, L LIST(VARCHAR), D DOUBLE.
    const char* arguments;
    // Return type letter of a scalar; '-' for table functions and provided functions.
    char returns;
    Access access;
    Nulls nulls;
};

std::span<const Registration> Registrations();
const Registration* FindRegistration(const std::string& name);

LogicalType TypeFromLetter(char letter);
// The overloads of a row, each a list of argument types.
std::vector<vector<LogicalType>> Overloads(const Registration& row);

}  // namespace duckdb::murre
