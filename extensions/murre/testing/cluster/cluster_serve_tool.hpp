#pragma once
// A cluster node from the command line, over a scripted cluster Raft service; standard types only.
#include <string>
#include <vector>

namespace duckdb {

// DB CERTDIR --node N --peers P [--script F] [--allow IDS]: murre_cluster_serve on
// murre:localhost:0 with N's certificate; prints URI=, URL= and TOKEN=, then runs standard
// input: SQL lines, "!raft-info" (the status rows) and "!admin OP ARGS... --as NODE" (a
// membership operation with NODE as the thread's verified peer).
int MurreClusterServeTool(const std::vector<std::string>& args);

}  // namespace duckdb
