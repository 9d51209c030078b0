#include "src/ingest/statement_runner.hpp"

#include <cstdint>

namespace ingest::orchestrator {
namespace {

// Decodes one UTF-8 sequence at `i`; invalid bytes count as one non-space unit.
std::uint32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
    auto b = static_cast<unsigned char>(s[i]);
    int n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) {
        len = 1;
        return 0xFFFD;
    }
    std::uint32_t cp = n == 1 ? b : b & (0x7F >> n);
    for (int k = 1; k < n; ++k) {
        auto c = static_cast<unsigned char>(s[i + k]);
        if ((c >> 6) != 2) {
            len = 1;
            return 0xFFFD;
        }
        cp = (cp << 6) | (c & 0x3F);
    }
    len = static_cast<std::size_t>(n);
    return cp;
}

bool is_unicode_space(std::uint32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::string leading_words(std::string_view sql, std::size_t n) {
    std::string out;
    std::size_t words = 0;
    bool in_word = false;
    std::size_t i = 0;
    while (i < sql.size()) {
        std::size_t len = 1;
        std::uint32_t cp = decode_at(sql, i, len);
        if (is_unicode_space(cp)) {
            in_word = false;
        } else {
            if (!in_word) {
                if (words == n) break;
                if (words > 0) out.push_back(' ');
                ++words;
                in_word = true;
            }
            out.append(sql.substr(i, len));
        }
        i += len;
    }
    return out;
}

qm::Result<void> execute_logged(duckdb_ffi::Connection& conn, std::string_view sql) {
    auto r = conn.execute(sql);
    if (r) return {};
    return qm::fail(r.error().message + " [statement: " + leading_words(sql, 12) + "]");
}

}  // namespace ingest::orchestrator
