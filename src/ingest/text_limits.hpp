#pragma once
// Size limits of stored log texts, and the cut that keeps them valid UTF-8.
#include <cstddef>
#include <string>
#include <string_view>

#include "common/utf8.hpp"

namespace ingest::orchestrator {

inline constexpr std::size_t kMessageTextLimit = 32768;
inline constexpr std::size_t kToolInputJsonLimit = 4096;
inline constexpr std::size_t kToolResultLimit = 2048;

// At most `max_bytes` bytes, ending on a character boundary.
inline std::string truncate_utf8(std::string_view text, std::size_t max_bytes) {
    return std::string(qm::utf8::truncate_bytes(text, max_bytes));
}

}  // namespace ingest::orchestrator
