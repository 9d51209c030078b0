#include "src/ingest/source_reader.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/logging.hpp"
#include "common/utf8.hpp"
#include "src/ingest/kind_readers.hpp"
#include "src/ingest/session_parser.hpp"
#include "src/ingest/sql_insert.hpp"

namespace ingest::orchestrator {
namespace {

constexpr std::string_view kTarget = "quillmarsh_desktop::ingest";
constexpr std::size_t kReadBuffer = 8192;

struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Seeds version, branch and working directory from the newest stored row, so a resumed
// transcript keeps what its earlier lines set.
void restore_context(duckdb_ffi::Connection& conn, ClaudeParseContext& ctx) {
    auto result =
        conn.query_rows("SELECT cc_version, git_branch, project_path FROM claude_conversations WHERE session_id = " +
                        sql_insert::quote_literal(ctx.session_id) + " ORDER BY ts DESC LIMIT 1");
    if (!result || result->rows.empty() || result->rows[0].size() < 3) return;
    const auto& row = result->rows[0];
    auto non_empty = [](const nlohmann::json& v) { return v.is_string() && !v.get_ref<const std::string&>().empty(); };
    if (non_empty(row[0])) ctx.version = row[0].get<std::string>();
    if (non_empty(row[1])) ctx.git_branch = row[1].get<std::string>();
    if (non_empty(row[2])) ctx.cwd = row[2].get<std::string>();
}

qm::Result<ParsedSource> read_claude_session(duckdb_ffi::Connection& conn, const SourceFile& source,
                                             std::uint64_t start_offset, const std::string& user_id) {
    ClaudeParseContext ctx;
    ctx.session_id = transcript_session_id(source.path);
    ctx.cwd = transcript_project(source.path);
    ctx.user_id = user_id;

    SeenKeys seen;
    ParsedSource parsed;
    bool restored = start_offset == 0;
    auto offset = read_complete_lines(source.path, start_offset, "Error reading line, stopping",
                                      [&](std::string_view line, std::uint64_t) {
                                          if (!restored) {
                                              restore_context(conn, ctx);
                                              restored = true;
                                          }
                                          for (auto& row : parse_claude_session_line(line, ctx))
                                              push_unseen(std::move(row), seen, parsed.rows);
                                      });
    if (!offset) return std::unexpected(offset.error());
    for (auto& call : drain_pending_tool_calls(ctx)) push_unseen(std::move(call), seen, parsed.rows);
    parsed.new_offset = *offset;
    return parsed;
}

}  // namespace

std::string transcript_session_id(const std::filesystem::path& path) {
    std::string stem = path.stem().native();
    return !stem.empty() && qm::utf8::is_valid(stem) ? stem : "unknown";
}

std::string transcript_project(const std::filesystem::path& path) {
    bool after_projects = false;
    for (const auto& part : path) {
        if (after_projects) return qm::utf8::lossy(part.native());
        after_projects = part == "projects";
    }
    return "unknown";
}

qm::Result<std::uint64_t> read_complete_lines(const std::filesystem::path& path, std::uint64_t start_offset,
                                              std::string_view stop_message, const LineHandler& on_line) {
    Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) return qm::fail("Failed to open " + path.string() + ": " + std::strerror(errno));
    if (start_offset > 0 && ::lseek(file.fd, static_cast<off_t>(start_offset), SEEK_SET) < 0)
        return qm::fail("Failed to seek to offset " + std::to_string(start_offset) + ": " + std::strerror(errno));

    std::uint64_t position = start_offset;
    std::string line;
    char buf[kReadBuffer];
    for (;;) {
        ssize_t n = ::read(file.fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            qm::log::warn(kTarget, stop_message, {{"path", path.string()}, {"error", std::strerror(errno)}});
            break;
        }
        if (n == 0) break;  // whatever is left in `line` has no line feed yet
        const char* p = buf;
        const char* end = buf + n;
        while (p < end) {
            const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
            if (!nl) {
                line.append(p, end);
                break;
            }
            line.append(p, nl + 1);
            p = nl + 1;
            const std::uint64_t line_start = position;
            position += line.size();
            // A bad line must not pin the offset: later lines of a live log still load.
            if (auto bad = qm::utf8::first_invalid(line)) {
                qm::log::warn(kTarget, "Skipping line that is not valid UTF-8",
                              {{"path", path.string()}, {"offset", line_start}, {"byte", line_start + *bad}});
            } else {
                on_line(line, position);
            }
            line.clear();
        }
    }
    return position;
}

bool has_reader(SourceKind) {
    return true;
}

qm::Result<ParsedSource> parse_source_file(duckdb_ffi::Connection& conn, const SourceFile& source,
                                           std::uint64_t start_offset, const std::string& user_id,
                                           const CodexForkContexts& fork_contexts, const CodexUsageKeys& usage_keys) {
    switch (source.kind) {
        case SourceKind::ClaudeSession:
            return read_claude_session(conn, source, start_offset, user_id);
        default:
            return read_by_kind(conn, source, start_offset, user_id, fork_contexts, usage_keys);
    }
}

}  // namespace ingest::orchestrator
