#include "sessionferry/src/ingestion/watcher.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "common/logging.hpp"
#include "common/recursive_watcher.hpp"
#include "common/utf8.hpp"
#include "sessionferry/src/ingestion/backfill.hpp"
#include "sessionferry/src/ingestion/file_identity.hpp"
#include "sessionferry/src/log_text.hpp"

namespace sessionferry::ingestion {

namespace fs = std::filesystem;
using records::ParsedRecord;

namespace {

constexpr std::string_view kWatcherLog = "sessionferry::ingestion::watcher";
constexpr std::size_t kDedupMax = 100000;
constexpr std::size_t kPathChannel = 1024;

}  // namespace

void OffsetAcks::ack(const OffsetMark& m, std::set<std::string, std::less<>> held,
                     std::map<std::string, std::uint64_t, std::less<>> lagging,
                     std::map<std::string, std::set<std::uint64_t>, std::less<>> beyond) {
    std::lock_guard lk(mu_);
    acks_.push_back(OffsetAck{m, std::move(held), std::move(lagging), std::move(beyond)});
    cv_.notify_all();
}

void OffsetAcks::wait_any(std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, timeout, [&] { return closed_ || !acks_.empty(); });
}

std::vector<OffsetAck> OffsetAcks::take() {
    std::lock_guard lk(mu_);
    return std::exchange(acks_, {});
}

void OffsetAcks::close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
}

bool OffsetAcks::wait_closed(std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return closed_; });
}

DedupTracker::DedupTracker(std::size_t max_size) : max_size_(max_size) {}

bool DedupTracker::is_duplicate(const std::string& a, const std::string& b) const {
    return seen_.contains({a, b});
}

void DedupTracker::mark_seen(const std::string& a, const std::string& b) {
    std::pair<std::string, std::string> key{a, b};
    if (seen_.contains(key)) return;
    if (seen_.size() >= max_size_) {
        std::size_t evict = order_.size() / 2;
        for (std::size_t i = 0; i < evict && order_.size() > 1; ++i) {
            seen_.erase(order_.front());
            order_.pop_front();
        }
    }
    seen_.insert(key);
    order_.push_back(std::move(key));
}

std::optional<std::pair<std::string, std::string>> extract_dedup_key(const ParsedRecord& record) {
    if (auto* c = record.get_if<records::ConversationRecord>()) {
        if (c->message_uuid.empty()) return std::nullopt;
        return std::pair{c->session_id, c->message_uuid};
    }
    if (auto* t = record.get_if<records::ToolCallRecord>()) {
        if (t->tool_use_id.empty()) return std::nullopt;
        return std::pair{t->session_id, t->tool_use_id};
    }
    // A session starts again on every resume: each start is its own record, as the backfill
    // sends them.
    if (auto* s = record.get_if<records::SessionRecord>())
        return std::pair{s->session_id,
                         "session-" + s->event_type + "@" + std::to_string(s->ts.time_since_epoch().count())};
    return std::nullopt;
}

FileWatcher::FileWatcher(const Config& config, std::filesystem::path state_path)
    : claude_dir_(claude_root(config)),
      state_path_(std::move(state_path)),
      user_id_(config.user.user_id),
      dedup_(kDedupMax),
      lines_dir_(LineDigests::folder(state_path_)) {}

SourceRef FileWatcher::source_for(const std::string& key, std::string_view topic, std::optional<std::uint64_t> cut_at) {
    auto& s = sources_[key];
    if (!s || s->generation != generation_[key]) {
        auto f = std::make_shared<SourceFile>();
        f->key = key;
        f->topic = FileProgress(topic).file_topic();
        f->generation = generation_[key];
        if (cut_at && s) {
            f->cut_from = s;
            f->cut_at = *cut_at;
        }
        auto known = state_.files.find(key);
        f->identity = known != state_.files.end() ? identity_text(known->second) : key;
        s = std::move(f);
    }
    return s;
}

const SessionContext* FileWatcher::context_for(const fs::path& p) {
    auto it = readers_.find(path_text(p));
    return it == readers_.end() ? nullptr : &it->second->context();
}

qm::Result<void> FileWatcher::process_file(const fs::path& path, qm::Sender<WatchItem>& records) {
    const std::string key = path_text(path);
    auto f = qm::io::open_regular(path);
    if (!f) return std::unexpected(f.error());
    auto size = f->size;

    auto reader = readers_.find(key);
    if (reader == readers_.end())
        reader =
            readers_.emplace(key, std::make_unique<TranscriptReader>(path, claude_dir_ / "projects", user_id_)).first;
    const FileProgress progress = reader->second->progress();
    auto pos_it = read_pos_.find(key);
    auto continuity = reconcile(state_, progress, key, f->fd.get(), size,
                                pos_it != read_pos_.end() ? pos_it->second : 0, &lines_dir_);
    if (continuity.changed) identities_changed_ = true;
    std::optional<std::uint64_t> cut_at;
    if (continuity.replaced || continuity.cut_at) {
        // Replaced, or cut: read on as a restart would, with a fresh context. Acknowledgements
        // still on their way for a replaced content no longer count; for a cut one they count
        // up to the cut.
        (void)source_for(key, progress.file_topic());
        read_pos_.erase(key);
        pos_it = read_pos_.end();
        ++generation_[key];
        reader->second = std::make_unique<TranscriptReader>(path, claude_dir_ / "projects", user_id_);
        if (!continuity.replaced) cut_at = continuity.cut_at;
        // Saved before the lines read from now on are recorded: records that no longer match
        // the old offsets must never stand beside them.
        if (auto saved = state_.save(state_path_); !saved)
            return qm::fail("Failed to save the delivery state " + state_path_.string(), saved.error().message);
        identities_changed_ = false;
    }
    if (continuity.lines) continuity.lines->flush();
    std::uint64_t start = pos_it != read_pos_.end() ? pos_it->second : progress.read_start(state_, key);
    if (size <= start) return {};

    TranscriptReader& r = *reader->second;
    // A sub-agent transcript met for the first time is read from its start for the totals of
    // its summary; records another run delivered already are passed over.
    std::uint64_t from = start;
    if (r.subagent() && pos_it == read_pos_.end()) from = 0;
    SourceRef source = source_for(key, r.progress().file_topic(), cut_at);
    // What this process has not read yet is known only from the state.
    auto open_at = pos_it == read_pos_.end() ? open_call_at(state_, key) : std::nullopt;
    std::vector<WatchRecord> collected;
    auto& lines = continuity.lines;
    if (lines) lines->begin_read(from);
    auto scan = r.read(
        f->fd.get(), from,
        [&](ParsedRecord rec, const LineSpan& at) {
            if (!r.progress().was_delivered(state_, rec.topic(), key, at.end) || still_open(at, open_at))
                collected.push_back(WatchRecord{std::move(rec), Origin{source, at.start, at.end, at.digest}});
        },
        [&](std::uint64_t at, std::string_view why) {
            qm::log::warn(kWatcherLog, fmt::format("Skipping a line in {} at byte {}: {}", log_safe(key), at, why));
        },
        [&](std::string_view line, std::uint64_t line_start, std::uint64_t end) {
            if (lines) lines->add(line, line_start, end);
        });
    if (lines) lines->flush();
    // A read failure sends nothing of this read; the next change tries again from `start`.
    if (failed(scan)) return qm::fail(scan.error);
    if (scan.end <= start) return {};
    if (auto summary = r.summary())
        collected.push_back(WatchRecord{std::move(*summary), Origin{source, start, scan.end}});

    for (auto& rec : collected) {
        if (auto k = extract_dedup_key(rec.record)) {
            if (dedup_.is_duplicate(k->first, k->second)) {
                qm::log::debug(kWatcherLog, fmt::format("Skipping duplicate record: ({}, {})", log_safe(k->first),
                                                        log_safe(k->second)));
                continue;
            }
            dedup_.mark_seen(k->first, k->second);
        }
        if (records.send(WatchItem(std::move(rec)))) return {};  // channel closed
    }
    if (records.send(WatchItem(OffsetMark{std::string(r.progress().file_topic()), key, scan.end, generation_[key],
                                          std::move(source), r.oldest_open_call()})))
        return {};
    read_pos_[key] = scan.end;
    return {};
}

bool FileWatcher::apply_acks(OffsetAcks& acks) {
    bool changed = false;
    for (auto& a : acks.take()) {
        // A mark of an earlier generation counts up to where the file was cut since; one of
        // content that was replaced does not count.
        std::optional<std::uint64_t> limit;
        bool current = a.mark.generation == generation_[a.mark.path];
        if (!current) {
            auto s = sources_.find(a.mark.path);
            std::uint64_t cut = UINT64_MAX;
            for (const SourceFile* p = s != sources_.end() ? s->second.get() : nullptr; p && p->cut_from;
                 p = p->cut_from.get()) {
                cut = std::min(cut, p->cut_at);
                if (p->cut_from == a.mark.file) {
                    limit = cut;
                    break;
                }
            }
            if (!limit) continue;
            a.mark.offset = std::min(a.mark.offset, *limit);
            for (auto& [_, at] : a.lagging) at = std::min(at, *limit);
            for (auto& [_, ends] : a.beyond) ends.erase(ends.upper_bound(*limit), ends.end());
            if (a.mark.open_call && *a.mark.open_call >= *limit) a.mark.open_call.reset();
        }
        // The calls still open are those open when the mark was read, not those open now: a
        // result read since then belongs to a record that is not confirmed yet.
        if (FileProgress(a.mark.topic)
                .advance(state_, a.mark.path, a.mark.offset, a.held, a.mark.open_call, a.lagging, a.beyond))
            changed = true;
    }
    return changed;
}

qm::Result<void> FileWatcher::watch(qm::Sender<WatchItem> records, std::shared_ptr<OffsetAcks> acks,
                                    qm::StopToken stop) {
    // Waits for the lock like a blocking lock would, but stays stoppable.
    std::optional<state::StateLock> lock;
    for (;;) {
        auto l = state::StateLock::try_lock(state_path_);
        if (!l) return qm::fail("Failed to acquire state lock for watcher", l.error().message);
        if (*l) {
            lock.emplace(std::move(**l));
            break;
        }
        if (!qm::sleep_for(stop, std::chrono::milliseconds(200))) return {};
    }
    auto loaded = state::BackfillState::load_for_delivery(state_path_);
    if (!loaded) return std::unexpected(loaded.error());
    state_ = std::move(*loaded);
    LineDigests::remove_unknown(lines_dir_, state_);

    fs::path projects = claude_dir_ / "projects";
    std::error_code ec;
    (void)fs::status(projects, ec);
    if (ec) {
        fs::create_directories(projects, ec);
        if (ec) return qm::fail(ec.message());
    }

    auto [path_tx, path_rx] = qm::channel<fs::path>(kPathChannel);
    auto shared_tx = std::make_shared<qm::Sender<fs::path>>(std::move(path_tx));
    auto notifier = qm::RecursiveWatcher::start(projects, [shared_tx, projects](const qm::WatchEvent& ev) {
        using K = qm::WatchEvent::Kind;
        switch (ev.kind) {
            case K::created:
            case K::modified:
            case K::moved_in:
                if (ev.path.extension() == ".jsonl") (void)shared_tx->send(ev.path);
                break;
            case K::overflow:
                // Events were lost: every transcript may have grown.
                for (const auto& f : list_files(projects, ".jsonl", true))
                    if (shared_tx->send(f)) break;
                break;
            case K::error:
                qm::log::error(kWatcherLog, "File watcher error: " + ev.message);
                break;
            case K::stopped:
                (void)shared_tx->send(fs::path());  // the empty path ends the loop below
                break;
        }
    });
    if (!notifier) return std::unexpected(notifier.error());
    qm::log::info(kWatcherLog, "Watching " + path_text(projects) + " for JSONL changes");

    // Each acknowledgement is saved as it comes, so that a crash sends again at most what was
    // on its way. A state that cannot be written stops delivery: what follows could not be
    // kept track of.
    std::optional<std::string> save_failed;
    auto save_check = [&] {
        bool acked = apply_acks(*acks);
        if (!(acked || std::exchange(identities_changed_, false)) || save_failed) return;
        if (auto r = state_.save(state_path_); !r) {
            save_failed = r.error().message;
            qm::log::error(kWatcherLog,
                           "Failed to save the delivery state " + state_path_.string() + ": " + *save_failed);
        }
    };
    auto finish = [&](std::string_view why) {
        path_rx.close();  // unblocks a handler waiting for room
        (*notifier)->stop();
        qm::log::info(kWatcherLog, std::string(why));
        records.reset();
        // Offsets of records still in flight arrive as the consumer flushes.
        auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(35);
        while (!acks->wait_closed(std::chrono::milliseconds(50)) && std::chrono::steady_clock::now() < give_up)
            save_check();
        save_check();
    };

    // What was written while the sidecar was not running (stopped, killed, or never started
    // for the end of a session) is sent before any change comes. The notifier is already in
    // place, so nothing written meanwhile is missed.
    for (const auto& p : list_files(projects, ".jsonl", true)) {
        if (stop.stop_requested()) break;
        if (auto r = process_file(p, records); !r)
            qm::log::warn(kWatcherLog, "Error processing " + log_safe(path_text(p)) + ": " + r.error().message);
    }
    save_check();

    // Nothing confirmed from now on could be recorded: the watcher stops at once, without
    // waiting for what is on its way.
    auto failed_save = [&]() -> qm::Result<void> {
        path_rx.close();
        (*notifier)->stop();
        records.reset();
        qm::log::info(kWatcherLog, "File watcher stopping: the delivery state cannot be saved");
        return qm::fail("Failed to save the delivery state " + state_path_.string(), *save_failed);
    };
    for (;;) {
        if (save_failed) return failed_save();
        if (stop.stop_requested()) {
            finish("File watcher stopping");
            if (save_failed) return qm::fail("Failed to save the delivery state " + state_path_.string(), *save_failed);
            return {};
        }
        auto first = path_rx.recv_for(std::chrono::milliseconds(20));
        if (!first) {
            save_check();
            continue;
        }
        if (first->empty()) {
            finish("File watcher channel closed, shutting down");
            return {};
        }
        std::vector<fs::path> batch{std::move(*first)};
        bool notifier_ended = false;
        while (auto more = path_rx.try_recv()) {
            if (more->empty()) {
                notifier_ended = true;
                break;
            }
            if (std::find(batch.begin(), batch.end(), *more) == batch.end()) batch.push_back(std::move(*more));
        }
        for (const auto& p : batch) {
            if (auto r = process_file(p, records); !r)
                qm::log::warn(kWatcherLog, "Error processing " + log_safe(path_text(p)) + ": " + r.error().message);
        }
        save_check();
        if (notifier_ended) {
            finish("File watcher channel closed, shutting down");
            return {};
        }
    }
}

}  // namespace sessionferry::ingestion
