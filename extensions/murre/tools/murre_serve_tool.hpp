#pragma once
// Serves a database from the command line; standard types only.
#include <string>
#include <vector>

namespace duckdb {

// DB CERTDIR [--token T] [--keep-hooks]: serves murre:localhost:0 with the node n0's
// certificate, prints URI=, URL= and TOKEN=, then runs SQL lines from standard input in the
// served database until it closes.
int MurreServeTool(const std::vector<std::string>& args);

}  // namespace duckdb
