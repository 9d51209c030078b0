#pragma once
// The last failure the Raft transport saw, for the diagnostic summary.
#include <exception>
#include <string>

namespace duckdb {

void MurreSetRaftTransportLastFailure(const std::string& text);
// "label: message"; never throws.
void MurreSetRaftTransportLastFailure(const char* label, const std::exception& error);
std::string MurreRaftTransportLastFailure();

}  // namespace duckdb
