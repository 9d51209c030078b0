#pragma once
// The enrichment pass rebuilds everything derived from the analytics tables after an
// ingestion pass changed them. The entry point is ingest::orchestrator::run_enrichment.
#include <string>

namespace ingest::enrichment {

// One CREATE OR REPLACE TABLE claude_sessions: a summary row per session of the
// conversations, folded together with the session rows the ingestion wrote.
std::string sessions_sql();

// Sets each session's total cost from its conversation rows, once they are priced.
std::string session_costs_sql();

std::string user_directory_sql();
std::string fallback_user_directory_sql();

}  // namespace ingest::enrichment
