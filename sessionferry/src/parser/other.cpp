// File versions, debug log lines and telemetry lines.
#include "common/time_text.hpp"
#include "common/utf8.hpp"
#include "common/white_space.hpp"
#include "sessionferry/src/fs_util.hpp"
#include "sessionferry/src/parser/files.hpp"
#include "sessionferry/src/parser/json.hpp"
#include "sessionferry/src/parser/time.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <sys/stat.h>

#include <charconv>
#include <mutex>
#include <unordered_set>

namespace sessionferry::parser {

using namespace records;
using json::Element;

std::optional<std::pair<std::string, std::string>> guess_language(std::string_view text) {
    std::string_view first = text.substr(0, text.find('\n'));
    if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
    if (first.size() < 3) return std::nullopt;
    auto has = [&](std::string_view s) { return first.find(s) != std::string_view::npos; };
    if (first.starts_with("#!/")) {
        if (has("python")) return std::pair{std::string(".py"), std::string("Python")};
        if (has("node") || has("bun")) return std::pair{std::string(".js"), std::string("JavaScript")};
        if (has("bash") || has("sh")) return std::pair{std::string(".sh"), std::string("Shell")};
    }
    if (first == "fn " || first.starts_with("use ") || first.starts_with("mod ") || first.starts_with("fn "))
        return std::pair{std::string(".rs"), std::string("Rust")};
    if (first.starts_with("import ") || first.starts_with("from ")) {
        if (text.find("def ") != std::string_view::npos || text.find("class ") != std::string_view::npos)
            return std::pair{std::string(".py"), std::string("Python")};
        return std::pair{std::string(".ts"), std::string("TypeScript")};
    }
    return std::nullopt;
}

namespace {

// "v" followed by an unsigned decimal, one leading "+" allowed.
std::optional<std::uint64_t> version_number(std::string_view s) {
    if (!s.starts_with('v')) return std::nullopt;
    s.remove_prefix(1);
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    if (r.ec != std::errc{} || r.ptr != s.data() + s.size()) return std::nullopt;
    return v;
}

std::int64_t lines_not_in(const std::vector<std::string_view>& lines, const std::vector<std::string_view>& other) {
    std::unordered_set<std::string_view> set(other.begin(), other.end());
    std::int64_t n = 0;
    for (auto l : lines)
        if (!set.contains(l)) ++n;
    return n;
}

}  // namespace

std::optional<ParsedRecord> parse_file_version(const fs::path& path, std::string_view session_id,
                                               std::string_view user_id) {
    if (!path.has_filename()) return std::nullopt;
    std::string name = path.filename().string();
    if (!qm::utf8::is_valid(name)) return std::nullopt;
    auto at = name.rfind('@');
    if (at == std::string::npos) return std::nullopt;
    auto version = version_number(std::string_view(name).substr(at + 1));
    if (!version) return std::nullopt;

    FileEditRecord r;
    r.session_id = std::string(session_id);
    r.user_id = std::string(user_id);
    r.file_path = name;
    r.file_hash = name.substr(0, at);
    r.version = static_cast<std::int32_t>(static_cast<std::uint32_t>(*version));
    r.ts = file_mtime(path);
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) r.file_size_bytes = static_cast<std::int64_t>(st.st_size);

    auto current = fs_util::read_text(path);
    if (*version > 1) {
        if (current) {
            auto prev_path = path.parent_path() / (r.file_hash + "@v" + std::to_string(*version - 1));
            std::string prev = fs_util::read_text(prev_path).value_or("");
            auto cur_lines = split_lines(*current);
            auto prev_lines = split_lines(prev);
            r.lines_added = lines_not_in(cur_lines, prev_lines);
            r.lines_removed = lines_not_in(prev_lines, cur_lines);
        }
    } else {
        if (current) r.lines_added = static_cast<std::int64_t>(split_lines(*current).size());
        r.lines_removed = 0;
    }
    if (current) {
        if (auto g = guess_language(*current)) {
            r.file_extension = g->first;
            r.language = g->second;
        }
    }
    return r;
}

namespace {

constexpr std::string_view kDebugPattern = R"(^(\d{4}-\d{2}-\d{2}T[\d:.]+Z)\s+\[(\w+)\]\s+(?:\[([^\]]+)\]\s+)?(.*)$)";

pcre2_code* debug_pattern() {
    static pcre2_code* code = [] {
        int err = 0;
        PCRE2_SIZE off = 0;
        pcre2_code* c = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kDebugPattern.data()), kDebugPattern.size(),
                                      PCRE2_UTF | PCRE2_UCP, &err, &off, nullptr);
        if (c) pcre2_jit_compile(c, PCRE2_JIT_COMPLETE);
        return c;
    }();
    return code;
}

}  // namespace

std::optional<ParsedRecord> parse_debug_line(std::string_view line, std::string_view session_id,
                                             std::string_view user_id) {
    line = qm::text::trim(line);
    if (line.empty()) return std::nullopt;
    pcre2_code* re = debug_pattern();
    if (!re) return std::nullopt;
    struct MatchData {
        pcre2_match_data* md;
        ~MatchData() { pcre2_match_data_free(md); }
    };
    thread_local MatchData m{pcre2_match_data_create(8, nullptr)};
    int rc = pcre2_match(re, reinterpret_cast<PCRE2_SPTR>(line.data()), line.size(), 0, 0, m.md, nullptr);
    if (rc < 0) return std::nullopt;
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(m.md);
    auto group = [&](int i) -> std::optional<std::string_view> {
        if (i >= rc || ov[2 * i] == PCRE2_UNSET) return std::nullopt;
        return line.substr(ov[2 * i], ov[2 * i + 1] - ov[2 * i]);
    };
    auto ts = qm::time_text::parse_log_time(group(1).value_or(""));
    if (!ts) return std::nullopt;
    DebugLogRecord r;
    r.session_id = std::string(session_id);
    r.user_id = std::string(user_id);
    r.ts = *ts;
    r.log_level = std::string(group(2).value_or(""));
    if (auto c = group(3)) r.log_component = std::string(*c);
    r.log_message = std::string(group(4).value_or(""));
    return r;
}

std::optional<ParsedRecord> parse_telemetry_line(std::string_view line, std::string_view user_id) {
    line = qm::text::trim(line);
    if (line.empty()) return std::nullopt;
    auto doc = json::parse(line);
    if (!doc) return std::nullopt;
    auto data = json::member(*doc, "event_data");
    if (!data) return std::nullopt;
    auto name = json::str(*data, "event_name");
    if (!name) return std::nullopt;
    auto when = json::str(*data, "client_timestamp");
    if (!when) return std::nullopt;
    auto ts = qm::time_text::parse_log_time(*when);
    if (!ts) return std::nullopt;
    TelemetryRecord r;
    r.event_name = std::string(*name);
    r.session_id = json::text(*data, "session_id").value_or("unknown");
    r.ts = *ts;
    r.model = json::text(*data, "model");
    r.device_id = json::text(*data, "device_id");
    r.user_type = json::text(*data, "user_type");
    r.entrypoint = json::text(*data, "entrypoint");
    r.is_interactive = json::boolean(*data, "is_interactive");
    if (auto env = json::member(*data, "env")) {
        r.cc_version = json::text(*env, "version");
        r.platform = json::text(*env, "platform");
    }
    r.betas = json::text(*data, "betas");
    r.metadata_json = json::text(*data, "additional_metadata");
    r.user_id = std::string(user_id);
    return r;
}

}  // namespace sessionferry::parser
