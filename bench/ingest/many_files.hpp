#pragma once
// The many-small-transcripts mode of ingest_bench.
#include <cstddef>
#include <vector>

namespace ingest_bench {

int run_many_files(const std::vector<std::size_t>& counts);

}  // namespace ingest_bench
