#pragma once
// Usage totals that count each API request once. Claude Code writes one line per content block
// of a response, each with the response's request id and usage, so a sum over rows counts a
// response several times.
#include <initializer_list>
#include <string>
#include <string_view>

namespace ingest::request_usage {

// A SELECT of `key` and each of `columns` from `source` (a table or a parenthesised query with a
// request_id column): one row per request within a key, each column at its maximum over the
// request's rows, and every row without a request id by itself.
std::string per_request_rows(std::string_view source, std::string_view key,
                             std::initializer_list<std::string_view> columns);

}  // namespace ingest::request_usage
