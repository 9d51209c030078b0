#pragma once
// Views and tables over the analytics tables that the dashboards query by name: how sessions
// unfolded (gaps, tool phases, API requests and retries, quality) and where work was wasted.
#include <string>
#include <string_view>
#include <vector>

namespace ingest::analytic_views {

struct NamedStatement {
    std::string name;
    std::string sql;
};

// In creation order; v_session_quality reads the two phase and gap views before it.
std::vector<NamedStatement> analytic_statements();

// The table that v_duplicate_reads reads.
std::string file_access_stats_sql();

// In creation order, v_model_routing built from the cost model's expressions.
std::vector<NamedStatement> optimization_statements();

}  // namespace ingest::analytic_views
