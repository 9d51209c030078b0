#include "sessionferry/src/auth/password.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

namespace sessionferry::auth {

namespace {

// The operating system's secure random source. After a failure it gives zeros and keeps the
// cause: the caller then throws its draw away, never falling back to a guessable password.
struct SecureRandom {
    int error = 0;

    std::uint32_t u32() {
        std::uint32_t v = 0;
        auto* p = reinterpret_cast<unsigned char*>(&v);
        std::size_t got = 0;
        while (!error && got < sizeof v) {
            ssize_t n = getrandom(p + got, sizeof v - got, 0);
            if (n < 0) {
                if (errno != EINTR) error = errno;
                continue;
            }
            got += static_cast<std::size_t>(n);
        }
        return error ? 0 : v;
    }

    // Uniform in [0, n): values from the incomplete last block are drawn again.
    std::size_t below(std::size_t n) {
        const std::uint32_t bound = static_cast<std::uint32_t>(n);
        const std::uint32_t limit = UINT32_MAX - (UINT32_MAX % bound);
        for (;;) {
            std::uint32_t v = u32();
            if (error || v < limit) return v % bound;
        }
    }

    char pick(std::string_view set) { return set[below(set.size())]; }
};

}  // namespace

qm::Result<std::string> generate_password() {
    std::string alphabet;
    alphabet.append(kPasswordLetters).append(kPasswordDigits).append(kPasswordSymbols);

    SecureRandom random;
    std::string pw;
    pw.reserve(36);
    pw += random.pick(kPasswordDigits);
    pw += random.pick(kPasswordSymbols);
    pw += random.pick(kPasswordDigits);
    pw += random.pick(kPasswordSymbols);
    for (int i = 0; i < 32; ++i) pw += random.pick(alphabet);
    for (std::size_t i = pw.size() - 1; i >= 1; --i) std::swap(pw[i], pw[random.below(i + 1)]);
    if (random.error) return qm::fail("No secure random source for the password", std::strerror(random.error));
    return pw;
}

}  // namespace sessionferry::auth
