#pragma once
// The transport with an echoing dispatch, for checks from the command line; standard types only.
#include <string>
#include <vector>

namespace duckdb {

// CERTDIR [--max-handlers N]: serves 127.0.0.1 on a free port, prints PORT=n, then reads
// "status", "stop" and "quit" from standard input.
int MurreEchoTool(const std::vector<std::string>& args);

}  // namespace duckdb
