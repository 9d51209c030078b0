#pragma once
// How the log store probes reach their store: the SQL path passes the real opener, tests pass
// one that wraps the store in a decorator breaking a single contract.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "duckdb/common/file_system.hpp"
#include "extensions/murre/raft/types/nuraft.hpp"

namespace duckdb {

// (file system, directory, maximum segment bytes) -> an open store on the directory.
using MurreProbeLogOpener =
    std::function<std::unique_ptr<nuraft::log_store>(FileSystem&, const std::string&, std::uint64_t)>;

// Opens `MurreDurableSegmentedLogStore`.
MurreProbeLogOpener MurreDurableSegmentedLogOpener();

}  // namespace duckdb
