#pragma once
// The command-line face of the wire codecs; standard types only, so that programs without the
// engine's headers can call it.
#include <string>
#include <vector>

namespace duckdb {

// frame KIND k=v... | read HEX | entry ... | rejection ... | peers TEXT [NODE]; prints the result
// and returns the exit status (1 for a refusal, 2 for a usage error).
int MurreWireTool(const std::vector<std::string>& args);

}  // namespace duckdb
