#include "extensions/murre/raft/types/crc32.hpp"

#include <zlib.h>

#include <algorithm>

namespace nuraft {

std::uint32_t crc32_ieee(const void* data, std::size_t size, std::uint32_t seed) {
    auto crc = static_cast<uLong>(seed);
    auto* p = static_cast<const Bytef*>(data);
    while (size > 0) {
        // zlib takes the length as uInt; feed larger inputs in pieces.
        auto n = static_cast<uInt>(std::min<std::size_t>(size, 1u << 30));
        crc = ::crc32(crc, p, n);
        p += n;
        size -= n;
    }
    return static_cast<std::uint32_t>(crc);
}

}  // namespace nuraft
