#include "sessionferry/src/ingestion/backfill.hpp"

#include "common/logging.hpp"
#include "common/utf8.hpp"
#include "sessionferry/src/parser/files.hpp"
#include "sessionferry/src/parser/session.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>

namespace sessionferry::ingestion {

namespace fs = std::filesystem;
using namespace records;

namespace {

constexpr std::string_view kTarget = "sessionferry::ingestion::backfill";
constexpr std::size_t kReadBuffer = 64 * 1024;

bool present(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::status(p, ec)) && !ec;
}

}  // namespace

std::string path_text(const fs::path& p) {
    return qm::utf8::lossy(p.string());
}

std::vector<fs::path> list_files(const fs::path& dir, std::string_view suffix, bool recursive) {
    std::vector<fs::path> out;
    std::error_code ec;
    std::vector<fs::directory_entry> entries;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
    for (const auto& e : entries) {
        std::error_code ec2;
        bool is_dir = e.is_directory(ec2);
        std::string name = e.path().filename().string();
        if (!is_dir && name.size() > suffix.size() && name.ends_with(suffix) && e.is_regular_file(ec2))
            out.push_back(e.path());
        if (is_dir && recursive) {
            auto sub = list_files(e.path(), suffix, true);
            out.insert(out.end(), sub.begin(), sub.end());
        }
    }
    return out;
}

Backfiller::Backfiller(const Config& config, SenderHandle sender, BackfillOptions options)
    : claude_dir_(claude_root(config)),
      state_path_(state::BackfillState::default_path()),
      user_id_(config.user.user_id),
      writer_(std::move(sender), config.collector.batch_size, config.collector.flush_interval_ms),
      state_(state::BackfillState::load(state_path_).value_or(state::BackfillState{})),
      options_(options) {}

void Backfiller::set_pending_offset(std::string_view topic, std::string_view path, std::uint64_t offset) {
    pending_[{std::string(topic), std::string(path)}] = offset;
}

void Backfiller::commit_pending_offsets(std::string_view topic) {
    for (auto it = pending_.begin(); it != pending_.end();) {
        if (it->first.first == topic) {
            state_.set_offset(topic, it->first.second, it->second);
            it = pending_.erase(it);
        } else {
            ++it;
        }
    }
}

void Backfiller::drop_pending_offsets(std::string_view topic) {
    std::erase_if(pending_, [&](const auto& kv) { return kv.first.first == topic; });
}

std::string Backfiller::extract_project_path(const fs::path& file) {
    if (!file.has_parent_path()) return "";
    for (fs::path dir = file.parent_path(); dir.has_parent_path() && dir != dir.parent_path(); dir = dir.parent_path())
        if (dir.parent_path().filename() == "projects") return path_text(dir);
    return path_text(file.parent_path());
}

void Backfiller::write(ParsedRecord record, const std::string& source) {
    if (auto r = writer_.write(std::move(record)); !r) {
        report_.errors.emplace_back(source, r.error().message);
        step_write_failed_ = true;
    }
}

template <class OnLine>
void Backfiller::read_line_source(std::string_view topic, const fs::path& file, bool force, OnLine&& on_line) {
    std::string key = path_text(file);
    std::uint64_t start = force ? 0 : state_.offset_for(topic, key);
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        report_.errors.emplace_back(key, std::strerror(errno));
        return;
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) return;
    if (start >= static_cast<std::uint64_t>(st.st_size)) return;
    if (start > 0 && ::lseek(fd, static_cast<off_t>(start), SEEK_SET) < 0) return;

    std::uint64_t position = start;  // end of the last complete line handed on
    std::string carry;
    std::vector<char> buf(kReadBuffer);
    for (;;) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            report_.errors.emplace_back(key, std::strerror(errno));
            break;
        }
        if (n == 0) break;  // a last line without its line feed may still be being written
        std::string_view chunk(buf.data(), static_cast<std::size_t>(n));
        while (!chunk.empty()) {
            auto nl = chunk.find('\n');
            if (nl == std::string_view::npos) {
                carry.append(chunk);
                break;
            }
            std::string_view line;
            if (carry.empty()) {
                line = chunk.substr(0, nl + 1);
            } else {
                carry.append(chunk.substr(0, nl + 1));
                line = carry;
            }
            chunk.remove_prefix(nl + 1);
            position += line.size();
            if (!qm::utf8::is_valid(line)) {
                // Skipped for good: stopping here would stall the file at this line on every run.
                qm::log::warn(kTarget, fmt::format("Skipping a line that is not valid UTF-8 in {} at byte {}", key,
                                                   position - line.size()));
            } else if (auto trimmed = parser::json::trim(line); !trimmed.empty()) {
                on_line(trimmed);
            }
            carry.clear();
        }
    }
    report_.bytes_read += position - start;
    set_pending_offset(topic, key, position);
}

template <class Parse>
void Backfiller::read_whole_file(std::string_view topic, const fs::path& file, bool force, Parse&& parse) {
    std::string key = path_text(file);
    if (!force && state_.offset_for(topic, key) != 0) return;
    std::error_code ec;
    auto size = fs::file_size(file, ec);
    if (ec) size = 0;
    auto records = parse(file);
    report_.bytes_read += size;
    for (auto& r : records) write(std::move(r), key);
    set_pending_offset(topic, key, size);
}

void Backfiller::scan_conversations(bool force) {
    fs::path projects = claude_dir_ / "projects";
    if (!present(projects)) return;
    for (const auto& file : list_files(projects, ".jsonl", true)) {
        auto rel = file.lexically_relative(projects);
        std::optional<fs::path> session_dir;
        fs::path walk;
        fs::path prev;
        for (const auto& part : rel.parent_path()) {
            if (part == "subagents") session_dir = prev;
            prev = part;
        }
        if (session_dir) {
            std::string key = path_text(file);
            std::uint64_t start = force ? 0 : state_.offset_for(topics::subagents, key);
            std::error_code ec;
            auto size = fs::file_size(file, ec);
            if (ec || start >= size) continue;
            std::string parent = session_dir->empty() ? "unknown" : parser::name_or_unknown(*session_dir);
            auto records = parser::parse_subagent_file(file, parent, user_id_);
            report_.bytes_read += size;
            for (auto& r : records) write(std::move(r), "write");
            set_pending_offset(topics::subagents, key, size);
            continue;
        }
        SessionContext ctx;
        ctx.session_id = parser::file_stem_or_unknown(file);
        ctx.project_path = extract_project_path(file);
        ctx.user_id = user_id_;
        std::string key = path_text(file);
        read_line_source(topics::conversations, file, force, [&](std::string_view line) {
            for (auto& r : parser::parse_session_line(line, ctx)) write(std::move(r), key);
        });
        for (auto& [id, call] : ctx.pending_tool_calls) write(ParsedRecord(std::move(call)), key);
    }
}

void Backfiller::scan_debug_logs(bool force) {
    fs::path dir = claude_dir_ / "debug";
    if (!present(dir)) return;
    for (const auto& file : list_files(dir, ".txt", false)) {
        std::string session = parser::file_stem_or_unknown(file);
        std::string key = path_text(file);
        read_line_source(topics::debug_logs, file, force, [&](std::string_view line) {
            if (auto r = parser::parse_debug_line(line, session, user_id_)) write(std::move(*r), key);
        });
    }
}

void Backfiller::scan_telemetry(bool force) {
    fs::path dir = claude_dir_ / "telemetry";
    if (!present(dir)) return;
    for (const auto& file : list_files(dir, ".json", false)) {
        std::string key = path_text(file);
        read_line_source(topics::telemetry, file, force, [&](std::string_view line) {
            if (auto r = parser::parse_telemetry_line(line, user_id_)) write(std::move(*r), key);
        });
    }
}

void Backfiller::scan_file_edits(bool force) {
    fs::path dir = claude_dir_ / "file-history";
    if (!present(dir)) return;
    std::error_code ec;
    for (fs::directory_iterator sessions(dir, ec), end; !ec && sessions != end; sessions.increment(ec)) {
        std::error_code ec2;
        if (!sessions->is_directory(ec2)) continue;
        std::string session = parser::name_or_unknown(sessions->path().filename());
        for (fs::directory_iterator files(sessions->path(), ec2); !ec2 && files != end; files.increment(ec2)) {
            std::error_code ec3;
            if (!files->is_regular_file(ec3)) continue;
            const fs::path file = files->path();
            std::string key = path_text(file);
            if (!force && state_.offset_for(topics::file_edits, key) != 0) continue;
            auto rec = parser::parse_file_version(file, session, user_id_);
            if (!rec) continue;  // looked at again next time
            auto size = fs::file_size(file, ec3);
            if (ec3) size = 0;
            report_.bytes_read += size;
            write(std::move(*rec), key);
            set_pending_offset(topics::file_edits, key, size);
        }
    }
}

void Backfiller::scan_tasks(bool force) {
    auto run = [&](const char* sub, const char* suffix, bool recursive, auto parse) {
        fs::path dir = claude_dir_ / sub;
        if (!present(dir)) return;
        for (const auto& file : list_files(dir, suffix, recursive))
            read_whole_file(topics::tasks, file, force, [&](const fs::path& p) { return parse(p, user_id_); });
    };
    run("tasks", ".json", true, parser::parse_task_file);
    run("todos", ".json", false, parser::parse_todo_file);
    run("plans", ".md", false, parser::parse_plan_file);
}

void Backfiller::scan_usage(std::string_view topic, const char* file, bool force) {
    fs::path p = claude_dir_ / file;
    if (!present(p)) return;
    read_whole_file(topic, p, force, [&](const fs::path& f) {
        return topic == topics::costs ? parser::parse_cost_cache(f, user_id_) : parser::parse_stats_cache(f, user_id_);
    });
}

void Backfiller::scan_prompts(bool force) {
    fs::path p = claude_dir_ / "history.jsonl";
    if (!present(p)) return;
    std::string key = path_text(p);
    read_line_source(topics::prompts, p, force, [&](std::string_view line) {
        if (auto r = parser::parse_history_line(line, user_id_)) write(std::move(*r), key);
    });
}

qm::Result<BackfillReport> Backfiller::run(const std::optional<std::string>& topic, bool force) {
    auto lock = state::StateLock::try_lock(state_path_);
    if (!lock) {
        const auto& m = lock.error().message;
        if (m.starts_with("Failed to acquire state lock")) return std::unexpected(lock.error());
        return qm::fail("Failed to acquire state lock", m);
    }
    if (!*lock)
        return qm::fail(
            "Another sessionferry process is running (state lock held). Stop it first or wait for it to finish.");

    state_ = state::BackfillState::load(state_path_).value_or(state::BackfillState{});
    auto started = std::chrono::steady_clock::now();
    report_ = BackfillReport{};
    pending_.clear();
    qm::log::info(kTarget, fmt::format("Starting backfill from {} (force={})", path_text(claude_dir_), force));

    std::string preflight_topic = topic.value_or(std::string(topics::conversations));
    if (auto r = writer_.sender()->preflight_check(preflight_topic); !r)
        return qm::fail(
            fmt::format("Preflight check failed for '{}': {}. Run 'sessionferry setup' or check server connectivity.",
                        preflight_topic, r.error().message));

    auto costs = [](Backfiller* b, bool f) { b->scan_usage(topics::costs, "readout-cost-cache.json", f); };
    auto activity = [](Backfiller* b, bool f) { b->scan_usage(topics::activity, "stats-cache.json", f); };
    const std::vector<std::pair<std::string_view, std::function<void(Backfiller*, bool)>>> steps = {
        {topics::conversations, &Backfiller::scan_conversations},
        {topics::debug_logs, &Backfiller::scan_debug_logs},
        {topics::telemetry, &Backfiller::scan_telemetry},
        {topics::file_edits, &Backfiller::scan_file_edits},
        {topics::tasks, &Backfiller::scan_tasks},
        {topics::costs, costs},
        {topics::activity, activity},
        {topics::prompts, &Backfiller::scan_prompts},
    };
    for (const auto& [step_topic, scan] : steps) {
        if (topic && *topic != step_topic) continue;
        report_.topics_processed.emplace_back(step_topic);
        step_write_failed_ = false;
        scan(this, force);
        auto flushed = writer_.flush_all();
        bool is_conversations = step_topic == topics::conversations;
        if (!flushed || step_write_failed_) {
            // Records of this step may not have left: keep the old offsets so the next run reads them again.
            if (!flushed)
                report_.errors.emplace_back(std::string(step_topic), "flush failed: " + flushed.error().message);
            drop_pending_offsets(step_topic);
            if (is_conversations) drop_pending_offsets(topics::subagents);
            continue;
        }
        commit_pending_offsets(step_topic);
        if (is_conversations) commit_pending_offsets(topics::subagents);
        if (!options_.persist_state) continue;
        if (auto saved = state_.save(state_path_); !saved)
            qm::log::warn(kTarget, fmt::format("Failed to save state after {}: {}", step_topic, saved.error().message));
    }
    if (auto closed = writer_.close(); !closed) report_.errors.emplace_back("close", closed.error().message);
    report_.records_sent = writer_.records_sent();
    report_.batches_sent = writer_.batches_sent();
    report_.elapsed_secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    qm::log::info(kTarget, fmt::format("Backfill complete: {} records in {} batches, {:.2f}s", report_.records_sent,
                                       report_.batches_sent, report_.elapsed_secs));
    return report_;
}

}  // namespace sessionferry::ingestion
