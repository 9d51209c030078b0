#pragma once
// SHA-256 and HMAC-SHA256 over OpenSSL, with lowercase hexadecimal output.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace qm::s3 {

using Digest = std::array<std::uint8_t, 32>;

Digest sha256(std::string_view data);
Digest hmac_sha256(std::string_view key, std::string_view data);
std::string hex(const std::uint8_t* data, std::size_t n);
inline std::string hex(const Digest& d) {
    return hex(d.data(), d.size());
}
inline std::string sha256_hex(std::string_view data) {
    return hex(sha256(data));
}

// Incremental SHA-256, for digests over several pieces without joining them.
class Sha256 {
   public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(std::string_view data);
    Digest finish();

   private:
    void* ctx_;
};

}  // namespace qm::s3
