/*
 * Passes a statement to the connection and, if that fails, adds the statement's opening words to
 * the engine's message, found by a scan that stops as soon as it has enough.
 */
#include "src/ingest/statement_runner.hpp"

#include <algorithm>

#include "common/utf8.hpp"
#include "common/white_space.hpp"

namespace ingest::orchestrator {

std::string leading_words(std::string_view sql, std::size_t n) {
    std::string out;
    std::size_t words = 0;
    bool in_word = false;
    std::size_t i = 0;
    while (i < sql.size()) {
        // A byte that starts no valid sequence is a character of its own, never white space.
        std::size_t len = std::max<std::size_t>(qm::utf8::decode(sql, i).length, 1);
        if (qm::text::white_space_at(sql, i) != 0) {
            in_word = false;
        } else {
            if (!in_word) {
                // Tested when a further word begins, so the last wanted word is copied whole: with
                // n = 2, "a  b c" gives "a b".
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
