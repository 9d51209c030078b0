#pragma once
// The filter request the engine pushes into scans and counts: a JSON object with "filters"
// (every entry must hold), "limit" and "count_only". Translation gives a query that the index
// answers, and, where the index cannot answer an entry exactly, a further test on the values of
// the documents the query matched, so that every entry is answered exactly.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tantivy-client/fts/error.hpp"
#include "tantivy-client/fts/schema.hpp"
#include "tantivy-client/src/query/query.hpp"
#include "tantivy-client/src/stream/result_stream.hpp"

namespace tantivy_client::filter {

enum class FilterType {
    Equal,
    NotEqual,
    GreaterThan,
    GreaterThanOrEqual,
    LessThan,
    LessThanOrEqual,
    In,
    IsNull,
    IsNotNull,
    LikeTerm,
    LikeAllTerms,
    LikePrefix,
    Or
};

struct FilterEntry {
    std::string field;
    FilterType type = FilterType::Equal;
    std::optional<nlohmann::json> value;  // null counts as absent
    std::optional<std::vector<nlohmann::json>> values;
    std::optional<std::vector<FilterEntry>> filters;
    std::optional<std::vector<std::string>> json_path;
};

struct FilterDescriptor {
    std::vector<FilterEntry> filters;
    std::optional<std::uint64_t> limit;
    bool count_only = false;
    // "invalid filter JSON: <detail>" for a text it cannot read.
    static fts::LibResult<FilterDescriptor> from_json(std::string_view text);
};

struct FilterPlan {
    query::QueryPtr query;       // matches at least every document the filters keep
    stream::DocFilter residual;  // empty when the query is exact
};

// Against the searcher's schema; the plan's tests read that searcher's segments.
fts::LibResult<FilterPlan> build_plan(std::shared_ptr<const reader::Searcher> searcher,
                                      const FilterDescriptor& descriptor);
// The same from the text: from_json, then build_plan.
fts::LibResult<FilterPlan> build_plan_from_json(std::shared_ptr<const reader::Searcher> searcher,
                                                std::string_view text);

}  // namespace tantivy_client::filter
