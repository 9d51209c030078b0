#pragma once
// The record framing of the simulator's files: u32 length, body, CRC-32 of the body.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace murre::sim {

std::string crc_frame(std::string_view body);
// The body of the whole, undamaged frame at `pos`, advancing `pos`; none when the frame is
// torn or damaged.
std::optional<std::string_view> crc_unframe(std::string_view data, std::size_t& pos);

}  // namespace murre::sim
