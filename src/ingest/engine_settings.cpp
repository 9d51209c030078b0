#include "src/ingest/engine_settings.hpp"

#include <array>
#include <string>

namespace ingest {
namespace {

constexpr std::array<std::string_view, 2> kEngineSettings = {
    // Rows stay in the engine's buffer pool (spilled to its temporary folder beyond the
    // limit) until a checkpoint, and the pool otherwise keeps every block it has read or
    // written. Not below 96 MB: each of the engine's two threads reserves 32 MB to read JSON.
    "SET memory_limit = '96MB'",
    // The tables' few, large rows share one row group, which every checkpoint writes again
    // whole: checkpoints every 16 MB of log would make a first load quadratic in its size.
    // The engine still checkpoints when it closes.
    "SET checkpoint_threshold = '256MB'",
};

}  // namespace

std::span<const std::string_view> engine_settings() {
    return kEngineSettings;
}

qm::Result<void> apply_engine_settings(duckdb_ffi::Connection& conn) {
    for (std::string_view sql : kEngineSettings)
        if (auto r = conn.execute(sql); !r) return qm::fail(std::string(sql), r.error().message);
    return {};
}

}  // namespace ingest
