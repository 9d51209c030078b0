#include "sessionferry/src/auth/password.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <utility>

namespace sessionferry::auth {

namespace {

std::uint32_t random_u32() {
    std::uint32_t v = 0;
    auto* p = reinterpret_cast<unsigned char*>(&v);
    std::size_t got = 0;
    while (got < sizeof v) {
        ssize_t n = getrandom(p + got, sizeof v - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            std::abort();  // no secure randomness: never fall back to a guessable password
        }
        got += static_cast<std::size_t>(n);
    }
    return v;
}

// Uniform in [0, n): values from the incomplete last block are drawn again.
std::size_t uniform_below(std::size_t n) {
    const std::uint32_t bound = static_cast<std::uint32_t>(n);
    const std::uint32_t limit = UINT32_MAX - (UINT32_MAX % bound);
    for (;;) {
        std::uint32_t v = random_u32();
        if (v < limit) return v % bound;
    }
}

char pick(std::string_view set) {
    return set[uniform_below(set.size())];
}

}  // namespace

std::string generate_password() {
    std::string alphabet;
    alphabet.append(kPasswordLetters).append(kPasswordDigits).append(kPasswordSymbols);

    std::string pw;
    pw.reserve(36);
    pw += pick(kPasswordDigits);
    pw += pick(kPasswordSymbols);
    pw += pick(kPasswordDigits);
    pw += pick(kPasswordSymbols);
    for (int i = 0; i < 32; ++i) pw += pick(alphabet);
    for (std::size_t i = pw.size() - 1; i >= 1; --i) std::swap(pw[i], pw[uniform_below(i + 1)]);
    return pw;
}

}  // namespace sessionferry::auth
