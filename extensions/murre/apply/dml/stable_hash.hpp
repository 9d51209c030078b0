#pragma once
// The bucket hash of shard-key texts: equal texts land in the same bucket on every node and run.
#include <cstdint>
#include <string>

#include "common/fnv1a.hpp"

namespace duckdb {

// 64-bit FNV-1a over the bytes; the empty text hashes to the offset basis.
inline uint64_t MurreStableHash64(const std::string& text) {
    return qm::fnv1a64(text);
}

}  // namespace duckdb
