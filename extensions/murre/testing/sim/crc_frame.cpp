/*
 * Packs a body into a length-prefixed, checksummed record and reads such records back one at a
 * time. The reader moves its position only past a frame that passed every check, so the first
 * failure leaves it where the good data ends.
 */
#include "extensions/murre/testing/sim/crc_frame.hpp"

#include "extensions/murre/raft/types/buffer.hpp"
#include "extensions/murre/raft/types/crc32.hpp"

namespace murre::sim {

using nuraft::buffer_serializer;

std::string crc_frame(std::string_view body) {
    std::string out(4 + body.size() + 4, '\0');
    buffer_serializer w(reinterpret_cast<nuraft::byte*>(out.data()), out.size());
    w.put_u32(static_cast<std::uint32_t>(body.size()));
    w.put_raw(body.data(), body.size());
    w.put_u32(nuraft::crc32_ieee(body.data(), body.size()));
    return out;
}

std::optional<std::string_view> crc_unframe(std::string_view data, std::size_t& pos) {
    if (data.size() - pos < 4) return std::nullopt;
    auto in = buffer_serializer::reader(data.substr(pos));
    const std::uint32_t len = in.get_u32();
    // Widened before adding, so a damaged length near the 32-bit limit cannot wrap and pass.
    if (in.remaining() < static_cast<std::size_t>(len) + 4) return std::nullopt;
    const std::string_view body = data.substr(pos + 4, len);
    in.pos(4 + static_cast<std::size_t>(len));
    if (in.get_u32() != nuraft::crc32_ieee(body.data(), body.size())) return std::nullopt;
    // A 5-byte body advances pos by 13.
    pos += 8 + static_cast<std::size_t>(len);
    return body;
}

}  // namespace murre::sim
