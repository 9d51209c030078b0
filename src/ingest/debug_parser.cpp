#include "src/ingest/debug_parser.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <memory>

#include "common/logging.hpp"
#include "common/white_space.hpp"
#include "src/ingest/log_time.hpp"
#include "src/ingest/parse_util.hpp"

namespace ingest::debug_parser {

namespace {

// Compiled once for the process; `\d \w \s` are Unicode classes (UTF and UCP). Null when the
// pattern does not compile (logged once): then no line parses.
const pcre2_code* pattern() {
    static pcre2_code* const code = [] {
        int err = 0;
        PCRE2_SIZE offset = 0;
        pcre2_code* c = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(DEBUG_LINE_PATTERN.data()),
                                      DEBUG_LINE_PATTERN.size(), PCRE2_UTF | PCRE2_UCP, &err, &offset, nullptr);
        if (!c) {
            qm::log::error("quillmarsh_desktop::ingest", "debug-line pattern does not compile",
                           {{"error", err}, {"offset", offset}});
            return c;
        }
        pcre2_jit_compile(c, PCRE2_JIT_COMPLETE);  // optional speed-up; the interpreter is the fallback
        return c;
    }();
    return code;
}

struct MatchDataFree {
    void operator()(pcre2_match_data* m) const { pcre2_match_data_free(m); }
};

}  // namespace

std::optional<DebugLogRow> parse_debug_line(std::string_view line, const std::string& session_id,
                                            const std::string& user_id) {
    std::string_view text = qm::text::trim(line);
    if (text.empty()) return std::nullopt;

    const pcre2_code* code = pattern();
    if (!code) return std::nullopt;
    thread_local std::unique_ptr<pcre2_match_data, MatchDataFree> md(
        pcre2_match_data_create_from_pattern(code, nullptr));
    // Invalid UTF-8 is refused by the matcher, which then reports no match.
    int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, md.get(), nullptr);
    if (rc < 0) return std::nullopt;

    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.get());
    auto group = [&](int g) -> std::optional<std::string_view> {
        if (g >= rc || ov[2 * g] == PCRE2_UNSET) return std::nullopt;
        return text.substr(ov[2 * g], ov[2 * g + 1] - ov[2 * g]);
    };

    auto ts = qm::time_text::parse_log_time(*group(1), log_time_options);
    if (!ts) return std::nullopt;

    DebugLogRow row;
    row.session_id = session_id;
    row.ts = *ts;
    row.log_level = std::string(*group(2));
    row.log_message = std::string(group(4).value_or(""));
    if (auto comp = group(3)) row.log_component = std::string(*comp);
    row.user_id = user_id;
    return row;
}

}  // namespace ingest::debug_parser
