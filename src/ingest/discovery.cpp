/*
 * Finds the files under a Claude folder that can be ingested and describes each by kind, session,
 * size and modification time. discover_sources first gathers candidates from the directory
 * listings alone, then reads their metadata in a second step that may use several threads, and
 * drops those that are gone or are not regular files. Folders and files that cannot be read are
 * left out without an error to the caller. The remaining functions answer small questions about a
 * source, such as its name for display or whether its kind is append-only.
 */
#include "src/ingest/discovery.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "common/logging.hpp"
#include "common/parallel_for.hpp"
#include "common/utf8.hpp"

namespace ingest::orchestrator {
namespace fs = std::filesystem;
namespace {

// From the listing's own file type where it has one, without a look of its own at the file:
// every source gets one at its stat, and a folder of many sources would pay twice.
bool is_dir(const fs::directory_entry& e) {
    // With an error code the query returns false instead of throwing, so an entry that cannot be
    // examined passes as a file and is left for stat_source to reject.
    std::error_code ec;
    return e.is_directory(ec);
}

// The comparison is exact and includes the dot: "a.JSONL" does not match ".jsonl", and neither
// does a file named just ".jsonl", whose extension is empty.
bool has_extension(const fs::path& p, std::string_view ext) {
    return p.extension().native() == ext;
}

std::optional<std::string> utf8_name(const fs::path& p) {
    std::string s = p.native();
    if (s.empty() || !qm::utf8::is_valid(s)) return std::nullopt;
    return s;
}

// Entries of a folder in listing order; errors end the listing quietly.
std::vector<fs::directory_entry> list(const fs::path& dir) {
    // The listing is complete before the caller goes on, so walk_projects holds no open directory
    // while it descends. A missing folder gives an empty list, and an error midway keeps the
    // entries read so far.
    std::vector<fs::directory_entry> out;
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) out.push_back(*it);
    return out;
}

// A source found in a listing, before its metadata is read.
struct Found {
    SourceKind kind;
    fs::path path;
    // Taken from a folder or file name. Empty for kinds that get no session from their path, and
    // for file-history and tasks folders whose name is not valid UTF-8.
    std::optional<std::string> session_id;
};

void add(std::vector<Found>& out, SourceKind kind, const fs::path& p, std::optional<std::string> session_id = {}) {
    out.push_back({kind, p, std::move(session_id)});
}

void walk_projects(const fs::path& dir, std::vector<Found>& out, Visited& visited) {
    // Directory links are followed, so a link back to a parent would recurse without end if
    // visited folders were not remembered.
    if (!first_visit(dir, visited)) return;
    for (const auto& entry : list(dir)) {
        if (is_dir(entry)) {
            if (entry.path().filename() == "subagents") {
                // The session is the folder that holds "subagents":
                // projects/p/abc/subagents/x.jsonl belongs to "abc". That folder is only listed,
                // not walked, so deeper levels are ignored.
                auto owner = utf8_name(dir.filename()).value_or("unknown");
                for (const auto& f : list(entry))
                    if (!is_dir(f) && has_extension(f, ".jsonl")) add(out, SourceKind::Subagent, f, owner);
            } else {
                walk_projects(entry, out, visited);
            }
        } else if (has_extension(entry, ".jsonl")) {
            add(out, SourceKind::ClaudeSession, entry);
        }
    }
}

void files_with_extension(const fs::path& dir, std::string_view ext, SourceKind kind, std::vector<Found>& out) {
    for (const auto& f : list(dir)) {
        if (is_dir(f) || !has_extension(f, ext)) continue;
        std::optional<std::string> session;
        // A debug log is named after its session, so abc.txt gives "abc".
        if (kind == SourceKind::DebugLog) session = utf8_name(f.path().stem()).value_or("unknown");
        add(out, kind, f, std::move(session));
    }
}

}  // namespace

// Identifies a folder by device and inode, so two paths to the same folder count once. A folder
// that cannot be examined also yields false and is skipped.
bool first_visit(const fs::path& dir, Visited& visited) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return false;
    return visited.insert({st.st_dev, st.st_ino}).second;
}

// Kinds that are not listed fall to the default, so a new one counts as not append-only until it
// is added here.
bool is_append_only(SourceKind kind) {
    switch (kind) {
        case SourceKind::ClaudeSession:
        case SourceKind::Telemetry:
        case SourceKind::DebugLog:
        case SourceKind::CodexRollout:
        case SourceKind::CodexHistory:
            return true;
        default:
            return false;
    }
}

const char* kind_name(SourceKind kind) {
    // Indexed by the enum's numeric value without a range check: the names must follow the order
    // of SourceKind, and a new kind needs its name at the same position.
    static constexpr const char* names[] = {"ClaudeSession", "Subagent", "FileHistory", "Telemetry",    "DebugLog",
                                            "Tasks",         "Todos",    "Plans",       "CodexRollout", "CodexHistory"};
    return names[static_cast<int>(kind)];
}

namespace {

constexpr std::string_view kDiscoveryTarget = "quillmarsh_desktop::ingest";

// The metadata of a regular file; a path that exists as anything else is reported.
bool stat_regular(const fs::path& path, struct stat& st) {
    // A path that has vanished since the listing is no cause for a warning. Links are followed, so
    // a link to a regular file passes.
    if (::stat(path.c_str(), &st) != 0) return false;
    if (S_ISREG(st.st_mode)) return true;
    qm::log::warn(kDiscoveryTarget, "Skipping source that is not a regular file", {{"path", path_text(path)}});
    return false;
}

}  // namespace

bool is_regular_source(const fs::path& path) {
    struct stat st {};
    return stat_regular(path, st);
}

std::optional<SourceFile> stat_source(SourceKind kind, const fs::path& path, std::optional<std::string> session_id) {
    struct stat st {};
    if (!stat_regular(path, st)) return std::nullopt;
    SourceFile f;
    f.kind = kind;
    f.session_id = std::move(session_id);
    f.path = path;
    f.size = static_cast<std::uint64_t>(st.st_size);
    f.modified = Timestamp{std::chrono::seconds{st.st_mtim.tv_sec} + std::chrono::nanoseconds{st.st_mtim.tv_nsec}};
    return f;
}

std::vector<SourceFile> discover_sources(const fs::path& claude_dir) {
    std::vector<Found> out;
    Visited visited;
    walk_projects(claude_dir / "projects", out, visited);

    for (const auto& d : list(claude_dir / "file-history")) {
        if (!is_dir(d)) continue;
        auto session = utf8_name(d.path().filename());
        for (const auto& f : list(d)) {
            const std::string name = f.path().filename().native();
            // Both characters may stand anywhere in the name, as in "abc@v2"; their order is not
            // checked.
            if (is_dir(f) || name.find('@') == std::string::npos || name.find('v') == std::string::npos) continue;
            add(out, SourceKind::FileHistory, f, session);
        }
    }

    files_with_extension(claude_dir / "telemetry", ".json", SourceKind::Telemetry, out);
    files_with_extension(claude_dir / "debug", ".txt", SourceKind::DebugLog, out);

    for (const auto& d : list(claude_dir / "tasks")) {
        if (!is_dir(d)) continue;
        auto session = utf8_name(d.path().filename());
        for (const auto& f : list(d))
            if (!is_dir(f) && has_extension(f, ".json")) add(out, SourceKind::Tasks, f, session);
    }

    files_with_extension(claude_dir / "todos", ".json", SourceKind::Todos, out);
    files_with_extension(claude_dir / "plans", ".md", SourceKind::Plans, out);

    // One look at each file's metadata, on several threads when there are many: a tree of
    // thousands of small transcripts spends a pass with nothing new mostly here.
    std::vector<std::optional<SourceFile>> stated(out.size());
    // hardware_concurrency may return 0 when the number is unknown, hence the lower bound of 1.
    const std::size_t threads = out.size() >= 256 ? std::clamp(std::thread::hardware_concurrency(), 1u, 8u) : 1;
    qm::parallel_for(out.size(), threads, [&](std::size_t i) {
        // Each index touches only its own slot and its own candidate, so no lock is needed and the
        // results keep the listing order whichever thread finishes first.
        stated[i] = stat_source(out[i].kind, out[i].path, std::move(out[i].session_id));
    });
    std::vector<SourceFile> sources;
    sources.reserve(stated.size());
    for (auto& s : stated)
        if (s) sources.push_back(std::move(*s));
    return sources;
}

std::string format_modified_time(Timestamp modified) {
    using namespace std::chrono;
    auto secs = floor<seconds>(modified);
    // Times before 1970 are all shown as the epoch.
    if (secs.time_since_epoch().count() < 0) return "1970-01-01 00:00:00+00";
    auto day = floor<days>(secs);
    year_month_day ymd{day};
    // What is left after whole days is the time of day in UTC: 90061 seconds are one day and 3661
    // seconds, giving 1970-01-02 01:01:01+00.
    hh_mm_ss hms{secs - day};
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}+00", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                       hms.minutes().count(), hms.seconds().count());
}

// A native path is raw bytes and need not be UTF-8, so this text is for display; file access keeps
// using the path itself.
std::string path_text(const fs::path& path) {
    return qm::utf8::lossy(path.native());
}

}  // namespace ingest::orchestrator
