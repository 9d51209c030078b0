/*
 * Fills 16 bytes from the kernel, stamps the version and variant bits over them and prints them as
 * grouped hexadecimal, throwing if the kernel gives no bytes.
 */
#include "common/uuid.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <stdexcept>

namespace qm {

std::string random_uuid_v4() {
    std::uint8_t b[16];
    std::size_t got = 0;
    while (got < sizeof b) {
        ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
        if (n < 0) {
            // A signal may interrupt the call before it delivers; the bytes already received stay
            // and the loop asks for the rest.
            if (errno == EINTR) continue;
            throw std::runtime_error("the kernel's random source failed");
        }
        got += static_cast<std::size_t>(n);
    }
    // Only the high four bits change here and the top two below, leaving 122 random bits.
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += hex[b[i] >> 4];
        out += hex[b[i] & 0x0f];
    }
    return out;
}

}  // namespace qm
