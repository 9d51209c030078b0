#include "sessionferry/src/ingestion/backfill.hpp"

#include "common/logging.hpp"
#include "common/utf8.hpp"
#include "common/uuid.hpp"
#include "sessionferry/src/ingestion/file_identity.hpp"
#include "sessionferry/src/ingestion/line_reader.hpp"
#include "sessionferry/src/ingestion/progress.hpp"
#include "sessionferry/src/ingestion/transcript_reader.hpp"
#include "sessionferry/src/log_text.hpp"
#include "sessionferry/src/parser/files.hpp"
#include "sessionferry/src/parser/json.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <utility>

namespace sessionferry::ingestion {

namespace fs = std::filesystem;
using namespace records;

namespace {

constexpr std::string_view kBackfillTarget = "sessionferry::ingestion::backfill";

bool present(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::status(p, ec)) && !ec;
}

using Visited = std::set<std::pair<dev_t, ino_t>>;

// False when the folder was listed already (reached again through a link).
bool first_visit(const fs::path& dir, Visited& visited) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return false;
    return visited.insert({st.st_dev, st.st_ino}).second;
}

void list_into(const fs::path& dir, std::string_view suffix, bool recursive, Visited& visited,
               std::vector<fs::path>& out) {
    if (!first_visit(dir, visited)) return;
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
        if (is_dir && recursive) list_into(e.path(), suffix, true, visited, out);
    }
}

}  // namespace

// "N files, M records" on standard error, rewritten in place a few times a second.
class Backfiller::Progress {
   public:
    explicit Progress(bool wanted) : on_(wanted && ::isatty(STDERR_FILENO)) {}
    ~Progress() {
        if (on_ && shown_) std::fputs("\r\x1b[K", stderr);
    }
    void file_done(std::uint64_t records) {
        ++files_;
        if (!on_) return;
        auto now = std::chrono::steady_clock::now();
        if (now - last_ < std::chrono::milliseconds(200)) return;
        last_ = now;
        shown_ = true;
        std::fprintf(stderr, "\r\x1b[K  %llu files, %llu records", static_cast<unsigned long long>(files_),
                     static_cast<unsigned long long>(records));
        std::fflush(stderr);
    }

   private:
    bool on_;
    bool shown_ = false;
    std::uint64_t files_ = 0;
    std::chrono::steady_clock::time_point last_{};
};

std::size_t BackfillReport::errors_in(std::string_view topic) const {
    return static_cast<std::size_t>(
        std::count_if(errors.begin(), errors.end(), [&](const BackfillError& e) { return e.step == topic; }));
}

std::string path_text(const fs::path& p) {
    // Names that are not valid UTF-8 keep their invalid bytes as \xNN escapes, so that two
    // such files never share one entry of the state.
    const std::string& raw = p.native();
    if (qm::utf8::is_valid(raw)) return raw;
    std::string out;
    std::size_t i = 0;
    while (i < raw.size()) {
        auto bad = qm::utf8::first_invalid(std::string_view(raw).substr(i));
        if (!bad) {
            out.append(raw, i, std::string::npos);
            break;
        }
        out.append(raw, i, *bad);
        out += fmt::format("\\x{:02X}", static_cast<unsigned char>(raw[i + *bad]));
        i += *bad + 1;
    }
    return out;
}

std::vector<fs::path> list_files(const fs::path& dir, std::string_view suffix, bool recursive) {
    std::vector<fs::path> out;
    Visited visited;
    list_into(dir, suffix, recursive, visited, out);
    return out;
}

Backfiller::Backfiller(const Config& config, std::filesystem::path state_path, SenderHandle sender,
                       BackfillOptions options)
    : claude_dir_(claude_root(config)),
      state_path_(std::move(state_path)),
      user_id_(config.user.user_id),
      writer_(std::move(sender), config.collector.batch_size, config.collector.flush_interval_ms),
      options_(options),
      dead_letters_(std::make_unique<DeadLetters>(state_path_)) {
    writer_.stop_sending_after_a_timeout();
    writer_.set_observer({
        .settled =
            [this](std::string_view topic, std::span<const Origin> origins, const DeliveryError* e) {
                ledger_.settled(topic, origins, e);
                if (!e && reading_) reading_->confirmed(topic, origins);
                // Also while the writer waits for the server, as each batch is confirmed.
                record_progress();
            },
        .dead_letter = [this](const ParsedRecord& r, const Origin& o,
                              const DeliveryError& why) { dead_letters_->put(r, o, why); },
        // A save put off for its pace is made while the writer waits.
        .waiting = [this] { record_progress(); },
    });
}

Backfiller::~Backfiller() = default;

std::string Backfiller::extract_project_path(const fs::path& file) {
    return ingestion::extract_project_path(file);
}

void Backfiller::error(std::string source, std::string message) {
    report_.errors.push_back(BackfillError{std::move(source), std::move(message), step_});
}

SourceRef Backfiller::source(std::string_view file_topic, std::string key) {
    auto f = std::make_shared<SourceFile>();
    auto known = state_.files.find(key);
    f->identity = (known != state_.files.end() ? identity_text(known->second) : key) + key_salt_;
    f->key = std::move(key);
    f->topic = FileProgress(file_topic).file_topic();
    return f;
}

void Backfiller::write(ParsedRecord record, const Origin& origin) {
    if (stopped()) return;  // delivery has stopped
    ledger_.buffered(record.topic(), origin);
    // A failed batch may hold records of other files: the error names its topic.
    if (auto r = writer_.write(std::move(record), origin); !r) undelivered(r.error());
    record_progress();
}

void Backfiller::undelivered(const DeliveryError& e) {
    if (unanswered_) return;  // given up with the rest
    error(e.topic, "flush failed: " + e.message);
    if (!e.timed_out) return;
    // Every further batch would wait as long: nothing more is sent, what is on its way is
    // given up, and the run ends with what the server confirmed.
    unanswered_ = e.message;
    qm::log::warn(kBackfillTarget, "The server did not answer in time (" + e.message + "); stopping the backfill");
    writer_.give_up("the backfill stopped: " + e.message);
    // Calls left idle are given up too: closing them would wait for the same server.
    for (auto t : topics::all) writer_.sender()->abandon(t);
}

void Backfiller::read_to(const SourceRef& file, std::uint64_t end, std::optional<std::uint64_t> open_call) {
    // After a stop the records read last may not have reached the writer.
    if (stopped()) return;
    ledger_.read_to(file, end, open_call);
    record_progress();
}

void Backfiller::reading(const SourceRef& file, std::uint64_t at) {
    // Frozen at a stop: what follows was not handed over.
    if (reading_at_ && reading_at_->file == file && !stopped()) reading_at_->at = at;
}

void Backfiller::record_progress(bool now) {
    // Writing the whole state after every confirmed batch would cost more than the delivery:
    // saves come at most this often, so a crash sends again a few more batches at most.
    constexpr auto kSaveEvery = std::chrono::milliseconds(50);
    auto at = std::chrono::steady_clock::now();
    bool due = now || at - saved_at_ >= kSaveEvery;
    // The file being read counts as read as far as it was handed over, also in its middle.
    if (due && reading_at_ && !stopped())
        ledger_.read_to(reading_at_->file, reading_at_->at,
                        reading_at_->open_call ? reading_at_->open_call() : std::nullopt);
    for (const auto& a : ledger_.take_advanced())
        if (FileProgress(a.file->topic)
                .advance(state_, a.file->key, a.offset, a.held, a.open_call, a.lagging, a.beyond))
            unsaved_ = true;
    if (!unsaved_ || !options_.persist_state || save_error_ || !due) return;
    saved_at_ = at;
    unsaved_ = false;
    identities_changed_ = false;  // saved with the offsets
    if (auto saved = state_.save(state_path_); !saved)
        save_error_ = saved.error().message;
    else if (lines_)
        lines_->flush();  // after the offsets they must never run ahead of
}

std::optional<std::uint64_t> Backfiller::start_of(std::string_view file_topic, const std::string& key, int fd,
                                                  std::uint64_t size, bool force) {
    FileProgress progress(file_topic);
    // A file replaced, truncated or moved since it was read: what was recorded for it is
    // dropped or follows it.
    auto continuity = reconcile(state_, progress, key, fd, size, 0, lines_dir_ ? &*lines_dir_ : nullptr);
    if (continuity.changed) identities_changed_ = true;
    lines_ = std::move(continuity.lines);
    bool replaced = continuity.replaced;
    // Offsets dropped or cut are saved before the lines read from now on are recorded: records
    // that no longer match the old offsets must never stand beside them.
    if (replaced || continuity.cut_at) {
        unsaved_ = true;
        record_progress(true);
        if (save_error_) return std::nullopt;
    } else if (lines_) {
        lines_->flush();  // lines recorded for a file read before they were kept
    }
    if (force || replaced) return size == 0 ? std::nullopt : std::optional<std::uint64_t>(0);
    auto start = progress.read_start(state_, key);
    if (start >= size) return std::nullopt;
    return start;
}

void Backfiller::skipped_line(const std::string& key, std::uint64_t at, std::string_view why) {
    qm::log::warn(kBackfillTarget, fmt::format("Skipping a line in {} at byte {}: {}", log_safe(key), at, why));
    error(key, fmt::format("line at byte {} skipped: {}", at, why));
}

template <class Pass, class Done>
void Backfiller::read_guarded(std::string_view file_topic, const std::string& key, int fd, std::uint64_t start,
                              Pass&& pass, Done&& done) {
    const FileProgress progress(file_topic);
    std::set<ReadGuard::Record> skip;
    for (int round = 0;; ++round) {
        std::uint64_t from = round == 0 ? start : 0;
        auto file_ref = source(file_topic, key);
        auto opened = state_.files.find(key);
        std::optional<ReadGuard> guard;
        if (opened != state_.files.end()) guard.emplace(fd, opened->second, file_ref);
        reading_ = guard ? &*guard : nullptr;
        reading_at_.emplace(Reading{file_ref, from, {}});
        if (lines_) lines_->begin_read(from);
        LineScan scan = pass(from, file_ref, reading_, skip);
        reading_at_.reset();
        if (lines_ && !save_error_) lines_->flush();
        report_.bytes_read += scan.end - std::min(scan.end, from);
        if (stopped()) {
            // Read no further: what it stopped at is the next run's to send.
            reading_ = nullptr;
            return;
        }
        if (failed(scan)) error(key, scan.error);
        // The offset and identity are kept only for a file that still begins as it did.
        if (!guard || guard->unchanged()) {
            reading_ = nullptr;
            done(file_ref, from, scan);
            return;
        }
        // Rewritten in place: what was read may mix the old content and the new. The records
        // on their way settle first, so that those of the new content that arrived are known.
        if (auto flushed = writer_.flush_all(); !flushed)
            for (const auto& f : flushed.error()) undelivered(f);
        reading_ = nullptr;
        ledger_.forget(file_ref);
        progress.reset(state_, key);
        identities_changed_ = true;
        if (lines_) lines_->cut(0);
        if (round > 0) {
            // Read from its start once; the next run reads what it holds then.
            state_.files.erase(key);
            error(key, "rewritten again while it was read; the next run reads it from its start");
            return;
        }
        qm::log::warn(
            kBackfillTarget,
            fmt::format("{} was rewritten while it was read; reading it again from the start", log_safe(key)));
        skip = guard->confirmed_as_read();
        if (::lseek(fd, 0, SEEK_SET) != 0) {
            error(key, fmt::format("cannot read it again: {}", std::strerror(errno)));
            return;
        }
        struct stat st {};
        auto now = ::fstat(fd, &st) == 0 ? identify(fd, static_cast<std::uint64_t>(st.st_size)) : std::nullopt;
        if (now)
            state_.files[key] = *now;
        else
            state_.files.erase(key);
        unsaved_ = true;
        record_progress(true);
        if (save_error_) return;
    }
}

template <class OnLine>
void Backfiller::read_line_source(std::string_view topic, const fs::path& file, bool force, OnLine&& on_line) {
    if (stopped()) return;
    std::string key = path_text(file);
    auto f = qm::io::open_regular(file);
    if (!f) {
        error(key, f.error().message);
        return;
    }
    int fd = f->fd.get();
    auto start = start_of(topic, key, fd, f->size, force);
    if (!start) return;
    const FileProgress progress(topic);
    read_guarded(
        topic, key, fd, *start,
        [&](std::uint64_t from, const SourceRef& file_ref, ReadGuard* guard, const std::set<ReadGuard::Record>& skip) {
            return read_record_lines(
                fd, from,
                [&](std::string_view line, std::uint64_t line_start, std::uint64_t end) {
                    reading(file_ref, line_start);
                    if (guard) guard->line(line, line_start, end);
                    if (lines_) lines_->add(line, line_start, end);
                    // Lines delivered past the file's offset by an earlier run are passed over.
                    if (!force && progress.was_delivered(state_, topic, key, end)) return;
                    if (!skip.empty() && skip.contains({line_start, end, std::string(topic)})) return;
                    on_line(line, Origin{file_ref, line_start, end, line_digest(line)});
                },
                [&](std::uint64_t at, std::string_view why) { skipped_line(key, at, why); }, [&] { return stopped(); });
        },
        [&](const SourceRef& file_ref, std::uint64_t, const LineScan& scan) { read_to(file_ref, scan.end); });
    if (progress_) progress_->file_done(writer_.records_sent());
}

template <class Parse>
void Backfiller::read_whole_file(std::string_view topic, const fs::path& file, bool force, Parse&& parse) {
    if (stopped()) return;
    std::string key = path_text(file);
    if (!force && state_.offset_for(topic, key) != 0) return;
    std::error_code ec;
    auto size = fs::file_size(file, ec);
    if (ec) size = 0;
    auto records = parse(file);
    report_.bytes_read += size;
    auto file_ref = source(topic, key);
    for (auto& r : records) write(std::move(r), Origin{file_ref, 0, size});
    read_to(file_ref, size);
    if (progress_) progress_->file_done(writer_.records_sent());
}

void Backfiller::scan_transcript(const fs::path& file, bool force) {
    std::string key = path_text(file);
    const fs::path projects = claude_dir_ / "projects";
    std::optional<TranscriptReader> reader(std::in_place, file, projects, user_id_);
    const FileProgress progress = reader->progress();
    auto f = qm::io::open_regular(file);
    if (!f) {
        error(key, f.error().message);
        return;
    }
    int fd = f->fd.get();
    auto start = start_of(progress.file_topic(), key, fd, f->size, force);
    if (!start) return;
    // Each topic gets what it lacks of this file; a sub-agent file is read from its start
    // for the totals of its summary.
    auto missing = [&](std::string_view topic, std::uint64_t line_end) {
        return force || !progress.was_delivered(state_, topic, key, line_end);
    };
    bool fresh = true;
    read_guarded(
        progress.file_topic(), key, fd, *start,
        [&](std::uint64_t from, const SourceRef& file_ref, ReadGuard* guard, const std::set<ReadGuard::Record>& skip) {
            if (!fresh) reader.emplace(file, projects, user_id_);
            fresh = false;
            reading_at_->open_call = [&] { return reader->oldest_open_call(); };
            auto open_at = open_call_at(state_, key);
            return reader->read(
                fd, reader->subagent() ? 0 : from,
                [&](ParsedRecord r, const LineSpan& at) {
                    if (!skip.empty() && skip.contains({at.start, at.end, std::string(r.topic())})) return;
                    if (missing(r.topic(), at.end) || still_open(at, open_at))
                        write(std::move(r), Origin{file_ref, at.start, at.end, at.digest});
                },
                [&](std::uint64_t at, std::string_view why) { skipped_line(key, at, why); },
                [&](std::string_view line, std::uint64_t line_start, std::uint64_t end) {
                    reading(file_ref, line_start);
                    if (guard) guard->line(line, line_start, end);
                    if (lines_) lines_->add(line, line_start, end);
                },
                [&] { return stopped(); });
        },
        [&](const SourceRef& file_ref, std::uint64_t from, const LineScan& scan) {
            // A tool use whose result has not come yet waits for it, as `watch` does.
            std::optional<std::uint64_t> open_call;
            if (options_.send_open_calls) {
                for (auto& [call, since] : reader->take_pending_tool_calls())
                    if (missing(topics::tool_calls, since.end))
                        write(ParsedRecord(std::move(call)), Origin{file_ref, since.start, since.end, since.digest});
            } else {
                open_call = reader->oldest_open_call();
            }
            if (auto summary = reader->summary(); summary && missing(topics::subagents, scan.end))
                write(ParsedRecord(std::move(*summary)), Origin{file_ref, from, scan.end});
            read_to(file_ref, scan.end, open_call);
        });
    if (progress_) progress_->file_done(writer_.records_sent());
}

void Backfiller::scan_conversations(bool force) {
    fs::path projects = claude_dir_ / "projects";
    if (!present(projects)) return;
    for (const auto& file : list_files(projects, ".jsonl", true)) {
        if (stopped()) return;
        scan_transcript(file, force);
    }
}

void Backfiller::scan_debug_logs(bool force) {
    fs::path dir = claude_dir_ / "debug";
    if (!present(dir)) return;
    for (const auto& file : list_files(dir, ".txt", false)) {
        std::string session = parser::file_stem_or_unknown(file);
        std::string key = path_text(file);
        read_line_source(topics::debug_logs, file, force, [&](std::string_view line, const Origin& at) {
            if (auto r = parser::parse_debug_line(line, session, user_id_)) write(std::move(*r), at);
        });
    }
}

void Backfiller::scan_telemetry(bool force) {
    fs::path dir = claude_dir_ / "telemetry";
    if (!present(dir)) return;
    for (const auto& file : list_files(dir, ".json", false)) {
        std::string key = path_text(file);
        read_line_source(topics::telemetry, file, force, [&](std::string_view line, const Origin& at) {
            if (auto r = parser::parse_telemetry_line(line, user_id_)) write(std::move(*r), at);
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
            if (stopped()) return;
            if (!files->is_regular_file(ec3)) continue;
            const fs::path file = files->path();
            std::string key = path_text(file);
            if (!force && state_.offset_for(topics::file_edits, key) != 0) continue;
            auto rec = parser::parse_file_version(file, session, user_id_);
            if (!rec) continue;  // looked at again next time
            auto size = fs::file_size(file, ec3);
            if (ec3) size = 0;
            report_.bytes_read += size;
            auto file_ref = source(topics::file_edits, key);
            write(std::move(*rec), Origin{file_ref, 0, size});
            read_to(file_ref, size);
            if (progress_) progress_->file_done(writer_.records_sent());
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
    read_line_source(topics::prompts, p, force, [&](std::string_view line, const Origin& at) {
        if (auto r = parser::parse_history_line(line, user_id_)) write(std::move(*r), at);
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

    // A forced run that keeps its offsets to itself (the export) does not need the old ones.
    if (force && !options_.persist_state) {
        state_ = {};
    } else {
        auto loaded = state::BackfillState::load_for_delivery(state_path_);
        if (!loaded) return std::unexpected(loaded.error());
        state_ = std::move(*loaded);
    }
    lines_dir_ = options_.persist_state ? std::optional(LineDigests::folder(state_path_)) : std::nullopt;
    auto started = std::chrono::steady_clock::now();
    auto set_aside_before = dead_letters_->count();
    report_ = BackfillReport{};
    ledger_ = DeliveryLedger{};
    // A forced run sends everything again on purpose: its batches are new to the server.
    key_salt_ = force ? "#" + qm::random_uuid_v4() : std::string();
    save_error_.reset();
    unanswered_.reset();
    progress_ = std::make_unique<Progress>(options_.show_progress);
    qm::log::info(kBackfillTarget, fmt::format("Starting backfill from {} (force={})", path_text(claude_dir_), force));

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
        step_ = std::string(step_topic);
        report_.topics_processed.emplace_back(step_topic);
        scan(this, force);
        if (!stopped())
            if (auto flushed = writer_.flush_all(); !flushed)
                for (const auto& f : flushed.error()) undelivered(f);
        record_progress(true);
        if (stopped()) break;
    }
    step_ = "close";
    if (!stopped()) {
        if (auto closed = writer_.close(); !closed)
            for (const auto& f : closed.error()) error("close", f.topic + ": " + f.message);
    } else if (unanswered_) {
        // What was given up settled as it was given up; nothing more is sent.
        writer_.sender()->close();
    }
    record_progress(true);
    // Identities of files that gave nothing new are saved once, at the end.
    if (identities_changed_ && options_.persist_state && !save_error_)
        if (auto saved = state_.save(state_path_); !saved) save_error_ = saved.error().message;
    lines_.reset();
    if (lines_dir_ && !save_error_) LineDigests::remove_unknown(*lines_dir_, state_);
    if (save_error_) {
        // Going on would deliver records whose offsets cannot be kept: the next run would send
        // them again.
        writer_.sender()->close();
        return qm::fail("Failed to save the delivery state " + state_path_.string(), *save_error_);
    }
    if (unanswered_)
        return qm::fail(
            fmt::format("Backfill stopped: the server did not answer in time ({}). What it confirmed "
                        "is kept; the next run sends the rest",
                        *unanswered_));
    progress_.reset();
    report_.records_sent = writer_.records_sent();
    report_.batches_sent = writer_.batches_sent();
    report_.records_set_aside = dead_letters_->count() - set_aside_before;
    report_.dead_letter_file = dead_letters_->path().string();
    report_.elapsed_secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    auto figures = fmt::format("{} records in {} batches, {:.2f}s", report_.records_sent, report_.batches_sent,
                               report_.elapsed_secs);
    if (report_.errors.empty())
        qm::log::info(kBackfillTarget, "Backfill complete: " + figures);
    else
        qm::log::warn(kBackfillTarget,
                      fmt::format("Backfill finished with {} errors: {}", report_.errors.size(), figures));
    return report_;
}

}  // namespace sessionferry::ingestion
