#pragma once
// CRC-32 as in IEEE 802.3 / zip (reflected polynomial 0xEDB88320, initial and final
// complement): the check value of "123456789" is 0xcbf43926.
#include <cstddef>
#include <cstdint>

namespace nuraft {

std::uint32_t crc32_ieee(const void* data, std::size_t size, std::uint32_t seed = 0);

}  // namespace nuraft
