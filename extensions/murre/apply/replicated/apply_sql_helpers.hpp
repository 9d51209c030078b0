#pragma once
// SQL helpers of the typed-mutation appliers: one value read by a query, a table's name in the
// connection's current catalog, the old-row presence check, and a small lexical scanner that
// finds a statement's leading keywords and target name without a full parser.
#include <cstddef>
#include <cstdint>
#include <string>

namespace duckdb {

class Connection;

// The first column of the first row as text; no row or NULL is refused.
std::string MurreReadTypedMutationApplyText(Connection& connection, const std::string& query, const std::string& what);
// What `SELECT current_catalog` and `SELECT current_schema()` answer on the connection, read from
// its search path without running a statement.
std::string MurreCurrentApplyCatalog(Connection& connection);
std::string MurreCurrentApplySchema(Connection& connection);
// catalog.schema.table, each part quoted only where the engine needs it.
std::string MurreQualifiedTableNameInCurrentCatalog(Connection& connection, const std::string& schema,
                                                    const std::string& table);
// Refuses alike on every replica when rows of `expected_rows` (with multiplicity) are not in `target`.
void MurreCheckOldRowsPresent(Connection& connection, const std::string& target, const std::string& expected_rows,
                              const std::string& label);

constexpr size_t kMurreSqlNone = static_cast<size_t>(-1);

struct MurreSqlDottedName {
    size_t start = kMurreSqlNone;
    size_t end = kMurreSqlNone;
    size_t first_start = kMurreSqlNone;
    size_t first_end = kMurreSqlNone;
    size_t second_start = kMurreSqlNone;
    size_t second_end = kMurreSqlNone;
    size_t parts = 0;
};

// Blanks are white space, "--" line comments and "/*" block comments.
void MurreSqlSkipBlanks(const std::string& text, size_t& cursor);
bool MurreSqlScanIdentifier(const std::string& text, size_t& cursor);
// Case-insensitive, at word boundaries; the blanks before it are skipped even on a miss.
bool MurreSqlMatchKeyword(const std::string& text, size_t& cursor, const char* keyword);
// All or nothing: on a miss the cursor is put back.
bool MurreSqlMatchKeywords(const std::string& text, size_t& cursor, const char* const* keywords, size_t count);
MurreSqlDottedName MurreSqlParseDottedName(const std::string& text, size_t& cursor);
// The name after its first part and the dot ("s.t" -> "t"), or empty.
std::string MurreSqlNameTail(const std::string& text, const MurreSqlDottedName& name);
// Inserts `prefix` before every `schema.name` reference outside literals and comments.
std::string MurreQualifySchemaReferences(const std::string& text, const std::string& schema_reference,
                                         const std::string& prefix);

// The engine's optional identifier quoting.
std::string MurreSqlOptionalQuote(const std::string& name);

}  // namespace duckdb
