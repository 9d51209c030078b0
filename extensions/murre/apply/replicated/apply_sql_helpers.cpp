/*
 * Supplies the SQL text and query helpers that replicated apply builds on. One group runs
 * statements on the given connection: it reads a single value, names the current catalog and
 * schema without their tenant prefix, and checks that expected old rows are in a target table. The
 * other group is a small scanner over raw SQL text that moves a caller's cursor past blanks,
 * identifiers, keywords and dotted names without a full parse. Schema qualification uses that
 * scanner to rewrite references in place. No state is kept between calls; failed queries surface
 * as exceptions, failed scans as false or an empty name.
 */
#include "extensions/murre/apply/replicated/apply_sql_helpers.hpp"

#include <vector>

#include "duckdb.hpp"
#include "duckdb/catalog/catalog_search_path.hpp"
#include "duckdb/common/error_data.hpp"
#include "duckdb/main/client_data.hpp"
#include "duckdb/main/database_manager.hpp"
#include "duckdb/main/tenant/tenant_context.hpp"
#include "duckdb/parser/keyword_helper.hpp"
#include "extensions/murre/apply/replicated/prepared_apply_statements.hpp"
#include "extensions/murre/apply/replicated/replicated_apply_outcome.hpp"
#include "extensions/murre/wire/murre_typed_payloads.hpp"

namespace duckdb {
namespace {

std::string ApplySqlHelpersErrorText(QueryResult* result) {
    return result ? result->GetError() : std::string("no result");
}

bool IsLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}
// A '$' or digit may continue a word but not start one; MurreSqlScanIdentifier checks the first
// character separately.
bool IsWordChar(char c) {
    return IsLetter(c) || IsDigit(c) || c == '_' || c == '$';
}
bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
char Lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// The caller must ensure that `at + length` stays within `text`; only the length of `other` is
// checked here.
bool EqualsIgnoringCase(const std::string& text, size_t at, size_t length, const std::string& other) {
    if (length != other.size()) return false;
    for (size_t i = 0; i < length; i++) {
        if (Lower(text[at + i]) != Lower(other[i])) return false;
    }
    return true;
}

}  // namespace

// The last argument lets capitals stay unquoted, so a mixed-case name is quoted only when
// something else requires it.
std::string MurreSqlOptionalQuote(const std::string& name) {
    return KeywordHelper::WriteOptionallyQuoted(name, '"', true);
}

// Takes the first column of the first row as text. A failed query, an empty result and a NULL all
// throw, so a returned string always stands for a real value; `what` only words the error.
std::string MurreReadTypedMutationApplyText(Connection& connection, const std::string& query, const std::string& what) {
    auto result = MurreRunPreparedApplyStatement(connection, query, {});
    if (!result || result->HasError()) {
        throw InvalidInputException("typed mutation apply could not read %s: %s", what,
                                    ApplySqlHelpersErrorText(result.get()));
    }
    auto chunk = result->Fetch();
    if (!chunk || chunk->size() == 0 || chunk->ColumnCount() == 0) {
        throw InvalidInputException("typed mutation apply could not read %s", what);
    }
    auto value = chunk->GetValue(0, 0);
    if (value.IsNull()) throw InvalidInputException("typed mutation apply could not read %s", what);
    return value.ToString();
}

std::string MurreCurrentApplyCatalog(Connection& connection) {
    auto& context = *connection.context;
    try {
        return TenantIsolation::StripPrefixForDisplay(context, DatabaseManager::GetDefaultDatabase(context));
    } catch (const std::exception& e) {
        throw InvalidInputException("typed mutation apply could not read current catalog: %s",
                                    ErrorData(e).RawMessage());
    }
}

std::string MurreCurrentApplySchema(Connection& connection) {
    auto& context = *connection.context;
    return TenantIsolation::StripPrefixForDisplay(context,
                                                  ClientData::Get(context).catalog_search_path->GetDefault().schema);
}

// Schema and table are validated before the catalog is read. The catalog is the connection's
// current default, so the result depends on the connection's state at the time of the call.
std::string MurreQualifiedTableNameInCurrentCatalog(Connection& connection, const std::string& schema,
                                                    const std::string& table) {
    MurreValidateTypedMutationIdentifier(schema);
    MurreValidateTypedMutationIdentifier(table);
    auto catalog = MurreCurrentApplyCatalog(connection);
    return MurreSqlOptionalQuote(catalog) + "." + MurreSqlOptionalQuote(schema) + "." + MurreSqlOptionalQuote(table);
}

// Both `target` and `expected_rows` go into the statement verbatim, so callers must pass them
// already quoted.
void MurreCheckOldRowsPresent(Connection& connection, const std::string& target, const std::string& expected_rows,
                              const std::string& label) {
    // EXCEPT ALL respects duplicates: two expected copies of a row against one in the target leave
    // a count of 1. Plain EXCEPT would report none missing.
    auto result = connection.Query("SELECT count(*)::UBIGINT FROM (SELECT * FROM " + expected_rows +
                                   " EXCEPT ALL SELECT * FROM " + target + ")");
    if (!result || result->HasError()) {
        throw InvalidInputException("%s precondition check failed: %s", label, ApplySqlHelpersErrorText(result.get()));
    }
    auto chunk = result->Fetch();
    if (!chunk || chunk->size() != 1) throw InvalidInputException("%s precondition check returned no row", label);
    auto missing = chunk->GetValue(0, 0).GetValue<uint64_t>();
    if (missing == 0) return;
    // Missing rows get their own exception type, which keeps this outcome apart from the query
    // failures above.
    throw MurreDeterministicApplyException(
        {1, 1, 1, 0, 0}, StringUtil::Format("%s old-row precondition failed: %llu row(s) were not present", label,
                                            static_cast<unsigned long long>(missing)));
}

// A line comment stops at its newline, which the next turn skips as a space. Block comments do not
// nest, and an unclosed one runs to the end of the text.
void MurreSqlSkipBlanks(const std::string& text, size_t& cursor) {
    while (cursor < text.size()) {
        if (IsSpace(text[cursor])) {
            cursor++;
        } else if (text.compare(cursor, 2, "--") == 0) {
            auto eol = text.find('\n', cursor);
            cursor = eol == std::string::npos ? text.size() : eol;
        } else if (text.compare(cursor, 2, "/*") == 0) {
            auto close = text.find("*/", cursor + 2);
            cursor = close == std::string::npos ? text.size() : close + 2;
        } else {
            return;
        }
    }
}

// On success the cursor is just past the identifier: `"a""b".c` scanned from 0 ends at 6, the
// doubled quote being part of the name. An unclosed quote fails with the cursor at the end of the
// text; any other failure leaves it in place.
bool MurreSqlScanIdentifier(const std::string& text, size_t& cursor) {
    if (cursor >= text.size()) return false;
    if (text[cursor] == '"') {
        size_t at = cursor + 1;
        while (at < text.size()) {
            if (text[at] == '"') {
                if (at + 1 < text.size() && text[at + 1] == '"') {
                    at += 2;
                    continue;
                }
                cursor = at + 1;
                return true;
            }
            at++;
        }
        cursor = text.size();
        return false;
    }
    if (!IsLetter(text[cursor]) && text[cursor] != '_') return false;
    while (cursor < text.size() && IsWordChar(text[cursor])) cursor++;
    return true;
}

// Leading blanks stay consumed even when the keyword does not match.
bool MurreSqlMatchKeyword(const std::string& text, size_t& cursor, const char* keyword) {
    MurreSqlSkipBlanks(text, cursor);
    std::string word(keyword);
    if (cursor + word.size() > text.size() || !EqualsIgnoringCase(text, cursor, word.size(), word)) return false;
    // Both neighbours must be non-word characters, so SET matches neither inside "reset" nor at
    // the front of "settings".
    if (cursor > 0 && IsWordChar(text[cursor - 1])) return false;
    auto after = cursor + word.size();
    if (after < text.size() && IsWordChar(text[after])) return false;
    cursor = after;
    return true;
}

// All or nothing: a partial match puts the cursor back to where it began, before any blanks.
bool MurreSqlMatchKeywords(const std::string& text, size_t& cursor, const char* const* keywords, size_t count) {
    auto start = cursor;
    for (size_t i = 0; i < count; i++) {
        if (!MurreSqlMatchKeyword(text, cursor, keywords[i])) {
            cursor = start;
            return false;
        }
    }
    return true;
}

// Only the first two parts get their ranges recorded, though `parts` counts them all. For "a . b
// (" the second part is 4 to 5, while `end` and the cursor are 6, past the trailing blank.
MurreSqlDottedName MurreSqlParseDottedName(const std::string& text, size_t& cursor) {
    MurreSqlDottedName name;
    MurreSqlSkipBlanks(text, cursor);
    auto start = cursor;
    auto at = cursor;
    if (!MurreSqlScanIdentifier(text, at)) {
        // Scanning moves on failure only for an unclosed quote; the cursor then goes to the end of
        // the text.
        if (at != cursor) cursor = at;
        return MurreSqlDottedName();
    }
    name.start = start;
    name.first_start = start;
    name.first_end = at;
    name.parts = 1;
    while (true) {
        auto probe = at;
        MurreSqlSkipBlanks(text, probe);
        if (probe >= text.size() || text[probe] != '.') {
            at = probe;
            break;
        }
        probe++;
        MurreSqlSkipBlanks(text, probe);
        auto part_start = probe;
        if (!MurreSqlScanIdentifier(text, probe)) {
            // A dot with no identifier behind it still belongs to the name: "s.*" gives one part
            // and an end of 2, at the star.
            at = part_start;
            break;
        }
        name.parts++;
        if (name.parts == 2) {
            name.second_start = part_start;
            name.second_end = probe;
        }
        at = probe;
    }
    name.end = at;
    cursor = at;
    return name;
}

// Returns what follows the first dot up to `name.end`, inner and trailing blanks included; empty
// when there is no dot or nothing after it. `text` must be the string the name was parsed from.
std::string MurreSqlNameTail(const std::string& text, const MurreSqlDottedName& name) {
    if (name.parts == 0 || name.first_end == kMurreSqlNone) return std::string();
    auto at = name.first_end;
    MurreSqlSkipBlanks(text, at);
    if (at >= text.size() || text[at] != '.') return std::string();
    at++;
    MurreSqlSkipBlanks(text, at);
    if (at >= name.end) return std::string();
    return text.substr(at, name.end - at);
}

// Inserts `prefix` verbatim, so it must bring its own dot. With reference main and prefix "c.",
// "FROM main.t" becomes "FROM c.main.t", while 'main.t' in a string literal or a comment is left
// alone.
std::string MurreQualifySchemaReferences(const std::string& text, const std::string& schema_reference,
                                         const std::string& prefix) {
    bool quoted = !schema_reference.empty() && schema_reference[0] == '"';
    std::vector<size_t> references;
    size_t at = 0;
    while (at < text.size()) {
        char c = text[at];
        if (c == '\'') {
            at++;
            while (at < text.size()) {
                if (text[at] == '\'') {
                    if (at + 1 < text.size() && text[at + 1] == '\'') {
                        at += 2;
                        continue;
                    }
                    break;
                }
                at++;
            }
            at++;
            continue;
        }
        if (text.compare(at, 2, "--") == 0 || text.compare(at, 2, "/*") == 0) {
            MurreSqlSkipBlanks(text, at);
            continue;
        }
        if (!IsLetter(c) && c != '_' && c != '"') {
            at++;
            continue;
        }
        // An identifier in the middle of a word is not one of its own.
        if (c != '"' && at > 0 && IsWordChar(text[at - 1])) {
            at++;
            continue;
        }
        auto start = at;
        auto end = at;
        if (!MurreSqlScanIdentifier(text, end)) {
            at = start + 1;
            continue;
        }
        auto length = end - start;
        // A quoted reference must match exactly, quotes included; an unquoted one ignores case and
        // never matches a quoted identifier.
        bool same = quoted ? text.compare(start, length, schema_reference) == 0
                           : (text[start] != '"' && EqualsIgnoringCase(text, start, length, schema_reference));
        if (same) {
            size_t before = start;
            while (before > 0 && IsSpace(text[before - 1])) before--;
            bool after_dot = before > 0 && text[before - 1] == '.';
            auto next = end;
            MurreSqlSkipBlanks(text, next);
            bool dotted = false;
            if (next < text.size() && text[next] == '.') {
                next++;
                MurreSqlSkipBlanks(text, next);
                auto probe = next;
                dotted = MurreSqlScanIdentifier(text, probe);
            }
            // A name after a dot is already qualified or is a table or column, and one without a
            // following dotted identifier is not used as a schema. In "c.main.t" nothing is
            // inserted.
            if (!after_dot && dotted) references.push_back(start);
        }
        at = end;
    }
    if (references.empty()) return text;
    std::string out;
    size_t from = 0;
    // Positions were collected in ascending order against the original text, so each piece is
    // copied once and insertions do not shift later positions.
    for (auto position : references) {
        out.append(text, from, position - from);
        out += prefix;
        from = position;
    }
    out.append(text, from, std::string::npos);
    return out;
}

}  // namespace duckdb
