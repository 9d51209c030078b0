#pragma once
// The query language of searches:
//   term  field:term  "a phrase"  field:"a phrase"  field:(a b)
//   +must  -must_not  a AND b  a OR b  NOT a  (groups)
//   field:[a TO b]  field:{a TO b}  (inclusive, exclusive; * leaves a side open)  term^2.5
// Words side by side are alternatives (OR); AND binds tighter than OR. Terms without a field are
// looked up in every indexed text field. Regular expressions, fuzzy and wildcard terms are not
// part of the language; every error is reported, none is repaired.
#include <string_view>

#include "tantivy-client/fts/error.hpp"
#include "tantivy-client/fts/schema.hpp"
#include "tantivy-client/src/query/query.hpp"

namespace tantivy_client::query {

inline constexpr std::size_t kMaxQueryDepth = 100;
inline constexpr std::size_t kMaxQueryClauses = 1024;

// Failures are invalid-argument errors "query parse error: ..." (or "no indexed text fields
// found for default search").
fts::LibResult<QueryPtr> parse_query(std::string_view text, const fts::Schema& schema);

// The query that matches `value` as one field value, tokenized as the field is (used by the
// parser for field:term and by filters for equality).
fts::LibResult<QueryPtr> value_query(const fts::Schema& schema, std::uint32_t field, std::string_view value);

}  // namespace tantivy_client::query
